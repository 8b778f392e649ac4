#pragma once

// The DNS credentials: their page and its create, update and delete forms,
// the ACME accounts it lists, and the services the certificate and project
// forms call (the credentials they offer, the one entered in passing, the
// DNS-01 checks that read the stored secrets).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace crypto {
class Cipher;
}
namespace store {
struct Certificate;
struct DNSCredential;
}  // namespace store
namespace web::views {
struct AccountRow;
struct CredOption;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

struct credentialKeyList;

// Holds no state of its own; the cipher is borrowed. Thread-safe.
class Credentials final : public core::Wing {
 public:
  // cipher seals and opens the secrets; null when the server has none, and
  // then no credential can be stored or read.
  Credentials(core::Deps& deps, crypto::Cipher* cipher);

  // Handlers of the web interface, in the order of the route table.
  void handleCredentialsPage(httpd::Request& r, httpd::Response& w);
  void handleCreateCredentialForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteCredentialForm(httpd::Request& r, httpd::Response& w);
  void handleUpdateCredentialForm(httpd::Request& r, httpd::Response& w);

  // A dns-01 certificate's provider, credential link and credential; may set
  // cert.DNSCredentialID.
  Result<void> validateDNS01(const base::Context& ctx, store::Certificate& cert) const;
  // A stored credential's secrets; empty for no ID, no repository or no cipher.
  Result<std::map<std::string, std::string>> credentialSecrets(const base::Context& ctx, std::string_view id) const;
  // The variable names of a stored credential and the required ones it
  // lacks, for the listing; an unreadable one lists nothing and is logged.
  credentialKeyList credentialKeys(const store::DNSCredential& cred) const;
  // The credentials the forms offer; empty when unavailable.
  std::vector<views::CredOption> credOptions(const base::Context& ctx) const;
  // The unsaved credential of a form's choice "new" (none when the
  // certificate needs none), and the ACME accounts with their certificate
  // counts; no rows when unavailable.
  Result<std::optional<store::DNSCredential>> wizardCredential(httpd::Request& r,
                                                               const store::Certificate& cert) const;
  std::vector<views::AccountRow> accountRows(const base::Context& ctx) const;

 private:
  // Links the only credential of the certificate's provider, when it has none.
  Result<void> linkDNSCredential(const base::Context& ctx, store::Certificate& cert,
                                 std::string_view display_name) const;

  crypto::Cipher* cipher_ = nullptr;
};

}  // namespace quorvane::web
