#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent_testing.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "ossl/ossl.h"
#include "selfupdate/manifest.h"
#include "updatesig/updatesig_testing.h"
#include "version/version.h"

namespace quorvane::agentcmd {
namespace {

namespace sigtest = updatesig::testing;
using testing::Answer;
using testing::ScriptedServer;

constexpr std::string_view kOldProgram = "#!/bin/sh\necho 'quorvane-agent v1.0.0.5+abcdef0 (old)'\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho 'quorvane-agent v1.0.1.9+abcdef0 (new)'\nexit 0\n";

std::string Digest(std::string_view bytes) { return ossl::Hex(ossl::SHA256(bytes), ossl::HexCase::Lower); }
std::string ReadProgram(const std::filesystem::path& p) { return testing::ReadOr(p, 512u << 20); }
std::string AgentKey() { return selfupdate::BinaryKey(version::OS(), version::Arch(), "quorvane-agent"); }

// What the scripted server hands out for one update.
struct Offer {
  std::string Version = "v1.0.1";
  // Manifest key to digest; unset: the agent's key with the program's digest.
  std::optional<std::map<std::string, std::string>> Binaries;
  std::string Program = std::string(kNewProgram);
  // Served in place of Program when set.
  std::optional<std::string> Served;
  std::optional<std::string> Header;
  std::string CRLNumber = "1";
  // The raw manifest, when not made from the fields above.
  std::optional<std::string> Manifest;
  // The release answer, when not a signed one.
  std::optional<Answer> Release;
  std::optional<Answer> ProgramAnswer;
};

// The test release hierarchy, made once.
const sigtest::Hierarchy& Signers() {
  static const sigtest::Hierarchy h;
  return h;
}

// An enrolled agent in service mode whose running program is a file of the
// test's folder, on a fake clock at the signers' time.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = runningProgram;
    std::filesystem::create_directories(dir_.Path() / "bin");
    ASSERT_TRUE(base::WriteFileAtomic(Program(), kOldProgram, base::FileMode::Executable));
    runningProgram = [p = Program()]() -> Result<std::filesystem::path> { return p; };
    a_ = testing::EnrolledAgent(server_, dir_.Path(), clock_, log_, "a1");
    ASSERT_TRUE(base::MkdirOwnerOnly(a_->dataDir()));
    a_->version = "v1.0.0.5+abcdef0";
    a_->updateTrust = updatesig::NewTrust({Signers().Root.DER()}).value();
    a_->restart = [this]() -> Result<void> {
      restarts_++;
      return Ok();
    };
  }
  void TearDown() override {
    server_.Release();
    runningProgram = saved_;
  }
  std::filesystem::path Program() const { return dir_.Path() / "bin" / "quorvane-agent"; }
  std::filesystem::path NewProgram() const { return Program().string() + ".new"; }

  void Serve(const Offer& o) {
    std::string raw;
    if (o.Manifest) {
      raw = *o.Manifest;
    } else {
      nlohmann::json bins = nlohmann::json::object();
      if (o.Binaries) {
        for (const auto& [k, sha] : *o.Binaries) bins[k] = {{"url", "quorvane-agent"}, {"sha256", sha}};
      } else {
        bins[AgentKey()] = {{"url", "quorvane-agent"}, {"sha256", Digest(o.Program)}};
      }
      raw = nlohmann::json{{"version", o.Version}, {"binaries", bins}}.dump();
    }
    const auto& h = Signers();
    std::string bundle = sigtest::Bundle(h.Signer.DER(), h.Root.CRL({.Number = o.CRLNumber}),
                                         h.Signer.Sign(updatesig::SignedMessage(updatesig::kManifestName, raw)));
    server_.Script("/api/v1/agents/a1/release",
                   o.Release.value_or(Answer{200, nlohmann::json{{"manifest", base::EncodeBase64(raw)},
                                                                 {"signature", base::EncodeBase64(bundle)}}
                                                      .dump()}));
    std::string served = o.Served.value_or(o.Program);
    Answer program{200, served, {{"Content-Type", "application/octet-stream"}}};
    program.Headers.emplace_back("X-Quorvane-SHA256", o.Header.value_or(Digest(served)));
    server_.Script("/api/v1/agents/a1/program", o.ProgramAnswer.value_or(program));
  }

  base::TempDir dir_ = base::TempDir::Make("agent-update").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{sigtest::kTestNow};
  ScriptedServer server_;
  std::unique_ptr<agent> a_;
  std::function<Result<std::filesystem::path>()> saved_;
  int restarts_ = 0;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(UpdateTest, InstallsAVerifiedNewerProgramAndRestarts) {
  Offer o{.CRLNumber = "3"};
  o.Binaries = std::map<std::string, std::string>{{AgentKey(), base::ToUpperASCII(Digest(o.Program))}};
  Serve(o);
  a_->updateNow(ctx_);
  const std::string log = testing::Joined(*log_);
  EXPECT_EQ(ReadProgram(Program()), kNewProgram) << log;
  EXPECT_FALSE(std::filesystem::exists(NewProgram()));
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(ReadProgram(a_->updateFloorPath()), "3\n") << "the floor rises to the accepted list";
  struct stat st{};
  ASSERT_EQ(::stat(Program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(log.find("signed agent program verified"), std::string::npos);
  EXPECT_NE(log.find("new program in place; restarting"), std::string::npos);
  bool asked_platform = false;
  for (const auto& s : server_.Requests()) {
    if (s.Path == "/api/v1/agents/a1/program") {
      asked_platform = s.RawQuery == "platform=" + version::Platform();
      EXPECT_EQ(s.Authorization, "Bearer sec");
    }
  }
  EXPECT_TRUE(asked_platform);
}

TEST_F(UpdateTest, NothingOfARefusedReleaseIsRunOrKept) {
  const std::string key = AgentKey();
  const std::string good = Digest(kNewProgram);
  const std::string big(kMaxProgramBytes + 1, '#');
  const std::string flood = "#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\0' x\n";
  const auto wrong_types = nlohmann::json{{"version", 5}, {"binaries", {{key, {{"sha256", good}}}}}}.dump();
  const struct {
    std::string name;
    Offer offer;
    std::string floor;
    std::string want;
  } kCases[] = {
      {"equal version", {.Version = "v1.0.0.5+abcdef0"}, "",
       "the server's release v1.0.0.5+abcdef0 is not newer than this agent (v1.0.0.5+abcdef0); not installed"},
      {"older version", {.Version = "v0.9.9"}, "",
       "the server's release v0.9.9 is not newer than this agent (v1.0.0.5+abcdef0); not installed"},
      {"version not numeric", {.Version = "latest"}, "",
       "the server's release latest is not newer than this agent (v1.0.0.5+abcdef0); not installed"},
      {"no agent for this platform", {.Binaries = std::map<std::string, std::string>{{"windows/amd64/quorvane-agent", good}}}, "",
       "release v1.0.1 lists no agent for " + key + "; not installed"},
      {"key climbing out", {.Binaries = std::map<std::string, std::string>{{"linux/../" + key, good}}}, "",
       "release v1.0.1 lists no agent for " + key + "; not installed"},
      {"empty digest", {.Binaries = std::map<std::string, std::string>{{key, ""}}}, "",
       "release v1.0.1 lists no agent for " + key + "; not installed"},
      {"digest of 63 characters", {.Binaries = std::map<std::string, std::string>{{key, good.substr(0, 63)}}}, "",
       "the program the server handed out (sha256 " + good + ") is not the one signed for " + key +
           " in release v1.0.1 (sha256 " + good.substr(0, 63) + "); nothing of it was run"},
      {"another program served", {.Served = "#!/bin/sh\necho quorvane-agent evil\n"}, "", "is not the one signed for"},
      {"header contradicts the body", {.Header = Digest("other bytes")}, "",
       "digest mismatch: server says \"" + Digest("other bytes") + "\", got " + good},
      {"200 MiB and one byte", {.Program = big}, "", "program larger than allowed"},
      {"another name", {.Program = "#!/bin/sh\necho 'other-tool 1.0'\n"}, "",
       "the new program is not the agent: other-tool 1.0"},
      {"does not start", {.Program = "#!/bin/sh\necho broken >&2\nexit 3\n"}, "",
       "the new program does not start: exit status 3: broken"},
      {"four MiB on -version", {.Program = flood}, "", "the new program is not the agent: xxxx"},
      {"revocation list below the floor", {}, "5\n",
       "the release the server handed out is not signed by dorvik: release manifest signature is invalid: "
       "revocation list is older than one seen before"},
      {"not base64", {.Release = Answer{200, R"({"manifest":"***","signature":"***"})"}}, "",
       "fetch the signed release: decode the server's answer: manifest is not base64"},
      {"manifest of wrong JSON types", {.Manifest = wrong_types}, "",
       "the release the server handed out is not signed by dorvik: decode manifest: "},
      {"program refused", {.ProgramAnswer = Answer{404, R"({"error":"no signed agent program: gone"})"}}, "",
       R"(server returned 404: {"error":"no signed agent program: gone"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Serve(c.offer);
    std::error_code ec;
    std::filesystem::remove(a_->updateFloorPath(), ec);
    if (!c.floor.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(a_->updateFloorPath(), c.floor, base::FileMode::Public));
    }
    auto r = a_->update(ctx_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_LT(r.error().Message().size(), 8192u);
    EXPECT_EQ(ReadProgram(Program()), kOldProgram);
    EXPECT_FALSE(std::filesystem::exists(NewProgram()));
  }
  // A bundle that signs other bytes than the manifest.
  Serve({});
  const auto& h = Signers();
  std::string bundle = h.Sign(updatesig::kManifestName, "{}");
  server_.Script("/api/v1/agents/a1/release",
                 {200, nlohmann::json{{"manifest", base::EncodeBase64(R"({"version":"v9"})")},
                                      {"signature", base::EncodeBase64(bundle)}}
                           .dump()});
  std::error_code ec;
  std::filesystem::remove(a_->updateFloorPath(), ec);
  a_->updateNow(ctx_);
  EXPECT_NE(testing::Joined(*log_).find("update failed; the agent keeps running in its current version"),
            std::string::npos);
  EXPECT_NE(testing::Joined(*log_).find("signature does not verify"), std::string::npos);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(ReadProgram(Program()), kOldProgram);
}

TEST_F(UpdateTest, ExactlyTheLimitIsAccepted) {
  std::string program(kNewProgram);
  program.resize(kMaxProgramBytes, '#');
  Serve({.Program = program});
  auto r = a_->update(ctx_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::filesystem::file_size(Program()), kMaxProgramBytes);
}

TEST_F(UpdateTest, ServerWithoutSignedReleaseIsAWarning) {
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    server_.Script("/api/v1/agents/a1/release", {status, R"({"error":"no signed release: the update feed is not configured"})"});
    auto r = a_->signedRelease(ctx_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errNoSignedRelease));
    EXPECT_TRUE(r.error().Message().starts_with("the server offers no signed release of the agent: server returned "))
        << r.error().Message();
  }
  a_->updateNow(ctx_);
  const std::string log = testing::Joined(*log_);
  EXPECT_NE(log.find("not updating: the server has no signed release of the agent to hand out"), std::string::npos);
  EXPECT_NE(log.find("level=WARN"), std::string::npos) << log;
  EXPECT_EQ(log.find("update failed"), std::string::npos);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdateTest, OutsideAServiceNothingIsFetched) {
  a_->restart = nullptr;
  a_->updateNow(ctx_);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_NE(testing::Joined(*log_).find("the server asked for an update, but the agent does not run as a service; ignored"),
            std::string::npos);
}

TEST_F(UpdateTest, StalledDownloadEndsWithTheStop) {
  Serve({});
  server_.Hold("/api/v1/agents/a1/program");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<Result<void>> result;
  std::thread t([&, c = ctx] { result.emplace(a_->update(c)); });
  ASSERT_TRUE(server_.WaitHeld(1));
  cancel();
  t.join();
  server_.Release();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(ReadProgram(Program()), kOldProgram);
  EXPECT_FALSE(std::filesystem::exists(NewProgram()));
}

TEST_F(UpdateTest, CleanupRemovesTheUpdateFiles) {
  const std::filesystem::path dir = Program().parent_path();
  const std::filesystem::path left[] = {Program().string() + ".new", Program().string() + ".old",
                                        dir / ".quorvane-update-0123456789abcdef",
                                        dir / ".quorvane-state-fedcba9876543210"};
  for (const auto& p : left) ASSERT_TRUE(base::WriteFileAtomic(p, "x", base::FileMode::OwnerOnly));
  cleanupUpdate();
  for (const auto& p : left) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(ReadProgram(Program()), kOldProgram);
}

}  // namespace
}  // namespace quorvane::agentcmd
