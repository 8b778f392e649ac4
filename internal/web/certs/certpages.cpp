#include "web/certs/certpages.h"

#include <utility>

#include "web/certs/certpages_internal.h"

namespace quorvane::web {

CertPages::CertPages(core::Deps& deps, const Credentials& credentials, crypto::Cipher* cipher,
                     agentchallenge::Broker* challenges, AdminServices* admin, Deployments& deployments,
                     std::string http_addr)
    : core::Wing(deps),
      credentials_(credentials),
      cipher_(cipher),
      challenges_(challenges),
      admin_(admin),
      deployments_(deployments),
      httpAddr_(std::move(http_addr)),
      listScratch_(std::make_unique<listScratchPool>()) {}

CertPages::~CertPages() = default;

void CertPages::SetAdminServicesForTest(AdminServices* admin) { admin_ = admin; }

}  // namespace quorvane::web
