#pragma once

// Records of the local CA pages and their revocation lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/credentials.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// One local CA.
struct LocalCARow {
  std::string ID;
  std::string Name;
  bool Root = false;
  std::string Purpose;  // "tls-server", "tls-client", "tls", "email", "codesign" or "any"
  std::string KeyType;
  std::string Subject;
  std::string Issuer;
  std::string Thumbprint;
  base::Time NotAfter;
  std::vector<std::string> Constraints;
  std::string CertificateID;
  std::int64_t Issued = 0;
  std::vector<LocalCARow> Children;
  std::vector<CertRow> Certs;
  std::string FileBase;
  bool InUse = false;
  bool Imported = false;
  bool HasKey = false;
};

// The local CA overview.
struct LocalCAListData {
  std::vector<LocalCARow> Roots;
  std::string Flash;
};

// One revoked certificate on a list.
struct RevokedRow {
  std::string CertificateID;  // empty when the record no longer exists
  std::string CommonName;
  std::string Serial;
  base::Time RevokedAt;
  base::Time NotAfter;
  std::int64_t Reason = 0;
  bool Earlier = false;
};

// The revocation list of one CA.
struct CRLInfo {
  bool Unable = false;  // the CA cannot sign lists; the other fields stay unset
  bool Signed = false;
  std::int64_t Number = 0;
  base::Time ThisUpdate;
  base::Time NextUpdate;
  std::string URL;
  bool Served = false;
  std::vector<RevokedRow> Revoked;
  std::int64_t ListDays = 0;

  // A signed list that ran out: now strictly after NextUpdate. A CA
  // without a list is never expired, whatever NextUpdate holds.
  bool Expired(base::Time now) const { return Signed && now > NextUpdate; }
};

// One CA's page.
struct LocalCADetailData {
  LocalCARow CA;
  LocalCARow Root;  // empty for a root
  std::vector<CertRow> Issued;
  std::optional<CRLInfo> CRL;
};

// Key types of the local CA forms.
inline constexpr std::string_view kLocalCAKeyTypes[] = {"ec256", "ec384", "rsa2048", "rsa3072", "rsa4096"};
// Purposes of a new intermediate CA.
inline constexpr std::string_view kIntermediatePurposes[] = {"tls-server", "tls-client", "tls",
                                                              "email",      "codesign",   "any"};

// The form that creates a root or an intermediate CA, or issues a certificate.
struct LocalCAFormData {
  std::string Mode;  // "root", "intermediate" or "issue"
  LocalCARow Parent;
  std::vector<std::string> Purposes;
  std::vector<std::string> KeyTypes{std::begin(kLocalCAKeyTypes), std::end(kLocalCAKeyTypes)};
  std::string DefaultKey;
  std::int64_t MaxYears = 0;
  std::vector<ProjectOption> Projects;
};

// The purposes a CA of purpose ca_purpose issues: "any" all but "any",
// "tls" the three TLS purposes, a single purpose itself, anything else none.
std::vector<std::string> IssuePurposes(std::string_view ca_purpose);
// Whole years of 365 days from now until the root expires, kept within 1 to 10.
std::int64_t IntermediateMaxYears(base::Time root_not_after, base::Time now);

// Last self-check of the list address.
struct CRLCheck {
  base::Time At;
  bool OK = false;
  std::string Detail;
};

// The revocation-list service (settings section "crl").
struct CRLSettings {
  bool Available = false;
  bool Enabled = false;
  std::string BaseURL;
  std::string Suggestion;
  std::int64_t Port = 0;
  bool Listening = false;
  std::string ListenErr;
  bool FirewallManaged = false;
  std::string FirewallErr;
  std::optional<CRLCheck> Check;
  std::string Example;
  std::string Error;
  std::int64_t ListDays = 7;
  std::int64_t RootListDays = 180;

  // What the address field shows: BaseURL, else Suggestion (either may be
  // empty); nothing is trimmed or checked.
  const std::string& URLValue() const { return BaseURL.empty() ? Suggestion : BaseURL; }
};

// The settings section "crl": the switch, address and port of the
// revocation-list service in the form "crl-form", its listener, firewall
// and reachability state while it is on, and the lists' lifetimes. Of user
// only CSRF is read.
html::Component crlSection(const base::Context& ctx, User user, CRLSettings settings);

// The revocation-list panel of one CA's page: state badge, the list's
// number, dates and address, its download and the sign-now form (for
// operators of a CA with its key), and the table of revoked certificates.
// clock decides whether the list has run out.
html::Component caCRLSection(const base::Context& ctx, const base::Clock& clock, User user, LocalCARow ca,
                             CRLInfo info);

}  // namespace quorvane::web::views
