#include "first_run.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/file.h"
#include "httpd/router.h"
#include "httpd/pki_testing.h"
#include "peers/http_client.h"
#include "peers/peer.h"

namespace quorvane::servercmd {
namespace {

TEST(FirstRunTest, ListensOnLoopback) {
  const struct {
    std::string_view addr;
    bool want;
  } kCases[] = {
      {":8443", true},           {"0.0.0.0:8443", true},    {"127.0.0.1:8443", true},   {"127.9.8.7:8443", true},
      {"[::1]:8443", true},      {"[::]:8443", true},       {"localhost:8443", true},   {"LocalHost:8443", true},
      {"192.0.2.10:8443", false}, {"[2001:db8::1]:8443", false}, {"srv.example:8443", false},
      {"no-port", false},        {"::1:8443", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(listensOnLoopback(c.addr), c.want);
  }
}

TEST(FirstRunTest, LocalPageURL) {
  const struct {
    std::string_view addr;
    bool https;
    std::string_view path, want;
  } kCases[] = {
      {"srv:8080", false, "/setup", "http://127.0.0.1:8080/setup"},
      {"0.0.0.0:8443", true, "/login", "https://127.0.0.1:8443/login"},
      {"[::1]:9000", true, "/setup", "https://127.0.0.1:9000/setup"},
      {"srv", false, "/setup", "http://127.0.0.1:443/setup"},
      {"srv:", true, "/login", "https://127.0.0.1:443/login"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(localPageURL(c.addr, c.https, c.path), c.want);
  }
}

TEST(FirstRunTest, SetupIsPendingWithoutAnyCredential) {
  const struct {
    std::string_view name;
    config::Auth auth;
    bool want;
    std::string user;
  } kCases[] = {
      {.name = "nothing", .auth = {}, .want = true, .user = "admin"},
      {.name = "own user name kept", .auth = {.LocalAdminUser = "ops"}, .want = true, .user = "ops"},
      {.name = "hash", .auth = {.LocalAdminPasswordHash = "$argon2id$x"}, .want = false, .user = ""},
      {.name = "plain password", .auth = {.LocalAdminPassword = "p"}, .want = false, .user = ""},
      {.name = "directory", .auth = {.LDAP = {.URL = "ldap://dir.example"}}, .want = false, .user = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Auth = c.auth;
    EXPECT_EQ(prepareLocalAdmin(cfg), c.want);
    EXPECT_EQ(cfg.Auth.LocalAdminUser, c.user);
  }
}

TEST(FirstRunTest, NoticesEndWhenDone) {
  std::atomic<bool> pending = true;
  auto setup = setupNoticeFunc("https://127.0.0.1:8443/setup", [&] { return pending.load(); });
  EXPECT_EQ(setup(),
            "First start: set the admin password in the browser on this computer: https://127.0.0.1:8443/setup (key o "
            "opens it).");
  auto password = defaultPasswordNoticeFunc("http://127.0.0.1:80/login", [&] { return pending.load(); });
  EXPECT_EQ(password(),
            "Former default password: it signs in on this computer only. Sign in at http://127.0.0.1:80/login and set "
            "a new password.");
  pending = false;
  EXPECT_EQ(setup(), "");
  EXPECT_EQ(password(), "");
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /setup", [](httpd::Request&, httpd::Response& res) { res.WriteHeader(200);
      res.Write("setup page"); });
    log_ = std::make_shared<logging::LineBuffer>();
    logger_ = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, log_);
  }
  std::string Logged() const {
    std::string out;
    for (const auto& l : log_->Lines()) out += l + "\n";
    return out;
  }

  httpd::Router router_;
  std::shared_ptr<logging::LineBuffer> log_;
  std::shared_ptr<logging::Logger> logger_;
};

TEST_F(LoopbackTest, ServesTheMainRoutesOnThisComputer) {
  const int port = peers::FreePort();
  auto server = startLoopback("192.0.2.10:" + std::to_string(port), router_.AsHandler(), std::nullopt, logger_,
                              "first-time setup");
  ASSERT_TRUE(server) << Logged();
  EXPECT_EQ(server->Addr(), "127.0.0.1:" + std::to_string(port));
  auto got = peers::Fetch({.URL = "http://127.0.0.1:" + std::to_string(port) + "/setup"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "setup page");
  EXPECT_NE(Logged().find("msg=\"first-time setup: also listening on this computer\""), std::string::npos) << Logged();
}

TEST_F(LoopbackTest, ServesHTTPSWithTheMainCertificate) {
  auto dir = base::TempDir::Make("loopback-pki");
  ASSERT_TRUE(dir);
  auto pki = httpd::TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = httpd::Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  httpd::TLSOptions tls{.GetCertificate = [c = *cert] { return c; }};
  const int port = peers::FreePort();
  auto server = startLoopback("srv.example:" + std::to_string(port), router_.AsHandler(), tls, logger_,
                              "password change");
  ASSERT_TRUE(server) << Logged();
  auto got = peers::Fetch({.URL = "https://127.0.0.1:" + std::to_string(port) + "/setup", .CAFile = pki->CACert.string()});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Body, "setup page");
}

TEST_F(LoopbackTest, NotNeededOrNotPossible) {
  EXPECT_FALSE(startLoopback("0.0.0.0:8443", router_.AsHandler(), std::nullopt, logger_, "first-time setup"));
  EXPECT_FALSE(startLoopback("no port", router_.AsHandler(), std::nullopt, logger_, "first-time setup"));
  EXPECT_EQ(Logged(), "");
  const int port = peers::FreePort();
  auto taken = httpd::Server::Listen({.Addr = "127.0.0.1:" + std::to_string(port), .Handler = router_.AsHandler()});
  ASSERT_TRUE(taken);
  EXPECT_FALSE(startLoopback("192.0.2.10:" + std::to_string(port), router_.AsHandler(), std::nullopt, logger_,
                             "password change"));
  std::string log = Logged();
  EXPECT_NE(log.find("password change: could not listen on this computer; set server.http_addr to 127.0.0.1 or "
                     "0.0.0.0 for it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane::servercmd
