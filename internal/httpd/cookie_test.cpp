#include "httpd/cookie.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "httpd/exchange_testing.h"

namespace quorvane::httpd {
namespace {

TEST(FormatSetCookieTest, Table) {
  const struct {
    std::string_view name;
    Cookie cookie;
    std::string_view want;
  } kCases[] = {
      {.name = "session over https",
       .cookie = {.Name = "__Host-quorvane_session", .Value = "abc", .Path = "/", .MaxAge = 43200, .Secure = true,
                  .HttpOnly = true, .SameSite = SameSiteMode::Lax},
       .want = "__Host-quorvane_session=abc; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax"},
      {.name = "delete now", .cookie = {.Name = "quorvane_session", .Value = "", .Path = "/", .MaxAge = -1},
       .want = "quorvane_session=; Path=/; Max-Age=0"},
      {.name = "expires", .cookie = {.Name = "a", .Value = "1", .Expires = base::FromUnix(784111777)},
       .want = "a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
      {.name = "value with blank is quoted", .cookie = {.Name = "a", .Value = "x y"}, .want = "a=\"x y\""},
      {.name = "bad bytes are dropped", .cookie = {.Name = "a", .Value = "x;\r\ny\"z"}, .want = "a=xyz"},
      {.name = "path loses its semicolon", .cookie = {.Name = "a", .Value = "1", .Path = "/x;Domain=evil"},
       .want = "a=1; Path=/xDomain=evil"},
      {.name = "invalid name gives nothing", .cookie = {.Name = "bad name", .Value = "1"}, .want = ""},
      {.name = "strict", .cookie = {.Name = "s", .Value = "1", .SameSite = SameSiteMode::Strict}, .want = "s=1; SameSite=Strict"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSetCookie(c.cookie), c.want);
  }
}

TEST(ParseCookieHeaderTest, SkipsInvalidPairs) {
  auto cookies = ParseCookieHeader("a=1; bad name=2; b=\"quoted\"; c=x\\y; d=");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].Name, "a");
  EXPECT_EQ(cookies[1].Value, "quoted");
  EXPECT_EQ(cookies[2].Name, "d");
  EXPECT_EQ(cookies[2].Value, "");
}

TEST(RequestCookieTest, FirstCookieWins) {
  TestRequest req;
  req.Header.Add("Cookie", "dorvik_lang=en; quorvane_session=one");
  req.Header.Add("Cookie", "quorvane_session=two");
  TestExchange ex(std::move(req));
  EXPECT_EQ(ex.Req().Cookie("quorvane_session"), "one");
  EXPECT_EQ(ex.Req().Cookie("dorvik_lang"), "en");
  EXPECT_EQ(ex.Req().Cookie("__Host-quorvane_session"), std::nullopt);
  EXPECT_EQ(ex.Req().Cookies().size(), 3u);
}

TEST(ResponseCookieTest, SetCookieAddsOneHeaderEach) {
  auto r = ServeForTest(
      [](Request&, Response& res) {
        res.SetCookie({.Name = "a", .Value = "1"});
        res.SetCookie({.Name = "b", .Value = "2"});
        res.SetCookie({.Name = "bad name", .Value = "3"});
      },
      {});
  EXPECT_EQ(r.Header.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
}

}  // namespace
}  // namespace quorvane::httpd
