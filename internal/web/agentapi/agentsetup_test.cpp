// Agent programs and the signed release relay over an update source that
// the test scripts: release and development builds, the kept manifest,
// local, cached and fetched programs, the platform choice, the size cap and
// the one shared copy of each verified program.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/file.h"
#include "httpd/exchange_testing.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

// The agent API's handlers as their route rows call them, without the guards.
const testing::AgentHandler kAgentRelease = testing::AgentRouteHandler("GET /api/v1/agents/{id}/release");
const testing::AgentHandler kAgentProgram = testing::AgentRouteHandler("GET /api/v1/agents/{id}/program");

namespace fs = std::filesystem;
using testing::TestServer;
using testing::TestServerOptions;

constexpr std::string_view kVersion = "v1.2.3.45+abcdef1";

std::string Hex256(std::string_view data) { return ossl::Hex(ossl::SHA256(data), ossl::HexCase::Lower); }

// A release as the feed would sign it: the manifest's JSON, and a bundle
// that this source accepts only for exactly those bytes.
selfupdate::SignedManifest ReleaseOfHashes(std::string_view version, const std::map<std::string, std::string>& hashes,
                                           bool upper_case = false) {
  selfupdate::SignedManifest m;
  m.Manifest.Version = std::string(version);
  nlohmann::ordered_json bins = nlohmann::ordered_json::object();
  for (const auto& [key, hash] : hashes) {
    std::string sha = hash;
    if (upper_case) std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
    m.Manifest.Binaries[key] = {.URL = key, .SHA256 = sha};
    bins[key] = {{"url", key}, {"sha256", sha}};
  }
  m.Raw = nlohmann::ordered_json{{"version", version}, {"binaries", bins}}.dump();
  m.Bundle = "signed:" + Hex256(m.Raw);
  return m;
}
selfupdate::SignedManifest Release(std::string_view version, const std::map<std::string, std::string>& programs,
                                   bool upper_case = false) {
  std::map<std::string, std::string> hashes;
  for (const auto& [key, bytes] : programs) hashes[key] = Hex256(bytes);
  return ReleaseOfHashes(version, hashes, upper_case);
}

// The SHA-256 of size zero bytes, without holding them.
std::string ZerosSHA256(std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const std::string chunk(1 << 20, '\0');
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    EVP_DigestUpdate(md.get(), chunk.data(), n);
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return ossl::Hex(std::string_view(reinterpret_cast<const char*>(digest), len), ossl::HexCase::Lower);
}

// The update manager's operations, scripted.
class ScriptedUpdates final : public selfupdate::Updates {
 public:
  selfupdate::UpdateStatus Status() const override { return {.Mode = "auto", .Enabled = true}; }
  quorvane::Result<selfupdate::SignedManifest> Signed(const base::Context&) override {
    std::lock_guard l(mu_);
    if (!signed_) return Error("check the update feed: connection refused");
    return *signed_;
  }
  quorvane::Result<selfupdate::SignedManifest> VerifySigned(std::string_view raw, std::string_view bundle) override {
    if (bundle != "signed:" + Hex256(raw)) return Error("signature does not verify");
    auto doc = nlohmann::json::parse(raw, nullptr, false);
    if (!doc.is_object()) return Error("decode manifest");
    selfupdate::SignedManifest m{.Raw = std::string(raw), .Bundle = std::string(bundle)};
    m.Manifest.Version = doc.value("version", "");
    for (const auto& [key, b] : doc["binaries"].items()) {
      m.Manifest.Binaries[key] = {.URL = b.value("url", ""), .SHA256 = b.value("sha256", "")};
    }
    return m;
  }
  quorvane::Result<std::string> FetchFrom(const base::Context&, std::string_view os, std::string_view arch,
                                          std::string_view name, const selfupdate::Manifest& manifest) override {
    std::lock_guard l(mu_);
    ++fetches_;
    const std::string key = selfupdate::BinaryKey(os, arch, name);
    auto it = feed_.find(key);
    if (it == feed_.end()) return Error("download binary: 404 Not Found");
    const auto& listed = manifest.Binaries.find(key);
    std::string want = listed == manifest.Binaries.end() ? "" : listed->second.SHA256;
    std::transform(want.begin(), want.end(), want.begin(), ::tolower);
    if (Hex256(it->second) != want) {
      return Error("checksum mismatch");
    }
    return it->second;
  }
  quorvane::Result<selfupdate::FetchedProgram> FetchProgram(const base::Context&, std::string_view os,
                                                            std::string_view arch, std::string_view name) override {
    std::lock_guard l(mu_);
    ++fetches_;
    auto it = feed_.find(selfupdate::BinaryKey(os, arch, name));
    if (it == feed_.end() || current_.empty()) return Error("check the update feed: connection refused");
    return selfupdate::FetchedProgram{.Bytes = it->second, .Version = current_};
  }

  void SetSigned(std::optional<selfupdate::SignedManifest> m) {
    std::lock_guard l(mu_);
    signed_ = std::move(m);
  }
  void SetFeed(std::map<std::string, std::string> programs, std::string current = "") {
    std::lock_guard l(mu_);
    feed_ = std::move(programs);
    current_ = std::move(current);
  }
  int Fetches() {
    std::lock_guard l(mu_);
    return fetches_;
  }

 private:
  std::mutex mu_;
  std::optional<selfupdate::SignedManifest> signed_;
  std::map<std::string, std::string> feed_;
  std::string current_;
  int fetches_ = 0;
};

class AgentProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(std::string(kVersion)); }

  void Start(std::string version) {
    t_.reset();
    t_ = std::make_unique<TestServer>(TestServerOptions{.Version = version, .Adjust = [&](ServerOptions& o) {
                                                          o.DataDir = dir_.Path().string();
                                                          o.updates = &updates_;
                                                          o.logger = logger_;
                                                        }});
  }

  std::string AddAgent(std::string platform) {
    store::Agent a{.Hostname = "host.example.test"};
    EXPECT_TRUE(t_->agents().Create(ctx_, a));
    if (!platform.empty()) {
      EXPECT_TRUE(t_->agents().Heartbeat(ctx_, a.ID, store::HeartbeatInfo{.Platform = std::move(platform)}));
    }
    return a.ID;
  }

  httpd::TestResult Call(void (*h)(Server&, httpd::Request&, httpd::Response&), const std::string& agent,
                         std::string query = "") {
    httpd::TestExchange ex({.Target = "/x" + (query.empty() ? "" : "?" + query)});
    ex.Req().SetPathValue("id", agent);
    ex.Serve([&](httpd::Request& r, httpd::Response& w) { h(t_->server(), r, w); });
    EXPECT_TRUE(ex.Wait(std::chrono::seconds(60)));
    return {.Status = ex.Status(), .Header = ex.Header(), .Body = ex.Body()};
  }

  fs::path Cached(std::string_view key, std::string_view file = "quorvane-agent") {
    return dir_.Path() / "agent-bin" / std::string(key) / std::string(file);
  }
  void Put(const fs::path& path, std::string_view bytes) {
    ASSERT_TRUE(base::MkdirOwnerOnly(path.parent_path()));
    ASSERT_TRUE(base::WriteFileAtomic(path, bytes, base::FileMode::OwnerOnly));
  }
  bool Logged(std::string_view part) const {
    for (const auto& line : lines_->Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  static std::string ErrorBody(std::string_view text) {
    return nlohmann::ordered_json{{"error", text}}.dump() + "\n";
  }

  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_ = base::TempDir::Make("agent-programs-test").value();
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(1000);
  std::shared_ptr<logging::Logger> logger_ =
      std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, lines_);
  ScriptedUpdates updates_;
  std::unique_ptr<TestServer> t_;
};

TEST_F(AgentProgramsTest, PlatformTableAndReleaseBuilds) {
  ASSERT_EQ(agentPlatforms.size(), 7u);
  EXPECT_EQ(agentPlatforms[0].Key, "windows-amd64");
  EXPECT_EQ(agentPlatforms[6].Label, "Linux x86 (32-bit)");
  EXPECT_EQ(programFileName(*findPlatform("windows-386")), "quorvane-agent.exe");
  EXPECT_EQ(programFileName(*findPlatform("linux-arm")), "quorvane-agent");
  EXPECT_EQ(findPlatform("linux-AMD64"), nullptr);
  const struct {
    std::string_view name, version;
    bool want;
  } kCases[] = {
      {.name = "release", .version = "v1.2.3.4+abc", .want = true},
      {.name = "empty", .version = "", .want = false},
      {.name = "dev anywhere", .version = "v1.2.3.4+devbuild", .want = false},
      {.name = "dirty", .version = "v1.2.3.4+abc-dirty", .want = false},
      {.name = "dirty inside", .version = "v1.2.3.4+abc-dirty1", .want = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(releaseVersion(c.version), c.want);
  }
}

TEST_F(AgentProgramsTest, DevelopmentBuildHandsOutNothingSigned) {
  Start("v1.2.3.45+dev");
  updates_.SetSigned(Release("v1.2.3.45+dev", {{"linux/amd64/quorvane-agent", "prog"}}));
  auto agent = AddAgent("linux-amd64");
  auto release = Call(kAgentRelease, agent);
  EXPECT_EQ(release.Status, 404);
  EXPECT_EQ(release.Body, ErrorBody("no signed release: a development build is in no signed release"));
  auto program = Call(kAgentProgram, agent);
  EXPECT_EQ(program.Status, 404);
  EXPECT_EQ(program.Body, ErrorBody("no signed agent program: a development build is in no signed release"));

  // The setup lookup takes the local program without asking the feed ...
  Put(Cached("linux-amd64"), "local build");
  EXPECT_EQ(*testing::SetupProgram(t_->server(), *findPlatform("linux-amd64")).value(), "local build");
  EXPECT_EQ(updates_.Fetches(), 0);
  // ... and without one fetches the feed's current program, whatever its version.
  updates_.SetFeed({{"linux/arm64/quorvane-agent", "feed build"}}, "v9.0.0.1+fff");
  auto fetched = testing::SetupProgram(t_->server(), *findPlatform("linux-arm64"));
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(**fetched, "feed build");
  EXPECT_EQ(cachedVersion(Cached("linux-arm64")), "v9.0.0.1+fff");
}

TEST_F(AgentProgramsTest, ReleaseRelaysTheExactBytesAndKeepsThem) {
  auto signed_release = Release(kVersion, {{"linux/amd64/quorvane-agent", "prog"}});
  updates_.SetSigned(signed_release);
  auto agent = AddAgent("linux-amd64");
  auto got = Call(kAgentRelease, agent);
  ASSERT_EQ(got.Status, 200) << got.Body;
  auto doc = nlohmann::json::parse(got.Body);
  EXPECT_EQ(base::DecodeBase64(doc["manifest"].get<std::string>()).value(), signed_release.Raw);
  EXPECT_EQ(base::DecodeBase64(doc["signature"].get<std::string>()).value(), signed_release.Bundle);
  const fs::path kept = dir_.Path() / "agent-bin" / "release.json";
  EXPECT_EQ(base::ReadFile(kept).value(), signed_release.Raw);
  EXPECT_EQ(base::ReadFile(kept.string() + ".casig").value(), signed_release.Bundle);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kept.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The feed goes away: the kept copy answers while it verifies.
  updates_.SetSigned(std::nullopt);
  got = Call(kAgentRelease, agent);
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(base::DecodeBase64(nlohmann::json::parse(got.Body)["manifest"].get<std::string>()).value(),
            signed_release.Raw);

  // One byte changed: refused, and said so in the log.
  std::string altered = signed_release.Raw;
  altered[altered.size() / 2] ^= 1;
  ASSERT_TRUE(base::WriteFileAtomic(kept, altered, base::FileMode::OwnerOnly));
  got = Call(kAgentRelease, agent);
  EXPECT_EQ(got.Status, 404);
  EXPECT_EQ(got.Body, ErrorBody("no signed release: no signed manifest of release v1.2.3.45+abcdef1 is at hand "
                                "(check the update feed: connection refused)"));
  EXPECT_TRUE(Logged("the manifest kept from an earlier check does not verify"));

  // A kept manifest of another version is ignored silently.
  auto older = Release("v1.2.3.44+0000000", {});
  ASSERT_TRUE(base::WriteFileAtomic(kept, older.Raw, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(kept.string() + ".casig", older.Bundle, base::FileMode::OwnerOnly));
  got = Call(kAgentRelease, agent);
  EXPECT_EQ(got.Status, 404);
  EXPECT_NE(got.Body.find("release v1.2.3.45+abcdef1 is at hand (check the update feed"), std::string::npos);

  // A feed offering another version is not relayed either.
  updates_.SetSigned(Release("v1.2.4.0+1111111", {}));
  got = Call(kAgentRelease, agent);
  EXPECT_EQ(got.Body, ErrorBody("no signed release: no signed manifest of release v1.2.3.45+abcdef1 is at hand "
                                "(the update feed offers v1.2.4.0+1111111, the server runs v1.2.3.45+abcdef1)"));
}

TEST_F(AgentProgramsTest, ProgramIsTheSignedFileForTheChosenPlatform) {
  const std::string amd = "amd64 program", arm = "arm64 program";
  updates_.SetSigned(Release(kVersion, {{"linux/amd64/quorvane-agent", amd}, {"linux/arm64/quorvane-agent", arm}},
                             /*upper_case=*/true));
  Put(Cached("linux-amd64"), amd);
  Put(Cached("linux-arm64"), arm);
  auto agent = AddAgent("linux-amd64");

  const struct {
    std::string_view name;
    std::string query;
    std::string want;
  } kCases[] = {
      {.name = "recorded platform", .query = "", .want = amd},
      {.name = "query names another row", .query = "platform=linux-arm64", .want = arm},
      {.name = "query names no row", .query = "platform=plan9-mips", .want = amd},
      {.name = "empty query value", .query = "platform=", .want = amd},
      {.name = "garbage", .query = "platform=%00%ff../..", .want = amd},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Call(kAgentProgram, agent, c.query);
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(got.Body, c.want);
    EXPECT_EQ(got.Header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got.Header.Get("X-Quorvane-SHA256"), Hex256(c.want));
    EXPECT_EQ(got.Header.Get("Content-Length"), std::to_string(c.want.size()));
  }
  EXPECT_EQ(updates_.Fetches(), 0);
  EXPECT_TRUE(Logged("agent update: program handed out"));

  auto unknown = Call(kAgentProgram, AddAgent(""));
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(unknown.Body, ErrorBody("unknown platform "));
  auto nobody = Call(kAgentProgram, "no-such-agent");
  EXPECT_EQ(nobody.Status, 404);
  EXPECT_EQ(nobody.Body, ErrorBody("unknown agent"));

  // No program for a listed platform in the release.
  auto windows = Call(kAgentProgram, agent, "platform=windows-arm64");
  EXPECT_EQ(windows.Status, 404);
  EXPECT_EQ(windows.Body,
            ErrorBody("no signed agent program: release v1.2.3.45+abcdef1 lists no agent for Windows ARM64"));
}

TEST_F(AgentProgramsTest, AnUnsignedLocalFileIsReplacedFromTheFeed) {
  const std::string signed_bytes = "the signed program";
  updates_.SetSigned(Release(kVersion, {{"linux/amd64/quorvane-agent", signed_bytes}}));
  Put(Cached("linux-amd64"), "a program built by hand");
  auto agent = AddAgent("linux-amd64");

  // Not in the feed: refused, never the unsigned file.
  auto refused = Call(kAgentProgram, agent);
  EXPECT_EQ(refused.Status, 404);
  EXPECT_EQ(refused.Body,
            ErrorBody("no signed agent program: the agent for Linux x64 as signed in release v1.2.3.45+abcdef1 is not "
                      "on this server and could not be loaded from the update feed (download binary: 404 Not Found)"));
  EXPECT_TRUE(Logged("the local file is not the one signed in this release"));

  updates_.SetFeed({{"linux/amd64/quorvane-agent", signed_bytes}});
  auto got = Call(kAgentProgram, agent);
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Body, signed_bytes);
  EXPECT_EQ(base::ReadFile(Cached("linux-amd64")).value(), signed_bytes);
  EXPECT_EQ(cachedVersion(Cached("linux-amd64")), kVersion);
  EXPECT_TRUE(Logged("not_signed_in_this_release=" + Cached("linux-amd64").string()));
  // From now on the cached file is the signed one.
  const int fetched = updates_.Fetches();
  EXPECT_EQ(Call(kAgentProgram, agent).Body, signed_bytes);
  EXPECT_EQ(updates_.Fetches(), fetched);
}

TEST_F(AgentProgramsTest, OneSharedCopyUntilTheFileChanges) {
  const std::string bytes(100000, 'p');
  updates_.SetSigned(Release(kVersion, {{"linux/amd64/quorvane-agent", bytes}}));
  Put(Cached("linux-amd64"), bytes);
  const agentPlatform& p = *findPlatform("linux-amd64");
  auto a = testing::SignedProgram(t_->server(), p);
  auto b = testing::SignedProgram(t_->server(), p);
  ASSERT_FALSE(a.Err);
  ASSERT_FALSE(b.Err);
  EXPECT_EQ(a.Bytes.get(), b.Bytes.get());
  EXPECT_EQ(testing::HeldPrograms(t_->server()), 1u);

  // Replaced by another file (a new inode), though with the same bytes: read again.
  Put(Cached("linux-amd64"), bytes);
  auto c = testing::SignedProgram(t_->server(), p);
  ASSERT_FALSE(c.Err);
  EXPECT_NE(c.Bytes.get(), a.Bytes.get());
  EXPECT_EQ(*c.Bytes, bytes);
  // Changed in place to other bytes: no longer the signed file.
  {
    std::ofstream out(Cached("linux-amd64"), std::ios::binary | std::ios::trunc);
    out << std::string(100000, 'q');
  }
  auto d = testing::SignedProgram(t_->server(), p);
  EXPECT_TRUE(d.Err);
}

TEST_F(AgentProgramsTest, SetupLookupOnAReleaseBuildNeverFallsBackToUnsigned) {
  updates_.SetSigned(Release(kVersion, {{"linux/amd64/quorvane-agent", "signed"}}));
  Put(Cached("linux-amd64"), "older local");
  auto got = testing::SetupProgram(t_->server(), *findPlatform("linux-amd64"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("no signed agent program for Linux x64: the agent for Linux x64", 0), 0u)
      << got.error().Message();

  // Without any signed release at hand (none kept either), the cached
  // program of the server's version is taken.
  updates_.SetSigned(std::nullopt);
  fs::remove(dir_.Path() / "agent-bin" / "release.json");
  Put(fs::path(Cached("linux-amd64").string() + ".version"), std::string(kVersion) + "\n");
  EXPECT_EQ(*testing::SetupProgram(t_->server(), *findPlatform("linux-amd64")).value(), "older local");
  auto none = testing::SetupProgram(t_->server(), *findPlatform("linux-386"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no agent program for Linux x86 (32-bit): put quorvane-agent into " +
                (dir_.Path() / "agent-bin" / "linux-386").string() +
                " (the release archive holds it); update feed: check the update feed: connection refused");
}

TEST_F(AgentProgramsTest, SizeCapIsTwoHundredMebibytes) {
  const fs::path path = Cached("linux-amd64");
  for (std::uint64_t size : {kMaxAgentProgram, kMaxAgentProgram + 1}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(base::MkdirOwnerOnly(path.parent_path()));
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
    }
    // Sparse: no disk space is used for the zeros.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    updates_.SetSigned(ReleaseOfHashes(kVersion, {{"linux/amd64/quorvane-agent", ZerosSHA256(size)}}));
    auto agent = AddAgent("linux-amd64");
    auto got = Call(kAgentProgram, agent);
    if (size == kMaxAgentProgram) {
      EXPECT_EQ(got.Status, 200);
      EXPECT_EQ(got.Body.size(), size);
      EXPECT_EQ(got.Header.Get("Content-Length"), "209715200");
    } else {
      EXPECT_EQ(got.Status, 500);
      EXPECT_EQ(got.Body, ErrorBody("agent program too large"));
    }
  }
}

}  // namespace
}  // namespace quorvane::web
