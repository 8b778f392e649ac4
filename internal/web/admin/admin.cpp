#include "web/admin/admin.h"

#include <tuple>
#include <utility>

#include "store/certificate.h"

namespace quorvane::web {

Admin::Admin(core::Deps& deps, SignIn& sign_in, Deployments& deployments, Inputs inputs)
    : core::Wing(deps),
      signIn_(sign_in),
      deployments_(deployments),
      cipher_(inputs.Cipher),
      dns_(inputs.DNS),
      config_(std::move(inputs.Config)),
      tlsCertFile_(std::move(inputs.TLSCertFile)),
      tlsKeyFile_(std::move(inputs.TLSKeyFile)),
      listCertificates_(std::move(inputs.ListCertificates)),
      crlSettings_(std::move(inputs.CRLSettings)),
      problems_(inputs.Problems),
      startedAt_(timeNow()) {
  std::tie(restartCtx_, cancelRestart_) = base::WithCancel(base::Context::Background());
}

Admin::~Admin() {
  cancelRestart_();
  restartTasks_.Wait();
}

}  // namespace quorvane::web
