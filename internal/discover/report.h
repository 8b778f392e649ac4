#pragma once

// The discovery report an agent uploads: what it found on its host, the
// certificates in use and a suggested deployment target for each find. The
// server decodes the same keys, stores the report on the agent's record and
// builds its agent pages from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "i18n/message.h"

namespace quorvane::discover {

// Summary of one certificate.
struct Cert {
  std::string Subject;                // "subject"
  std::vector<std::string> DNSNames;  // "dns_names", left out when empty
  std::string Issuer;                 // "issuer"
  base::Time NotAfter;                // "not_after"
  std::string Thumbprint;             // "thumbprint": SHA-1 of the DER, 40 upper-case hex digits
  bool SelfSigned = false;            // "self_signed", left out when false

  bool operator==(const Cert&) const = default;
};

// A proposed deployment target; Config may hold the placeholder "{name}"
// for the certificate's file name.
struct Suggestion {
  std::string Type;                           // "type"
  std::map<std::string, std::string> Config;  // "config", left out when empty

  bool operator==(const Suggestion&) const = default;
};

// One found application. Every key but "kind" and "tls" is left out when empty.
struct App {
  std::string Kind;                 // "kind"
  std::string Name;                 // "name"
  std::string Source;               // "source"
  std::vector<std::string> Hosts;   // "hosts"
  std::vector<std::string> Listen;  // "listen"
  bool TLS = false;                 // "tls"
  std::string CertFile;             // "cert_file"
  std::string KeyFile;              // "key_file"
  std::string Thumbprint;           // "thumbprint"
  std::optional<discover::Cert> Cert;  // "cert"
  std::string Managed;              // "managed"
  std::string ManagedBy;            // "managed_by"
  i18n::Text ManagedByMsg;          // "managed_by_msg"
  std::string Container;            // "container"
  std::string RenewedBy;            // "renewed_by"
  std::string RenewalDetail;        // "renewal_detail"
  std::optional<Suggestion> Suggest;  // "suggest"
  bool Untrusted = false;           // "untrusted"
  std::string UntrustedReason;      // "untrusted_reason"
  i18n::Text UntrustedMsg;          // "untrusted_msg"

  bool operator==(const App&) const = default;
};

// The result of one scan.
struct Report {
  base::Time ScannedAt;                 // "scanned_at"
  std::int64_t DurationMS = 0;          // "duration_ms"
  std::string Platform;                 // "platform", e.g. "linux-amd64"
  std::vector<App> Apps;                // "apps", always written
  std::vector<std::string> Errors;      // "errors", left out when empty
  std::vector<i18n::Text> ErrorsMsg;    // "errors_msg", left out when empty
  bool TrustChecked = false;            // "trust_checked", left out when false

  // Reports of agents without a truster of their own: marks each
  // application that the fixed legacy path rule rejects as untrusted. Does
  // nothing when TrustChecked is set; applications already untrusted keep
  // their finding.
  void EnforceTrust();

  bool operator==(const Report&) const = default;
};

// The report's JSON. Times are RFC 3339 in UTC with up to nine fraction
// digits, trailing zeros dropped; invalid UTF-8 becomes U+FFFD.
std::string EncodeReport(const Report& report);

// Reads a report: unknown keys are passed over, null counts as empty, a
// value of the wrong type or a time that is no RFC 3339 text fails ("decode
// report: ..."). Invalid UTF-8 is read as U+FFFD.
Result<Report> DecodeReport(std::string_view json);
// The same from a parsed value, keeping only the first max_apps
// applications (those after them are checked all the same), so that an
// upload is decoded once, into the size that is kept.
Result<Report> DecodeReportValue(const nlohmann::json& doc, std::size_t max_apps);

// The display name of an application kind; a kind not in the table is
// returned as it is.
std::string Label(std::string_view kind);

}  // namespace quorvane::discover
