// The integrations that run where the operator points them: a program, an
// HTTP endpoint, an ACME-DNS server and a person at the console.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/providers.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::acme::providers {
namespace {

Result<std::unique_ptr<DNSProvider>> MakeLocal(std::string_view code, const DNSSettings& settings,
                                          const BuiltinOptions& options = {}) {
  for (auto& f : BuiltinProviders(options)) {
    if (f.Code == code) return f.New(settings);
  }
  return Error("no factory");
}

DNSChallenge LocalChallenge(std::string value = "Zk9PYmFyLXZhbHVl") {
  return DNSChallenge{.Domain = "www.example.test", .Token = "tok-1", .KeyAuth = "tok-1.thumb",
                      .FQDN = "_acme-challenge.www.example.test.", .Value = std::move(value), .DNS = nullptr};
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ExecProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("qv-exec");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    script_ = dir_->Path() / "hook.sh";
    // One argument per line, then the environment, so the test sees exactly
    // what arrived.
    std::string text = "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (dir_->Path() / "args").string() + "'\n"
                       "env > '" + (dir_->Path() / "env").string() + "'\n"
                       "[ -n \"$FAIL\" ] && { echo 'zone is locked' >&2; exit 3; }\n"
                       "exit 0\n";
    ASSERT_TRUE(base::WriteFileAtomic(script_, text, base::FileMode::OwnerOnly));
    ::chmod(script_.c_str(), 0700);
  }

  std::optional<base::TempDir> dir_;
  std::filesystem::path script_;
};

TEST_F(ExecProviderTest, PassesNameAndValueAsArgumentsWithoutTheParentsEnvironment) {
  ::setenv("QV_PARENT_SECRET", "do-not-leak", 1);
  auto p = MakeLocal("exec", {{"EXEC_PATH", script_.string()}, {"EXEC_PROPAGATION_TIMEOUT", "90"}});
  ASSERT_TRUE(p) << p.error().Message();
  // A value that a shell would expand must arrive as it is.
  std::string hostile = "$(touch " + (dir_->Path() / "pwned").string() + ") `id` 'q\" ;|&";
  ASSERT_TRUE((*p)->Present(base::Context::Background(), LocalChallenge(hostile)));
  ASSERT_TRUE((*p)->CleanUp(base::Context::Background(), LocalChallenge(hostile)));
  ::unsetenv("QV_PARENT_SECRET");

  EXPECT_EQ(Lines(dir_->Path() / "args"),
            (std::vector<std::string>{"present", "_acme-challenge.www.example.test.", hostile, "cleanup",
                                      "_acme-challenge.www.example.test.", hostile}));
  EXPECT_FALSE(std::filesystem::exists(dir_->Path() / "pwned"));
  auto env = Lines(dir_->Path() / "env");
  auto has = [&](std::string_view prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_FALSE(has("QV_PARENT_SECRET="));
  EXPECT_TRUE(has("PATH="));
  EXPECT_TRUE(has("EXEC_PROPAGATION_TIMEOUT=90"));
  EXPECT_EQ((*p)->Timing().Timeout, std::chrono::seconds(90));
}

TEST_F(ExecProviderTest, RawModeSendsDomainTokenAndKeyAuthorization) {
  auto p = MakeLocal("exec", {{"EXEC_PATH", script_.string()}, {"EXEC_MODE", "RAW"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Present(base::Context::Background(), LocalChallenge()));
  EXPECT_EQ(Lines(dir_->Path() / "args"),
            (std::vector<std::string>{"present", "--", "www.example.test", "tok-1", "tok-1.thumb"}));
}

TEST_F(ExecProviderTest, FailureCarriesStatusAndOutput) {
  // FAIL reaches the program only as one of its own settings would: it is
  // not declared, so it is refused before anything runs.
  DNSProviderRegistry registry;
  RegisterBuiltins(registry);
  auto refused = registry.New("exec", {{"EXEC_PATH", script_.string()}, {"FAIL", "1"}}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("FAIL"), std::string::npos);

  auto wrapper = dir_->Path() / "failing.sh";
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, "#!/bin/sh\nFAIL=1 exec '" + script_.string() + "' \"$@\"\n",
                                    base::FileMode::OwnerOnly));
  ::chmod(wrapper.c_str(), 0700);
  auto p = MakeLocal("exec", {{"EXEC_PATH", wrapper.string()}});
  ASSERT_TRUE(p);
  auto r = (*p)->Present(base::Context::Background(), LocalChallenge());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("status 3"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("zone is locked"), std::string::npos);

  auto gone = MakeLocal("exec", {{"EXEC_PATH", (dir_->Path() / "nothing-here").string()}});
  ASSERT_TRUE(gone);
  EXPECT_FALSE((*gone)->Present(base::Context::Background(), LocalChallenge()));
}

// A loopback HTTP server recording what the integration sent.
class RecordingServer {
 public:
  struct Call {
    std::string Method, Path, Body, Authorization, APIUser, APIKey;
  };
  explicit RecordingServer(std::function<void(const Call&, httpd::Response&)> answer) : answer_(std::move(answer)) {
    router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) {
      auto body = req.ReadAllBody();
      Call c{req.Method(), req.Path(), body ? *body : "", std::string(req.Header().Get("Authorization")),
             std::string(req.Header().Get("X-Api-User")), std::string(req.Header().Get("X-Api-Key"))};
      {
        std::lock_guard lock(mu_);
        calls_.push_back(c);
      }
      answer_(c, res);
    });
    auto s = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler()});
    if (s) server_ = std::move(*s);
  }
  std::string URL() const { return "http://" + server_->Addr(); }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::function<void(const Call&, httpd::Response&)> answer_;
  httpd::Router router_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::unique_ptr<httpd::Server> server_;
};

TEST(HTTPReqProviderTest, PostsPresentAndCleanupWithBasicAuth) {
  RecordingServer srv([](const RecordingServer::Call&, httpd::Response& res) { res.WriteHeader(200); });
  auto p = MakeLocal("httpreq", {{"HTTPREQ_ENDPOINT", srv.URL() + "/hook/"},
                            {"HTTPREQ_USERNAME", "hook"},
                            {"HTTPREQ_PASSWORD", "pw"}});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Present(base::Context::Background(), LocalChallenge()));
  ASSERT_TRUE((*p)->CleanUp(base::Context::Background(), LocalChallenge()));
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Path, "/hook/present");
  EXPECT_EQ(calls[1].Path, "/hook/cleanup");
  EXPECT_EQ(calls[0].Authorization, "Basic aG9vazpwdw==");
  auto body = nlohmann::json::parse(calls[0].Body);
  EXPECT_EQ(body, nlohmann::json({{"fqdn", "_acme-challenge.www.example.test."}, {"value", "Zk9PYmFyLXZhbHVl"}}));
}

TEST(HTTPReqProviderTest, RawModeAndRefusals) {
  RecordingServer srv([](const RecordingServer::Call& c, httpd::Response& res) {
    if (c.Path.ends_with("cleanup")) {
      res.WriteHeader(500);
      res.Write("backend down");
      return;
    }
    res.WriteHeader(204);
  });
  auto p = MakeLocal("httpreq", {{"HTTPREQ_ENDPOINT", srv.URL()}, {"HTTPREQ_MODE", "RAW"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Present(base::Context::Background(), LocalChallenge()));
  auto body = nlohmann::json::parse(srv.Calls().at(0).Body);
  EXPECT_EQ(body, nlohmann::json({{"domain", "www.example.test"}, {"token", "tok-1"}, {"keyAuth", "tok-1.thumb"}}));
  EXPECT_TRUE(srv.Calls().at(0).Authorization.empty());
  auto r = (*p)->CleanUp(base::Context::Background(), LocalChallenge());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("HTTP 500"), std::string::npos);
  EXPECT_NE(r.error().Message().find("backend down"), std::string::npos);
}

TEST(ACMEDNSProviderTest, RegistersOnceThenUpdatesTheAccountsSubdomain) {
  RecordingServer srv([](const RecordingServer::Call& c, httpd::Response& res) {
    res.Header().Set("Content-Type", "application/json");
    if (c.Path == "/register") {
      res.WriteHeader(201);
      res.Write(R"({"username":"u-1","password":"p-1","fulldomain":"d420c923.auth.example.test","subdomain":"d420c923","allowfrom":["192.0.2.0/24"]})");
      return;
    }
    if (c.APIUser != "u-1" || c.APIKey != "p-1") {
      res.WriteHeader(401);
      res.Write(R"({"error":"forbidden"})");
      return;
    }
    res.Write(R"({"txt":"ok"})");
  });
  auto dir = base::TempDir::Make("qv-acmedns");
  ASSERT_TRUE(dir);
  auto storage = dir->Path() / "accounts.json";
  DNSSettings settings{{"ACME_DNS_API_BASE", srv.URL()},
                       {"ACME_DNS_STORAGE_PATH", storage.string()},
                       {"ACME_DNS_ALLOWLIST", "192.0.2.0/24"}};
  auto p = MakeLocal("acme-dns", settings);
  ASSERT_TRUE(p) << p.error().Message();

  // The first order registers and says which CNAME to create.
  auto first = (*p)->Present(base::Context::Background(), LocalChallenge());
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().Message().find("_acme-challenge.www.example.test"), std::string::npos);
  EXPECT_NE(first.error().Message().find("d420c923.auth.example.test"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(storage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(srv.Calls().at(0).Body), nlohmann::json({{"allowfrom", {"192.0.2.0/24"}}}));

  // Later orders update the stored account's subdomain.
  auto again = MakeLocal("acme-dns", settings);
  ASSERT_TRUE((*again)->Present(base::Context::Background(), LocalChallenge("value-2")));
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Path, "/update");
  EXPECT_EQ(nlohmann::json::parse(calls[1].Body), nlohmann::json({{"subdomain", "d420c923"}, {"txt", "value-2"}}));
  EXPECT_TRUE((*again)->CleanUp(base::Context::Background(), LocalChallenge("value-2")));
  EXPECT_EQ(srv.Calls().size(), 2u);
}

TEST(ManualProviderTest, WithoutAConsoleFailsAtOnceNamingTheRecord) {
  BuiltinOptions options;
  bool printed = false;
  options.Console.Interactive = false;
  options.Console.Print = [&](std::string_view) { printed = true; };
  options.Console.WaitForEnter = [](const base::Context&) -> Result<void> {
    ADD_FAILURE() << "waited for a console";
    return Ok();
  };
  auto p = MakeLocal("manual", {}, options);
  ASSERT_TRUE(p);
  auto r = (*p)->Present(base::Context::Background(), LocalChallenge());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("without a console"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("_acme-challenge.www.example.test. 120 IN TXT \"Zk9PYmFyLXZhbHVl\""),
            std::string::npos);
  EXPECT_FALSE(printed);
}

TEST(ManualProviderTest, AtAConsoleShowsTheRecordAndWaits) {
  BuiltinOptions options;
  std::string shown;
  int waits = 0;
  options.Console.Interactive = true;
  options.Console.Print = [&](std::string_view t) { shown += t; };
  options.Console.WaitForEnter = [&](const base::Context& ctx) -> Result<void> {
    waits++;
    return ctx.Check();
  };
  auto p = MakeLocal("manual", {}, options);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Present(base::Context::Background(), LocalChallenge()));
  EXPECT_EQ(waits, 1);
  EXPECT_NE(shown.find("_acme-challenge.www.example.test. 120 IN TXT \"Zk9PYmFyLXZhbHVl\""), std::string::npos);
  ASSERT_TRUE((*p)->CleanUp(base::Context::Background(), LocalChallenge()));
  EXPECT_NE(shown.find("remove the TXT record"), std::string::npos);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE((*p)->Present(ctx, LocalChallenge()));
}

}  // namespace
}  // namespace quorvane::acme::providers
