#include "base/hostport.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(HostPortTest, Split) {
  const struct {
    std::string_view name, in, host, port;
  } kCases[] = {
      {.name = "name", .in = "example.test:443", .host = "example.test", .port = "443"},
      {.name = "port only", .in = ":8444", .host = "", .port = "8444"},
      {.name = "ipv6", .in = "[::1]:8443", .host = "::1", .port = "8443"},
      {.name = "ipv6 zone", .in = "[fe80::1%eth0]:80", .host = "fe80::1%eth0", .port = "80"},
      {.name = "empty port", .in = "host:", .host = "host", .port = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = SplitHostPort(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

TEST(HostPortTest, SplitRejects) {
  for (std::string_view in : {"host", "::1:80", "[::1]", "[::1", "[::1]x80", "a]:80", "[a]:[80", "[a[b]:1", "[[a]:1"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(SplitHostPort(in));
  }
}

TEST(HostPortTest, ParsePort) {
  const struct {
    std::string_view name, in;
    std::optional<int> want, want_any;  // refused zero; zero as any port
  } kCases[] = {
      {.name = "plain", .in = "80", .want = 80, .want_any = 80},
      {.name = "lowest", .in = "1", .want = 1, .want_any = 1},
      {.name = "highest", .in = "65535", .want = 65535, .want_any = 65535},
      {.name = "leading zero", .in = "080", .want = 80, .want_any = 80},
      {.name = "zero", .in = "0", .want = std::nullopt, .want_any = 0},
      {.name = "zeros", .in = "000", .want = std::nullopt, .want_any = 0},
      {.name = "above range", .in = "65536", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "far above range", .in = "99999999999999999999", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "plus sign", .in = "+80", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "minus zero", .in = "-0", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "negative", .in = "-80", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "leading blank", .in = " 80", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "trailing blank", .in = "80 ", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "empty", .in = "", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "word", .in = "http", .want = std::nullopt, .want_any = std::nullopt},
      {.name = "hex", .in = "0x50", .want = std::nullopt, .want_any = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePort(c.in), c.want);
    EXPECT_EQ(ParsePort(c.in, PortZero::AnyPort), c.want_any);
  }
}

TEST(HostPortTest, Join) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.test", "443"), "example.test:443");
  EXPECT_EQ(JoinHostPort("", "8444"), ":8444");
  auto back = SplitHostPort(JoinHostPort("fe80::2", "1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, "fe80::2");
}

}  // namespace
}  // namespace quorvane::base
