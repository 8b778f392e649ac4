// The signed release relay and the program endpoint against a release feed
// that nginx serves from a temporary folder: a manifest, its signature and
// random programs made at test time. The update source here fetches with
// the server's HTTP client, checks an Ed25519 signature of a test key over
// the raw manifest, remembers a failed check for ten minutes on a fake
// clock and checks downloads by their SHA-256.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "httpc/client.h"
#include "httpd/exchange_testing.h"
#include "ossl/ossl.h"
#include "peers/nginx.h"
#include "peers/peer.h"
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
constexpr std::size_t kMaxFeedFile = 209715201;

std::string Hex256(std::string_view data) { return ossl::Hex(ossl::SHA256(data), ossl::HexCase::Lower); }

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey NewEd25519() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                               EVP_PKEY_CTX_free);
  if (c && EVP_PKEY_keygen_init(c.get()) == 1) EVP_PKEY_keygen(c.get(), &key);
  return PKey(key, EVP_PKEY_free);
}

std::string Sign(EVP_PKEY& key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, &key);
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  return sig;
}

bool Verify(EVP_PKEY& key, std::string_view data, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, &key) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// The update manager's operations over a feed at base_url.
class FeedUpdates final : public selfupdate::Updates {
 public:
  FeedUpdates(std::string base_url, EVP_PKEY& trust, const base::Clock& clock)
      : base_(std::move(base_url)), trust_(trust), clock_(clock) {}

  selfupdate::UpdateStatus Status() const override { return {.Mode = "auto", .Enabled = true}; }

  quorvane::Result<selfupdate::SignedManifest> Signed(const base::Context& ctx) override {
    {
      std::lock_guard l(mu_);
      if (held_) return *held_;
      if (failed_ && clock_.Now() < failedAt_ + 10min) return *failed_;
    }
    auto checked = check(ctx);
    std::lock_guard l(mu_);
    if (!checked) {
      failed_ = checked.error();
      failedAt_ = clock_.Now();
      return checked.error();
    }
    failed_.reset();
    held_ = *checked;
    return *checked;
  }

  quorvane::Result<selfupdate::SignedManifest> VerifySigned(std::string_view raw, std::string_view bundle) override {
    if (!Verify(trust_, raw, bundle)) return Error("verify manifest: the signature does not hold");
    auto doc = nlohmann::json::parse(raw, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
      return Error("decode manifest: not a manifest");
    }
    selfupdate::SignedManifest m{.Raw = std::string(raw), .Bundle = std::string(bundle)};
    m.Manifest.Version = doc["version"].get<std::string>();
    if (auto b = doc.find("binaries"); b != doc.end() && b->is_object()) {
      for (const auto& [key, entry] : b->items()) {
        if (!entry.is_object()) continue;
        m.Manifest.Binaries[key] = {.URL = entry.value("url", ""), .SHA256 = entry.value("sha256", "")};
      }
    }
    return m;
  }

  quorvane::Result<std::string> FetchFrom(const base::Context& ctx, std::string_view os, std::string_view arch,
                                          std::string_view name, const selfupdate::Manifest& manifest) override {
    const std::string key = selfupdate::BinaryKey(os, arch, name);
    auto it = manifest.Binaries.find(key);
    if (it == manifest.Binaries.end()) return Error("no binary for " + key + " in release " + manifest.Version);
    auto got = get(ctx, it->second.URL);
    if (!got) return Error::Wrap("download binary", got.error());
    std::string want = it->second.SHA256;
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    if (std::string have = Hex256(*got); have != want) {
      return Error("checksum mismatch: expected " + want + ", got " + have);
    }
    return got;
  }

  quorvane::Result<selfupdate::FetchedProgram> FetchProgram(const base::Context& ctx, std::string_view os,
                                                            std::string_view arch, std::string_view name) override {
    QV_ASSIGN_OR_RETURN(auto m, Signed(ctx));
    QV_ASSIGN_OR_RETURN(std::string bytes, FetchFrom(ctx, os, arch, name, m.Manifest));
    return selfupdate::FetchedProgram{.Bytes = std::move(bytes), .Version = m.Manifest.Version};
  }

 private:
  quorvane::Result<std::string> get(const base::Context& ctx, std::string_view path) {
    httpc::Request req{.URL = base_ + "/" + std::string(path), .Timeout = 20s, .MaxResponseBytes = kMaxFeedFile,
                       .MaxRedirects = 3};
    QV_ASSIGN_OR_RETURN(httpc::Response res, httpc::Do(ctx, req));
    if (res.Status != 200) return Error("GET " + std::string(path) + ": status " + std::to_string(res.Status));
    return std::move(res.Body);
  }
  quorvane::Result<selfupdate::SignedManifest> check(const base::Context& ctx) {
    QV_ASSIGN_OR_RETURN(std::string raw, get(ctx, "release.json"));
    QV_ASSIGN_OR_RETURN(std::string sig, get(ctx, "release.json.casig"));
    return VerifySigned(raw, sig);
  }

  const std::string base_;
  EVP_PKEY& trust_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::optional<selfupdate::SignedManifest> held_;
  std::optional<Error> failed_;
  base::Time failedAt_;
};

class AgentReleaseFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("nginx") || !peers::HaveProgram("openssl")) GTEST_SKIP() << "nginx and openssl are needed";
    const std::string d = certs_.Path().string();
    ASSERT_TRUE(peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", d + "/key.pem", "-out",
                                d + "/cert.pem"}));
    auto nginx = peers::Nginx::Start({.CertFile = d + "/cert.pem", .KeyFile = d + "/key.pem", .ServeFiles = true});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
    ASSERT_TRUE(key_);
    Start();
  }

  // A fresh server and update source over the same data folder, as after a restart.
  void Start() {
    t_.reset();
    updates_ = std::make_unique<FeedUpdates>("http://127.0.0.1:" + std::to_string(nginx_->HTTPPort()), *key_, clock_);
    t_ = std::make_unique<testing::TestServer>(testing::TestServerOptions{.Adjust = [&](ServerOptions& o) {
      o.DataDir = data_.Path().string();
      o.updates = updates_.get();
      o.version = std::string(kVersion);
    }});
    store::Agent a{.Hostname = "host.example.test"};
    ASSERT_TRUE(t_->agents().Create(ctx_, a));
    ASSERT_TRUE(t_->agents().Heartbeat(ctx_, a.ID, store::HeartbeatInfo{.Platform = "linux-amd64"}));
    agent_ = a.ID;
  }

  // Publishes a release of version with a random program for linux-amd64.
  std::string Publish(std::string_view version, std::size_t program_size = 4096) {
    program_ = base::RandomBytes(program_size).value();
    EXPECT_TRUE(nginx_->WriteWebFile("agents/linux-amd64", program_));
    nlohmann::ordered_json m{{"version", version},
                             {"binaries",
                              {{"linux/amd64/quorvane-agent", {{"url", "agents/linux-amd64"}, {"sha256", Hex256(program_)}}}}}};
    std::string raw = m.dump(2);
    EXPECT_TRUE(nginx_->WriteWebFile("release.json", raw));
    EXPECT_TRUE(nginx_->WriteWebFile("release.json.casig", Sign(*key_, raw)));
    return raw;
  }

  httpd::TestResult Call(void (*h)(Server&, httpd::Request&, httpd::Response&)) {
    httpd::TestExchange ex({.Target = "/x"});
    ex.Req().SetPathValue("id", agent_);
    ex.Serve([&](httpd::Request& r, httpd::Response& w) { h(t_->server(), r, w); });
    EXPECT_TRUE(ex.Wait(60s));
    return {.Status = ex.Status(), .Header = ex.Header(), .Body = ex.Body()};
  }

  base::Context ctx_ = base::Context::Background();
  base::TempDir certs_ = base::TempDir::Make("feed-certs").value();
  base::TempDir data_ = base::TempDir::Make("feed-data").value();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T12:00:00Z").value()};
  PKey key_ = NewEd25519();
  std::unique_ptr<peers::Nginx> nginx_;
  std::unique_ptr<FeedUpdates> updates_;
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
  EXPECT_EQ(base::DecodeBase64(doc["signature"].get<std::string>()).value(), Sign(*key_, raw));

  auto program = Call(kAgentProgram);
  ASSERT_EQ(program.Status, 200) << program.Body;
  EXPECT_EQ(program.Body, program_);
  EXPECT_EQ(program.Header.Get("X-Quorvane-SHA256"), Hex256(program_));
  const fs::path cached = data_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent";
  EXPECT_EQ(base::ReadFile(cached).value(), program_);
  EXPECT_EQ(cachedVersion(cached), kVersion);

  // The feed stops; after a restart the kept release and the cached program serve.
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
}

TEST_F(AgentReleaseFeedTest, BadFeedsFailClearlyAndFailuresAreRememberedForTenMinutes) {
  // A wrong signature.
  const std::string raw = Publish(kVersion);
  ASSERT_TRUE(nginx_->WriteWebFile("release.json.casig", Sign(*key_, raw + " ")));
  auto got = Call(kAgentRelease);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("the signature does not hold"), std::string::npos) << got.Body;

  // Mended at the feed, yet the failure stands for ten minutes.
  ASSERT_TRUE(nginx_->WriteWebFile("release.json.casig", Sign(*key_, raw)));
  clock_.Advance(9min + 59s);
  EXPECT_EQ(Call(kAgentRelease).Status, 404);
  clock_.Advance(1s);
  EXPECT_EQ(Call(kAgentRelease).Status, 200);

  // A truncated manifest (signed as it is served) does not decode; nothing
  // kept stands in for it.
  fs::remove_all(data_.Path() / "agent-bin");
  Start();
  const std::string cut = raw.substr(0, raw.size() / 2);
  ASSERT_TRUE(nginx_->WriteWebFile("release.json", cut));
  ASSERT_TRUE(nginx_->WriteWebFile("release.json.casig", Sign(*key_, cut)));
  got = Call(kAgentRelease);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("decode manifest"), std::string::npos) << got.Body;
}

TEST_F(AgentReleaseFeedTest, AProgramThatIsNotTheSignedOneIsNeverHandedOut) {
  Publish(kVersion);
  // The feed serves other bytes than the manifest lists.
  ASSERT_TRUE(nginx_->WriteWebFile("agents/linux-amd64", "tampered"));
  auto got = Call(kAgentProgram);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("checksum mismatch"), std::string::npos) << got.Body;
  EXPECT_FALSE(fs::exists(data_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent"));

  // A 300 MB program (sparse at the feed) is cut off at the download limit.
  const fs::path big = nginx_->WebRoot() / "agents" / "linux-amd64";
  ASSERT_EQ(::truncate(big.c_str(), 300 * 1000 * 1000), 0);
  got = Call(kAgentProgram);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("download binary"), std::string::npos) << got.Body;
  EXPECT_FALSE(fs::exists(data_.Path() / "agent-bin" / "linux-amd64" / "quorvane-agent"));
}

}  // namespace
}  // namespace quorvane::web
