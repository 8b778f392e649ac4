// The values the build configuration fixes, and nothing else: the feed-test
// server replaces this whole object with its own.

#include "selfupdate/build_values.h"
#include "selfupdate/manager.h"
#include "selfupdate/updater.h"

namespace quorvane::selfupdate {

std::string BuiltInFeed() {
  std::string feed = QV_UPDATE_FEED;
  while (feed.ends_with('/')) feed.pop_back();
  return feed;
}

Result<updatesig::Trust> BuiltInTrust() { return updatesig::Embedded(); }

std::size_t BuiltInFeedLimit() { return kMaxFeedBytes; }

std::string BuiltInPortal() { return QV_CUSTOMER_PORTAL; }

}  // namespace quorvane::selfupdate
