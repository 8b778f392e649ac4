// The build values of the feed-test server: the feed on localhost:8443, the
// root made when this program was built, and room for a sanitizer build;
// problem reports to localhost:8444 with a short deadline, so a silent
// receiver is given up on quickly. Linking this object keeps the
// libraries' own values (the release build's) out of the program.

#include "feedtest_root.h"
#include "ossl/ossl.h"
#include "problemreport/problemreport.h"
#include "selfupdate/manager.h"
#include "selfupdate/updater.h"

namespace quorvane::selfupdate {

std::string BuiltInFeed() { return "https://localhost:8443/update/quorvane"; }

Result<updatesig::Trust> BuiltInTrust() {
  std::vector<std::string> ders;
  for (auto& block : ossl::DecodePEMBlocks(kFeedTestRootPEM)) {
    if (block.Damaged) return Error("feed-test root: " + block.Problem);
    ders.emplace_back(block.Bytes.View());
  }
  return updatesig::NewTrust(ders);
}

std::string BuiltInPortal() { return QV_FEEDTEST_PORTAL; }

// A sanitizer build of the server is more than twice the release limit.
std::size_t BuiltInFeedLimit() { return std::size_t{1} << 30; }

}  // namespace quorvane::selfupdate

namespace quorvane::problemreport {

std::string DefaultEndpoint() { return "https://localhost:8444/customer/api/v1/problem-report"; }

std::chrono::nanoseconds SendDeadline() { return std::chrono::seconds(5); }

}  // namespace quorvane::problemreport
