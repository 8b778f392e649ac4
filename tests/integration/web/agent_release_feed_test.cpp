// The signed release relay and the program endpoint over the server's
// update manager, against a release feed that nginx serves over HTTPS from
// a temporary folder: a manifest with a bundle of a test release signer and
// random programs made at test time. The manager's clock is a fake one, so
// the ten minutes a failed check is remembered pass when the case says so.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/random.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "logging/logging.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "selfupdate/feed_test_support.h"
#include "selfupdate/manager.h"
#include "updatesig/updatesig_testing.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

// The agent API's handlers as their route rows call them, without the guards.
const testing::AgentHandler kAgentRelease = testing::AgentRouteHandler("GET /api/v1/agents/{id}/release");
const testing::AgentHandler kAgentProgram = testing::AgentRouteHandler("GET /api/v1/agents/{id}/program");

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kVersion = "v1.2.3.45+abcdef1";
constexpr std::string_view kFeed = "update/quorvane";

std::string Hex256(std::string_view data) { return selfupdate::testing::SHA256Hex(data); }

class AgentReleaseFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("nginx")) GTEST_SKIP() << "nginx is needed";
    auto pki = httpd::TestPKI::Make(certs_.Path());
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    auto nginx = peers::Nginx::Start({.CertFile = pki_.ServerCertA, .KeyFile = pki_.ServerKeyA, .ServeFiles = true});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
    Start();
  }

  // A fresh server and update manager over the same data folder and
  // program, as after a restart.
  void Start() {
    t_.reset();
    updates_.reset();
    updates_ = selfupdate::NewManager(selfupdate::Options{
        .Updater = selfupdate::Updater(
            {.FeedBase = "https://127.0.0.1:" + std::to_string(nginx_->HTTPSPort()) + "/" + std::string(kFeed),
             .Trust = signer_.Trust(),
             .Client = {.CAPEM = base::ReadFile(pki_.CACert).value(), .Proxy = httpc::Proxy{}},
             .Program = certs_.Path() / "quorvane-server",
             .Clock = &clock_}),
        .Mode = "notify",
        .Current = std::string(kVersion),
        .Clock = &clock_});
    log_ = std::make_shared<logging::LineBuffer>();
    t_ = std::make_unique<testing::TestServer>(testing::TestServerOptions{.Adjust = [&](ServerOptions& o) {
      o.DataDir = data_.Path().string();
      o.updates = updates_.get();
      o.version = std::string(kVersion);
      o.logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, log_);
    }});
    store::Agent a{.Hostname = "host.example.test"};
    ASSERT_TRUE(t_->agents().Create(ctx_, a));
    ASSERT_TRUE(t_->agents().Heartbeat(ctx_, a.ID, store::HeartbeatInfo{.Platform = "linux-amd64"}));
    agent_ = a.ID;
  }

  // Writes the channel's manifest with its bundle as the feed serves them.
  void Serve(std::string_view raw, std::string_view bundle) {
    EXPECT_TRUE(nginx_->WriteWebFile(std::string(kFeed) + "/latest.json", raw));
    EXPECT_TRUE(nginx_->WriteWebFile(std::string(kFeed) + "/latest.json.casig", bundle));
  }

  // Publishes a release of version with a random program for linux-amd64.
  std::string Publish(std::string_view version, std::size_t program_size = 4096) {
    program_ = base::RandomBytes(program_size).value();
    EXPECT_TRUE(nginx_->WriteWebFile(std::string(kFeed) + "/agents/linux-amd64", program_));
    nlohmann::ordered_json m{{"version", version},
                             {"binaries",
                              {{"linux/amd64/quorvane-agent", {{"url", "agents/linux-amd64"}, {"sha256", Hex256(program_)}}}}}};
    std::string raw = m.dump(2);
    Serve(raw, signer_.Sign(raw));
    return raw;
  }

  httpd::TestResult Call(void (*h)(Server&, httpd::Request&, httpd::Response&)) {
    httpd::TestExchange ex({.Target = "/x"});
    ex.Req().SetPathValue("id", agent_);
    ex.Serve([&](httpd::Request& r, httpd::Response& w) { h(t_->server(), r, w); });
    EXPECT_TRUE(ex.Wait(60s));
    return {.Status = ex.Status(), .Header = ex.Header(), .Body = ex.Body()};
  }

  int Logged(std::string_view msg) const {
    int n = 0;
    for (const auto& line : log_->Lines()) n += line.find(msg) != std::string::npos ? 1 : 0;
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  base::TempDir certs_ = base::TempDir::Make("feed-certs").value();
  base::TempDir data_ = base::TempDir::Make("feed-data").value();
  base::FakeClock clock_{updatesig::testing::kTestNow};
  selfupdate::testing::TestSigner signer_;
  httpd::TestPKI pki_;
  std::unique_ptr<peers::Nginx> nginx_;
  std::shared_ptr<logging::LineBuffer> log_;
  std::unique_ptr<selfupdate::Manager> updates_;
  std::unique_ptr<testing::TestServer> t_;
  std::string agent_;
  std::string program_;
};

TEST_F(AgentReleaseFeedTest, RelaysTheServedBytesAndKeepsThemForWhenTheFeedIsGone) {
  const std::string raw = Publish(kVersion);
  auto release = Call(kAgentRelease);
  ASSERT_EQ(release.Status, 200) << release.Body;
  auto doc = nlohmann::json::parse(release.Body);
  EXPECT_EQ(base::DecodeBase64(doc["manifest"].get<std::string>()).value(), raw);
  const std::string bundle = base::ReadFile(nginx_->WebRoot() / kFeed / "latest.json.casig").value();
  EXPECT_EQ(base::DecodeBase64(doc["signature"].get<std::string>()).value(), bundle);

  auto program = Call(kAgentProgram);
  ASSERT_EQ(program.Status, 200) << program.Body;
  EXPECT_EQ(program.Body, program_);
  EXPECT_EQ(program.Header.Get("X-Quorvane-SHA256"), Hex256(program_));
  const fs::path cached = data_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent";
  EXPECT_EQ(base::ReadFile(cached).value(), program_);
  EXPECT_EQ(cachedVersion(cached), kVersion);

  // The feed stops; after a restart the kept release verifies again against
  // the raised floor, and it and the cached program serve.
  nginx_->Stop();
  Start();
  release = Call(kAgentRelease);
  ASSERT_EQ(release.Status, 200) << release.Body;
  EXPECT_EQ(base::DecodeBase64(nlohmann::json::parse(release.Body)["manifest"].get<std::string>()).value(), raw);
  program = Call(kAgentProgram);
  EXPECT_EQ(program.Status, 200);
  EXPECT_EQ(program.Body, program_);

  // A kept manifest altered by one byte is refused.
  std::string altered = raw;
  altered[altered.size() / 2] ^= 1;
  ASSERT_TRUE(base::WriteFileAtomic(data_.Path() / "agent-bin" / "release.json", altered, base::FileMode::OwnerOnly));
  Start();
  release = Call(kAgentRelease);
  EXPECT_EQ(release.Status, 404);
  const std::string body = nlohmann::json::parse(release.Body)["error"];
  EXPECT_EQ(body.rfind("no signed release: no signed manifest of release v1.2.3.45+abcdef1 is at hand (", 0), 0u)
      << body;
  EXPECT_EQ(Logged("the manifest kept from an earlier check does not verify; it is not used"), 1);
}

TEST_F(AgentReleaseFeedTest, BadFeedsFailClearlyAndFailuresAreRememberedForTenMinutes) {
  // A signature over other bytes.
  const std::string raw = Publish(kVersion);
  Serve(raw, signer_.Sign(raw + " "));
  auto got = Call(kAgentRelease);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("release manifest signature is invalid"), std::string::npos) << got.Body;

  // Mended at the feed, yet the failure stands for ten minutes.
  Serve(raw, signer_.Sign(raw));
  clock_.Advance(9min + 59s);
  EXPECT_EQ(Call(kAgentRelease).Status, 404);
  clock_.Advance(1s);
  EXPECT_EQ(Call(kAgentRelease).Status, 200);

  // A truncated manifest (signed as it is served) does not decode; nothing
  // kept stands in for it.
  fs::remove_all(data_.Path() / "agent-bin");
  Start();
  const std::string cut = raw.substr(0, raw.size() / 2);
  Serve(cut, signer_.Sign(cut));
  got = Call(kAgentRelease);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("decode manifest"), std::string::npos) << got.Body;
}

TEST_F(AgentReleaseFeedTest, AProgramThatIsNotTheSignedOneIsNeverHandedOut) {
  Publish(kVersion);
  // The feed serves other bytes than the manifest lists.
  ASSERT_TRUE(nginx_->WriteWebFile(std::string(kFeed) + "/agents/linux-amd64", "tampered"));
  auto got = Call(kAgentProgram);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("checksum mismatch"), std::string::npos) << got.Body;
  EXPECT_FALSE(fs::exists(data_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent"));

  // A 300 MB program (sparse at the feed) is cut off at the download limit
  // and so fails its checksum.
  const fs::path big = nginx_->WebRoot() / kFeed / "agents" / "linux-amd64";
  ASSERT_EQ(::truncate(big.c_str(), 300 * 1000 * 1000), 0);
  got = Call(kAgentProgram);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("checksum mismatch"), std::string::npos) << got.Body;
  EXPECT_FALSE(fs::exists(data_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent"));
}

}  // namespace
}  // namespace quorvane::web
