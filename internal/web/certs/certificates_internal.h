#pragma once

// The certificate request through which every certificate definition enters
// (management API, forms, wizard, project pages, bulk agent setup), and the
// plain helpers around it: challenge names, alternative names, CA choices,
// path rules, agent names and the DNS provider checks. Shared by the .cpp
// files of package web and its tests only. Nothing here writes the store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/dns_provider.h"
#include "base/error.h"
#include "base/secret.h"
#include "dns/dns.h"
#include "store/certificate.h"
#include "store/project_repo.h"
#include "web/certs/certpages.h"
#include "web/core/http.h"

namespace quorvane::httpd {
class Values;
}
namespace quorvane::store {
struct Agent;
}

namespace quorvane::web {

// The two public ACME directories not already known to the ACME layer; the
// Let's Encrypt and Buypass ones are acme::kLetsEncrypt* and acme::kBuypass*.
inline constexpr std::string_view kZeroSSLDirectory = "https://acme.zerossl.com/v2/DV90";
inline constexpr std::string_view kGoogleDirectory = "https://dv.acme-v02.api.pki.goog/directory";

// The capability of agents that place HTTP-01 files in a web root.
inline constexpr std::string_view kHTTP01WebrootCapability = "http01-webroot";

// The CA choices of the forms, in the order they are offered.
inline constexpr std::array<std::string_view, 4> caChoices{"staging", "production", "zerossl", "google"};

// The field a refusal of toCertificate is about, so a form shows it there.
inline constexpr Sentinel ErrCommonNameField{"common name refused"};
inline constexpr Sentinel ErrSANsField{"further names refused"};

// The longest renewal lead a certificate takes: no CA issues for longer.
inline constexpr std::int64_t kMaxRenewBeforeDays = 3650;

// The most names one certificate may carry: what the public ACME CAs
// accept, and far more than any form needs.
inline constexpr std::size_t kMaxCertificateNames = 100;

// A certificate's names as they are stored.
struct certificateNames {
  std::string CommonName;
  std::vector<std::string> SANs;
};

// The names of a certificate as a CA takes them, checked in order: none
// holding a comma ("err.cert.name_comma"), each trimmed and a host name
// (dnsname::CheckHostName) in its ASCII form, empty further names dropped;
// the further names cleaned as cleanSANs cleans them, and at most
// kMaxCertificateNames names in all ("err.invalid_form"). A refusal of a
// name is tagged with the field it is about.
Result<certificateNames> checkCertificateNames(std::string_view common_name, const std::vector<std::string>& names);

// One certificate definition as the API body or the certificate form sends
// it. Form fields carry the JSON keys' names.
struct certificateRequest {
  std::string CommonName;
  std::vector<std::string> SANs;
  bool Wildcard = false;
  std::string KeyType;
  std::string Challenge;
  std::string CA;
  std::string AccountEmail;
  std::string DNSProvider;
  // A stored credential's ID, "project", "new" (forms) or empty.
  std::string DNSCredentialID;
  std::string HTTPIface;
  std::string HTTPPort;
  std::string HTTPWebroot;
  std::string HTTPAgentID;
  std::string TLSIface;
  std::string TLSPort;
  // 0 (the store's default of 30) to kMaxRenewBeforeDays.
  std::int64_t RenewBeforeDays = 0;
  std::string EABKID;
  base::Secret EABHMAC;
  std::string ProjectID;
  bool DNSFromProject = false;

  // The JSON members of the request for decodeJSON, bound to these fields:
  // exactly the JSON keys, "sans" a list of strings (null for none), the
  // flags booleans, "renew_before_days" an integer, everything else text.
  // Valid while the request lives.
  std::vector<JSONMember> jsonMembers();

  // Checks the request in its fixed order (a lead time outside 0 to
  // kMaxRenewBeforeDays and a name holding a comma are refused after the
  // key type) and builds a new certificate from
  // it; the first failure is returned as a localisable error. The request
  // stays as it is; ID, status, source, project and times stay empty.
  Result<store::Certificate> toCertificate() const;

  // Takes the form's challenge choice with its web root and agent:
  // "http-01-agent" and "http-01-webroot" become "http-01" with their
  // fields, any other choice stays as given without either. The fields are
  // written even when it fails.
  Result<void> setFormChallenge(std::string_view choice, std::string_view webroot, std::string_view agent);
};

// The request from the fields of a posted certificate form: the names split
// with splitCSV, the wildcard box on for any value. Challenge, web root and
// agent are left to setFormChallenge, the project to formProject, and the
// form has no listener or lead-time fields.
certificateRequest formCertificateRequest(const httpd::Values& form);

// The canonical challenge of a name or alias (any case, blanks around):
// "http-01", "dns-01" or "tls-alpn-01". Fails with "err.cert.challenge_required"
// for empty text and "err.cert.challenge_unknown" for anything else.
Result<std::string> parseChallenge(std::string_view text);

// Split at commas, pieces trimmed, empty ones dropped, order kept.
std::vector<std::string> splitCSV(std::string_view text);
// Names trimmed, empty ones dropped, order kept.
std::vector<std::string> normalizeSANs(const std::vector<std::string>& names);

// The ACME directory of a CA field: a choice or alias (any case, blanks
// around), or else the field exactly as given, a custom directory.
std::string resolveCADir(std::string_view ca);
// The CA choice the forms show for a stored directory; "staging" for a
// custom one. Buypass directories map to their Let's Encrypt counterpart.
std::string caChoice(std::string_view dir_url);
// Whether the directory is one of the choices' or Buypass's.
bool caKnown(std::string_view dir_url);
// On edit: keeps the stored custom directory while the form still shows
// the choice it stands for; every other case leaves built as it is.
void keepCustomCA(const store::Certificate& stored, store::Certificate& built, const certificateRequest& req);

// Which system's path rules decide whether a web root is absolute.
enum class pathOS { Unix, Windows };
#ifdef _WIN32
inline constexpr pathOS kServerPathOS = pathOS::Windows;
#else
inline constexpr pathOS kServerPathOS = pathOS::Unix;
#endif
// Unix: begins with "/". Windows: a drive letter, a colon and a separator,
// or a UNC path "\\host\share" (either separator).
bool isAbsPath(std::string_view path, pathOS os);

// The agent reports kHTTP01WebrootCapability.
bool canPlaceHTTP01(const store::Agent& agent);

// A DNS credential's secrets: variable name to value.
using dnsSecrets = std::map<std::string, std::string>;

// Builds the provider of code from the secrets, as the ACME layer would.
using providerCheck = std::function<Result<void>(std::string_view code, const dnsSecrets& secrets)>;

// Whether the secrets (or the environment) give the provider what it needs:
// the provider check first (its error passed on unchanged, a skipped check
// ignored), then at least one of the required variables must have a
// non-blank secret or a non-empty environment value; else "err.dns.missing"
// with the "or" list of every required name. Empty check and env mean
// acme::CheckDNSProvider and the process's environment.
Result<void> checkProvider(std::string_view code, const dnsSecrets& secrets, const std::vector<dns::Field>& required,
                           const providerCheck& check = {}, const acme::EnvLookup& env = {});

// For the credential forms: a provider unknown to the catalogue passes; else
// checkProvider's error becomes "err.dns.add_missing" with the display name.
Result<void> validateCredentialSecrets(std::string_view code, const dnsSecrets& secrets,
                                       const providerCheck& check = {}, const acme::EnvLookup& env = {});

// What the credentials page shows of a stored credential: its variable names
// in byte order, and the required names whose value is blank when the
// provider check fails. Never values.
struct credentialKeyList {
  std::vector<std::string> Stored;
  std::vector<std::string> Missing;
};

// The CA choice a project's stored CA stands for: the discontinued Buypass
// names give the choice that took their place, anything else stays.
std::string offeredProjectCA(std::string_view ca);

// The project a certificate request takes over, and whether the certificate
// follows the project's DNS settings.
struct projectChoice {
  std::optional<store::Project> Project;
  bool Follows = false;
};

}  // namespace quorvane::web
