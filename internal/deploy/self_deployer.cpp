#include "deploy/self_deployer.h"

#include "base/strings.h"

namespace quorvane::deploy {

quorvane::Result<Result> SelfDeployer::Deploy(const base::Context&, const Bundle& bundle, const Options&) const {
  QV_ASSIGN_OR_RETURN(std::vector<i18n::Msg> msgs,
                      install_(bundle.CertificatePEM, bundle.PrivateKeyPEM, bundle.IssuerPEM));
  i18n::Text text(std::move(msgs));
  return Result{.Message = text.String(), .Text = text};
}

std::unique_ptr<SelfDeployer> NewSelfDeployer(InstallSelfFunc install) {
  return std::make_unique<SelfDeployer>(std::move(install));
}

quorvane::Result<Result> CertifiedAppDeployer::Deploy(const base::Context&, const Bundle&, const Options&) const {
  return i18n::E("err.deploy.certified_app_only", base::Quote(Type()));
}

quorvane::Result<Result> GlimmerantDeployer::Deploy(const base::Context&, const Bundle&, const Options&) const {
  return i18n::E("err.deploy.glimmerant_only", base::Quote(Type()));
}

}  // namespace quorvane::deploy
