// Setup packages through the download route (roles, headers, audit,
// errors), their configuration trailer read back as the agent reads it, and
// the one-time setup links on a fake clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <yaml-cpp/yaml.h>

#include "agentsetup/trailer.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpd/exchange_testing.h"
#include "web/agents/enroll_internal.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/core/core.h"
#include "web/testing.h"
#include "web/views/agents.h"

namespace quorvane::web {


namespace {

namespace fs = std::filesystem;
using testing::TestServer;
using testing::TestServerOptions;

constexpr std::string_view kProgram = "\x7f" "ELF agent program";
// A development build hands out the local program as it is.
constexpr std::string_view kDevVersion = "v1.2.3.4+dev";

class SetupPackageTest : public ::testing::Test {
 protected:
  void Start(std::string token) {
    t_ = std::make_unique<TestServer>(TestServerOptions{
        .Version = std::string(kDevVersion), .Adjust = [&, token](ServerOptions& o) {
          o.DataDir = dir_.Path().string();
          o.enrollToken = base::Secret(token);
          o.agentListenAddr = "";
        }});
    t_->server().SetClockForTest(clock_);
    for (std::string_view key : {"linux-amd64", "windows-amd64"}) {
      std::string file = key.starts_with("windows") ? "quorvane-agent.exe" : "quorvane-agent";
      fs::path path = dir_.Path() / "agent-bin" / std::string(key) / file;
      ASSERT_TRUE(base::MkdirOwnerOnly(path.parent_path()));
      ASSERT_TRUE(base::WriteFileAtomic(path, kProgram, base::FileMode::OwnerOnly));
    }
  }

  httpd::TestResult Get(std::string path, std::string_view role, std::string host = "quorvane.example.test:8443") {
    // The link route stands behind the agent API's HTTPS check.
    httpd::TestRequest req{.Target = std::move(path), .TLS = true};
    req.Header.Set("Host", host);
    req.Header.Set("Accept-Language", lang_);
    if (!role.empty()) req.Header.Set("Cookie", t_->CookieName() + "=" + t_->Session("ada", role).Token);
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }

  std::vector<store::AuditEntry> Audit() { return t_->audit().List(base::Context::Background(), 100).value(); }

  base::TempDir dir_ = base::TempDir::Make("setup-packages-test").value();
  base::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}};
  std::unique_ptr<TestServer> t_;
  std::string lang_ = "en";
};

TEST_F(SetupPackageTest, TrailerCarriesTheTokenAndAddressAsTheAgentReadsThem) {
  const struct {
    std::string_view name, token, host, url, platform, file;
  } kCases[] = {
      {.name = "plain",
       .token = "enrol-2026",
       .host = "quorvane.example.test:8443",
       .url = "https://quorvane.example.test:8443",
       .platform = "linux-amd64",
       .file = "quorvane-agent-setup-linux-amd64"},
      {.name = "backslash in the token",
       .token = R"(a\b\\c)",
       .host = "10.0.0.5:8443",
       .url = "https://10.0.0.5:8443",
       .platform = "windows-amd64",
       .file = "quorvane-agent-setup-windows-amd64.exe"},
      {.name = "host with a quote and a key of its own",
       .token = "t\"ok",
       .host = R"(evil", server_ca_fingerprint: "sha256:00\)",
       .url = R"(https://evil", server_ca_fingerprint: "sha256:00\)",
       .platform = "linux-amd64",
       .file = "quorvane-agent-setup-linux-amd64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(std::string(c.token));
    auto got = Get("/agents/setup/" + std::string(c.platform), "admin", std::string(c.host));
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(got.Header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got.Header.Get("Content-Disposition"), "attachment; filename=\"" + std::string(c.file) + "\"");
    EXPECT_EQ(got.Header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(got.Header.Get("Content-Length"), std::to_string(got.Body.size()));
    ASSERT_TRUE(got.Body.starts_with(kProgram));

    auto config = agentsetup::Extract(got.Body);
    ASSERT_TRUE(config && config->has_value());
    views::EnrollInfo want{.Token = std::string(c.token), .ServerURL = std::string(c.url)};
    EXPECT_EQ(**config, want.YAML());
    YAML::Node doc = YAML::Load(**config);
    EXPECT_EQ(doc["agent"]["enroll_token"].as<std::string>(), c.token);
    EXPECT_EQ(doc["agent"]["server_url"].as<std::string>(), c.url);
    EXPECT_FALSE(doc["agent"]["server_ca_fingerprint"]) << **config;
    EXPECT_EQ(doc["agent"].size(), 2u);

    auto audit = Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Action, "agent_setup_download");
    EXPECT_EQ(audit[0].Target, c.platform);
    EXPECT_EQ(audit[0].Actor, "ada");
    EXPECT_EQ(audit[0].Detail, "");
  }
}

TEST_F(SetupPackageTest, RefusalsAnswer404WithoutAuditAndOthersGetNoDownload) {
  Start("");
  const struct {
    std::string_view name, path, role;
    int status;
    std::string_view body;
  } kCases[] = {
      // The platform is checked before the token.
      {.name = "unknown platform", .path = "/agents/setup/freebsd-amd64", .role = "admin", .status = 404,
       .body = "unknown platform \"freebsd-amd64\""},
      {.name = "case matters", .path = "/agents/setup/Linux-AMD64", .role = "admin", .status = 404,
       .body = "unknown platform \"Linux-AMD64\""},
      {.name = "no token", .path = "/agents/setup/linux-amd64", .role = "admin", .status = 404,
       .body = "no enrollment token: set agent.enroll_token"},
      {.name = "operator", .path = "/agents/setup/linux-amd64", .role = "operator", .status = 403, .body = ""},
      {.name = "viewer", .path = "/agents/setup/linux-amd64", .role = "viewer", .status = 403, .body = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Get(std::string(c.path), c.role);
    EXPECT_EQ(got.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(base::TrimSpace(got.Body), c.body);
    }
  }
  lang_ = "de";
  EXPECT_EQ(base::TrimSpace(Get("/agents/setup/linux-amd64", "admin").Body),
            "kein Registrierungstoken: Setzen Sie agent.enroll_token");
  lang_ = "en";
  EXPECT_TRUE(Audit().empty());

  // A platform without a program names the folder to put it into.
  t_.reset();
  Start("tok");
  auto got = Get("/agents/setup/linux-arm64", "admin");
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find((dir_.Path() / "agent-bin" / "linux-arm64").string()), std::string::npos) << got.Body;
  EXPECT_TRUE(Audit().empty());
}

TEST_F(SetupPackageTest, PackagesForRemoteInstallationCarryTheFingerprintOnTheAgentPort) {
  Start("tok");
  views::EnrollInfo info{.Token = "tok", .ServerURL = "https://10.0.0.5:8444", .AgentPort = true,
                         .Fingerprint = "sha256:AB:CD"};
  auto pkg = testing::SetupPackage(t_->server(), "windows-amd64", info);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  const auto cut = pkg->find('\n');
  EXPECT_EQ(pkg->substr(0, cut), "quorvane-agent-setup-windows-amd64.exe");
  auto config = agentsetup::Extract(std::string_view(*pkg).substr(cut + 1));
  ASSERT_TRUE(config && config->has_value());
  EXPECT_EQ(**config,
            "agent:\n"
            "  server_url: \"https://10.0.0.5:8444\"\n"
            "  enroll_token: \"tok\"\n"
            "  server_ca_fingerprint: \"sha256:AB:CD\"\n");
}

TEST_F(SetupPackageTest, LinksServeOnceWithinTenMinutes) {
  Start("tok");
  auto link = [&](std::string_view token) { return Get("/api/v1/agent-setup/" + std::string(token), ""); };
  auto first = testing::NewSetupLink(t_->server(), "package one", "quorvane-agent-setup-windows-amd64.exe");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Tokens of the wrong length or case are unknown and use up no link.
  std::string upper = *first;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& wrong : {upper, first->substr(0, 63), *first + "0", std::string("x")}) {
    auto got = link(wrong);
    EXPECT_EQ(got.Status, 404);
    EXPECT_EQ(got.Body, "{\"error\":\"unknown or expired setup link\"}\n");
  }
  clock_.Advance(std::chrono::seconds(600));
  auto got = link(*first);
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Body, "package one");
  EXPECT_EQ(got.Header.Get("Content-Disposition"), "attachment; filename=\"quorvane-agent-setup-windows-amd64.exe\"");
  EXPECT_EQ(got.Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(link(*first).Status, 404);

  // A link asked for after its tenth minute is refused and gone.
  auto late = testing::NewSetupLink(t_->server(), "package two", "f");
  ASSERT_TRUE(late);
  EXPECT_EQ(testing::SetupLinks(t_->server()), 1u);
  clock_.Advance(std::chrono::seconds(601));
  EXPECT_EQ(link(*late).Status, 404);
  EXPECT_EQ(testing::SetupLinks(t_->server()), 0u);

  // One nobody asked for stays until the next link is made.
  ASSERT_TRUE(testing::NewSetupLink(t_->server(), "package three", "f"));
  clock_.Advance(std::chrono::seconds(601));
  EXPECT_EQ(testing::SetupLinks(t_->server()), 1u);
  auto fresh = testing::NewSetupLink(t_->server(), "package four", "f");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(testing::SetupLinks(t_->server()), 1u);
  EXPECT_EQ(link(*fresh).Body, "package four");
}

// The default forward lookups (answered from the hosts file here, so no
// name server is asked): addresses come back as literals, a literal as itself.
TEST(BoundedSystemResolverTest, AnswersFromTheSystemWithinTheLimit) {
  const auto& r = boundedSystemResolver();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kNameLookupLimit);
  auto local = r.LookupHost(ctx, "localhost");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
  EXPECT_EQ(r.LookupHost(ctx, "192.0.2.9").value(), std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(r.LookupHost(ctx, "::1").value(), std::vector<std::string>{"::1"});
  EXPECT_FALSE(r.LookupHost(ctx, ""));
  // An ended context answers at once.
  cancel();
  EXPECT_FALSE(r.LookupHost(ctx, "localhost"));
}

}  // namespace
}  // namespace quorvane::web
