#include <gtest/gtest.h>

#include "i18n/message.h"
#include "netproxy/proxy.h"

namespace quorvane::netproxy {
namespace {

TEST(CheckTest, RefusesAnInvalidProxyBeforeSending) {
  auto r = Check(base::Context::Background(), "http://127.0.0.1:9/", "socks5://p:1", {});
  ASSERT_FALSE(r);
  ASSERT_NE(i18n::AsLocalized(r.error()), nullptr);
  EXPECT_EQ(i18n::AsLocalized(r.error())->Key, "err.proxy.scheme");
  auto bad_list = Check(base::Context::Background(), "http://127.0.0.1:9/", "http://p:1", {"x?y"});
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(i18n::AsLocalized(bad_list.error())->Key, "err.proxy.exception_chars");
}

TEST(CheckTest, StatusOfFindsTheStatusLineInAChain) {
  auto status = std::move(Error("answered 407 Proxy Authentication Required").Tag(ErrStatus));
  auto wrapped = Wrap("proxy test", status);
  EXPECT_EQ(StatusOf(wrapped), "407 Proxy Authentication Required");
  EXPECT_EQ(StatusOf(Error("answered 407 but untagged")), std::nullopt);
}

}  // namespace
}  // namespace quorvane::netproxy
