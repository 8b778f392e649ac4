#include "web/certs/certpages.h"

#include <utility>

#include "store/db.h"
#include "web/certs/certpages_internal.h"
#include "web/certs/dashboard_internal.h"

namespace quorvane::web {

CertPages::CertPages(core::Deps& deps, crypto::Cipher* cipher, agentchallenge::Broker* challenges,
                     const store::DB* db, AdminServices* admin, Deployments& deployments, std::string http_addr,
                     scanPresetFunc scan_preset)
    : core::Wing(deps),
      cipher_(cipher),
      challenges_(challenges),
      admin_(admin),
      deployments_(deployments),
      httpAddr_(std::move(http_addr)),
      scanPreset_(std::move(scan_preset)),
      dashboardReads_(std::make_unique<sharedRead<dashboardRead>>(db)),
      listScratch_(std::make_unique<listScratchPool>()) {}

CertPages::~CertPages() = default;

void CertPages::SetAdminServicesForTest(AdminServices* admin) { admin_ = admin; }

}  // namespace quorvane::web
