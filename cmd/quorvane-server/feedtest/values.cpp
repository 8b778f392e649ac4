// The build values of the feed-test server: the feed on localhost:8443, the
// root made when this program was built, and room for a sanitizer build. Linking this object keeps the
// library's own values (the release build's) out of the program.

#include "feedtest_root.h"
#include "ossl/ossl.h"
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
