#pragma once

// The local CA and administration operations that the certificate pages,
// imports and deployments use. The local CA pages provide the real ones;
// without a local CA the server keeps absentAdminServices, whose every
// operation answers as a server without any local CA would. Package web only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ossl/ossl.h"
#include "store/local_ca_repo.h"
#include "web/views/certs.h"
#include "web/views/forms.h"

namespace quorvane::store {
class Tx;
struct Certificate;
struct Imported;
struct Takeover;
}  // namespace quorvane::store
namespace quorvane::certimport {
struct Result;
}
namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// A local CA whose stored certificate parses.
struct knownCA {
  store::LocalCA CA;
  ossl::X509Ptr Cert;
};

// The rows of certificates of a known local CA that belong to no project,
// taken out as one group; Rows are the rest.
struct caDomainSplit {
  std::optional<views::ProjectGroup> Group;
  std::vector<views::CertRow> Rows;
};

// What a write that joined a caller's transaction leaves to do once that
// transaction is committed, run on the caller's thread; empty: nothing.
using afterCommit = std::function<void(const base::Context& ctx)>;
// A write prepared before a caller's transaction begins, to join it: only
// its statements run while that transaction holds the database. Returns
// what is left once the transaction is committed.
using inTransaction = std::function<afterCommit(store::Tx& tx)>;

// Every operation may run on any request thread at once.
class AdminServices {
 public:
  virtual ~AdminServices() = default;

  // The local CAs in the store's order whose certificate parses; empty
  // without a local CA repository or issuer. A store failure is returned.
  virtual Result<std::vector<knownCA>> knownCAs(const base::Context& ctx) = 0;
  // Links imported certificates that one of cas issued to that CA; failures
  // are logged only.
  virtual void linkImported(const base::Context& ctx, const std::vector<knownCA>& cas) = 0;
  // Some known CA can renew imported certificates; false when none can or
  // the list cannot be read.
  virtual bool canRenewImported(const base::Context& ctx) = 0;
  // Takes the local-CA rows without a project out of rows; no group and rows
  // unchanged when there is no such row.
  virtual caDomainSplit caDomainGroup(const base::Context& ctx, std::vector<views::CertRow> rows) = 0;
  // The revocation section of a certificate under a local CA, else nothing.
  virtual std::optional<views::CertRevocation> certRevocation(const base::Context& ctx,
                                                              const store::Certificate& cert) = 0;
  // Revokes a certificate a local CA issued and gives how many issuances
  // it revoked; any other gives "err.crl.not_revocable".
  virtual Result<std::int64_t> revokeCertificate(const base::Context& ctx, const store::Certificate& cert,
                                         std::int64_t reason, bool reissue) = 0;
  // Revokes the earlier issuances once every task deployed the current one;
  // failures are logged only. cert is the row as just read by the caller.
  virtual void revokeSupersededIfDeployed(const base::Context& ctx, const store::Certificate& cert) = 0;
  // revokeSupersededIfDeployed within tx, the transaction that stores a
  // successful deployment result of one of cert's tasks (cert: the row as
  // read before it), prepared before tx begins; empty when cert's setting
  // asks for nothing. The revocation with its history entry and audit action
  // is written in tx, in a savepoint whose failure leaves tx as it was. The
  // prepared write runs at most once, while ctx lasts; it returns what is
  // left once tx is committed: waiting for a list that holds the revoked
  // issuances, or the whole revocation when it could not join tx. Failures
  // are logged only.
  virtual inTransaction revokeSupersededIn(const base::Context& ctx, const store::Certificate& cert) = 0;
  // Sets Problem on each row with a last deployment error.
  virtual void addProblemDialogs(const base::Context& ctx, const store::Certificate& cert,
                                 std::vector<views::TaskRow>& rows) = 0;
};

// The services of a server without a local CA: empty lists, false,
// nothing, "err.crl.not_revocable" and no dialogs.
std::unique_ptr<AdminServices> absentAdminServices();

// ca's subject is the leaf's issuer name byte for byte (DER) and ca's
// public key verifies the leaf's signature.
bool issuedBy(const X509& leaf, const X509& ca);

// The first of cas whose subject is the certificate's issuer (DER) and
// whose key verifies its signature; null when none is.
const knownCA* issuingCA(const X509& cert, const std::vector<knownCA>& cas);

// The end-entity purpose a CA of ca_purpose renews cert with: its own
// purpose ("any" counts as "tls-server") when the CA issues it, "tls" as
// "tls-server" where only that is issued; empty for any other certificate.
std::string leafPurpose(const X509& cert, std::string_view ca_purpose);
// What the CA renews an imported certificate with from now on; nothing for
// a CA without key, a created root, a certificate without DNS names or IP
// addresses, one with an e-mail address, or one leafPurpose gives none.
// key_type is the imported key's type, empty without one.
std::optional<store::Takeover> takeover(const X509& cert, std::string_view key_type, const store::LocalCA& ca);

// The issuing CA of an imported certificate among cas, else nothing (always
// nothing for a CA certificate). With an issuing CA, rec gets its link and
// the CA's chain; with takeover wished and a CA that can sign such a leaf,
// also Renew and Issuer.
std::optional<store::LocalCA> placeImported(store::Imported& rec, const certimport::Result& res,
                                            const std::vector<knownCA>& cas, bool renew_wished);

// The revocation reason of the form field "reason"; 0 when it is no number.
std::int64_t formReason(httpd::Request& r);

// The detail page's flash after a problem report, in the request's language.
struct problemFlashResult {
  std::string Text;  // empty: no flash
  bool Error = false;
  std::string TaskID;
};
problemFlashResult problemFlash(const httpd::Request& r);

}  // namespace quorvane::web
