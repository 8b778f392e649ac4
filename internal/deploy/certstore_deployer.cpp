#include "deploy/certstore_deployer.h"

#include "deploy/deploy_internal.h"
#include "deploy/win_targets_internal.h"

namespace quorvane::deploy {

CertStoreDeployer::CertStoreDeployer() : run_(defaultShellRunner()), sys_(newWinSystem()) {}

quorvane::Result<void> CertStoreDeployer::Validate(const Options& /*options*/) const { return Ok(); }

quorvane::Result<Result> CertStoreDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                   const Options& options) const {
  std::string store = textValue(options, "store");
  if (store.empty()) store = "My";
  QV_ASSIGN_OR_RETURN(std::string thumbprint,
                      importPFXToStore(ctx, run_, *sys_, store, bundle.Domain, bundle.CertificatePEM,
                                       bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
  return Result{.Message = "certificate for " + bundle.Domain + " imported to LocalMachine\\" + store + " (" +
                           thumbprint + ")"};
}

}  // namespace quorvane::deploy
