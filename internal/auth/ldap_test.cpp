#include "auth/ldap.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/message.h"

namespace quorvane::auth {
namespace {

TEST(EscapeFilterTest, EscapesSpecialAndHighBytes) {
  const struct {
    std::string_view name;
    std::string in, want;
  } kCases[] = {
      {.name = "plain", .in = "alice.b-c_d@x", .want = "alice.b-c_d@x"},
      {.name = "asterisk", .in = "*", .want = "\\2a"},
      {.name = "parentheses", .in = "a)(uid=*", .want = "a\\29\\28uid=\\2a"},
      {.name = "backslash", .in = "a\\b", .want = "a\\5cb"},
      {.name = "nul", .in = std::string("a\0b", 3), .want = "a\\00b"},
      {.name = "non-ascii", .in = "J\xc3\xbcrgen", .want = "J\\c3\\bcrgen"},
      {.name = "high byte lower-case hex", .in = "\xff", .want = "\\ff"},
      {.name = "empty", .in = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeFilter(c.in), c.want);
  }
}

TEST(NewLDAPTest, RequiresURLAndBase) {
  LDAPConfig no_url{.URL = " \t", .BaseDN = "dc=x"};
  auto r = NewLDAP(std::move(no_url));
  ASSERT_FALSE(r);
  ASSERT_NE(i18n::AsLocalized(r.error()), nullptr);
  EXPECT_EQ(i18n::AsLocalized(r.error())->Key, "err.ldap.url");
  EXPECT_EQ(r.error().Message(), "ldap: url is required");

  LDAPConfig no_base{.URL = "ldap://127.0.0.1", .BaseDN = ""};
  r = NewLDAP(std::move(no_base));
  ASSERT_FALSE(r);
  EXPECT_EQ(i18n::AsLocalized(r.error())->Key, "err.ldap.base_dn");
}

TEST(NewLDAPTest, Defaults) {
  const struct {
    std::string_view name;
    std::string role, want;
  } kCases[] = {
      {.name = "none stays", .role = "none", .want = "none"},
      {.name = "admin never granted by default", .role = "admin", .want = "viewer"},
      {.name = "empty", .role = "", .want = "viewer"},
      {.name = "other case of none", .role = "None", .want = "viewer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = NewLDAP({.URL = "ldap://127.0.0.1", .BaseDN = "dc=x", .DefaultRole = c.role});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Config().DefaultRole, c.want);
    EXPECT_EQ(r->Config().UserFilter, "(&(objectClass=user)(sAMAccountName=%s))");
  }
}

TEST(LDAPTest, EmptyNameOrPasswordIsRefusedWithoutConnecting) {
  // Port 1 on loopback: any connection attempt would fail with an error.
  auto l = NewLDAP({.URL = "ldap://127.0.0.1:1", .BaseDN = "dc=x"});
  ASSERT_TRUE(l);
  const auto ctx = base::Context::Background();
  for (auto [user, pw] : {std::pair{"", "pw"}, std::pair{"alice", ""}}) {
    auto r = l->Authenticate(ctx, user, base::Secret(std::string(pw)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->Accepted);
  }
}

TEST(LDAPTest, BadAddressIsADialError) {
  const auto ctx = base::Context::Background();
  for (std::string url : {"http://127.0.0.1", "ldap://127.0.0.1:1", "ldapi://%2ftmp%2fsock", "ldap://a ldap://b"}) {
    SCOPED_TRACE(url);
    auto l = NewLDAP({.URL = url, .BaseDN = "dc=x"});
    ASSERT_TRUE(l);
    auto r = l->TestConnection(ctx);
    ASSERT_FALSE(r);
    ASSERT_NE(i18n::FirstLocalized(r.error()), nullptr);
    EXPECT_EQ(i18n::AsLocalized(*i18n::FirstLocalized(r.error()))->Key, "err.ldap.dial");
    EXPECT_TRUE(r.error().Message().starts_with("ldap dial: ")) << r.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::auth
