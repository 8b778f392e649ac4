// Sign-in of directory users against a private slapd: the role comes from
// the directory's groups, and the local administrator still signs in when
// the directory cannot be reached.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/ldap.h"
#include "crypto/password.h"
#include "httpd/exchange_testing.h"
#include "peers/peer.h"
#include "peers/slapd.h"
#include "web/signin/signin_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using peers::Slapd;
using testing::TestServer;
using testing::TestServerOptions;

const std::string kBase = Slapd::kBase;

class DirectorySignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("/usr/sbin/slapd")) return;
    auto s = Slapd::Start();
    ASSERT_TRUE(s) << s.error().Message();
    slapd_ = std::move(*s).release();
    auto hash = crypto::HashPassword(base::Secret(std::string_view("local-admin-pw")));
    ASSERT_TRUE(hash.has_value());
    admin_hash_ = new std::string(*hash);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
    delete admin_hash_;
    admin_hash_ = nullptr;
  }
  void SetUp() override {
    if (slapd_ == nullptr) GTEST_SKIP() << "slapd is not installed";
  }

  // A server whose directory is at url.
  static std::unique_ptr<TestServer> ServerFor(std::string url) {
    return std::make_unique<TestServer>(TestServerOptions{.Adjust = [url](ServerOptions& o) {
      auto dir = auth::NewLDAP({.URL = url,
                                .BaseDN = kBase,
                                .UserFilter = "(uid=%s)",
                                .AdminGroup = "cn=admins,ou=groups," + kBase,
                                .ViewerGroup = "cn=staff,ou=groups," + kBase,
                                .DefaultRole = "none"});
      QV_CHECK(dir.has_value(), "the test's directory settings are valid");
      o.ldap = std::make_shared<auth::LDAP>(std::move(*dir));
      o.auth.LocalAdminHash = *admin_hash_;
    }});
  }

  static httpd::TestResult Login(TestServer& t, std::string user, std::string password) {
    return httpd::ServeForTest(t.Handler(), testing::LoginRequest("username=" + user + "&password=" + password));
  }

  static inline Slapd* slapd_ = nullptr;
  static inline std::string* admin_hash_ = nullptr;
};

std::string TokenOf(const httpd::TestResult& got) {
  std::string line(got.Header.Get("Set-Cookie"));
  auto eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

TEST_F(DirectorySignInTest, RolesComeFromTheGroups) {
  auto t = ServerFor(slapd_->LDAPURL());
  const struct {
    const char* name;
    std::string user, password;
    int status;
    std::string role;
  } kCases[] = {
      {.name = "staff member", .user = "bob", .password = "bob-pw", .status = 303, .role = "viewer"},
      {.name = "admins member", .user = "alice", .password = "alice-pw", .status = 303, .role = "admin"},
      {.name = "wrong password", .user = "bob", .password = "nope", .status = 401},
      {.name = "no group, no role", .user = "carol", .password = "carol-pw", .status = 401},
      {.name = "local administrator beside the directory", .user = "admin", .password = "local-admin-pw",
       .status = 303, .role = "admin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Login(*t, c.user, c.password);
    ASSERT_EQ(got.Status, c.status) << got.Body.substr(0, 200);
    if (c.status != 303) continue;
    auto session = t->sessions().Get(base::Context::Background(), TokenOf(got)).value();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->Username, c.user);
    EXPECT_EQ(session->Role, c.role);
  }
}

TEST_F(DirectorySignInTest, AViewerSeesTheViewerNavigationAndNoPasswordForm) {
  auto t = ServerFor(slapd_->LDAPURL());
  auto got = Login(*t, "bob", "bob-pw");
  ASSERT_EQ(got.Status, 303);
  httpd::TestRequest req{.Target = "/account/password"};
  req.Header.Set("Host", "q.example");
  req.Header.Set("Accept-Language", "en");
  req.Header.Set("Cookie", "quorvane_session=" + TokenOf(got));
  auto page = httpd::ServeForTest(t->Handler(), std::move(req));
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("href=\"/certificates\""), std::string::npos);
  EXPECT_EQ(page.Body.find("href=\"/audit\""), std::string::npos);
  EXPECT_NE(page.Body.find("directory users change theirs in the directory"), std::string::npos);
  EXPECT_EQ(page.Body.find("name=\"current_password\""), std::string::npos);
}

TEST_F(DirectorySignInTest, AnUnreachableDirectoryLeavesTheLocalAdministrator) {
  // A port nothing listens on.
  auto t = ServerFor("ldap://127.0.0.1:1");
  EXPECT_EQ(Login(*t, "admin", "local-admin-pw").Status, 303);
  EXPECT_EQ(Login(*t, "bob", "bob-pw").Status, 401);
}

}  // namespace
}  // namespace quorvane::web
