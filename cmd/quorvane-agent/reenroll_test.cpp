#include "agent_testing.h"
#include "base/timefmt.h"

namespace quorvane::agentcmd {
namespace {

using testing::Answer;
using testing::ScriptedServer;

using testing::ReadOr;

constexpr std::string_view kUnknown = R"({"error":"unknown agent"})";

TEST(UnknownToServerTest, TheDeletedAgentsAnswers) {
  const struct {
    std::string name;
    std::optional<std::string> text;
    bool want;
  } kCases[] = {
      {"no error", std::nullopt, false},
      {"unknown agent", R"(server returned 404: {"error":"unknown agent"})", true},
      {"secret not found", R"(server returned 401: {"error":"agent authentication required"})", true},
      {"other 404", R"(server returned 404: {"error":"not found"})", false},
      {"other 401", R"(server returned 401: {"error":"invalid agent client certificate"})", false},
      {"unknown agent with another status", R"(server returned 500: {"error":"unknown agent"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err;
    if (c.text) err.emplace(*c.text);
    EXPECT_EQ(unknownToServer(err ? &*err : nullptr), c.want);
  }
}

// An agent enrolled as agent-1 with the scripted server, which enrols
// later requests as agent-2.
class ReenrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Make("enrol-token-value");
    ASSERT_TRUE(a_->ensureEnrolled(ctx_)) << testing::Joined(*log_);
    ASSERT_EQ(a_->agentID(), "agent-1");
    server_.EnrollAs("agent-2");
    server_.Script("/api/v1/agents/agent-2/heartbeat", {200, R"({"status":"ok"})"});
    trust_ = ReadOr(Data() / kTrustFile);
    ASSERT_NE(trust_, "<missing>");
  }
  std::unique_ptr<agent> Make(std::string token) {
    config::Agent cfg;
    cfg.ServerURL = server_.URL();
    cfg.EnrollToken = std::move(token);
    cfg.DataDir = Data().string();
    return testing::MakeAgent(cfg, clock_, log_);
  }
  std::filesystem::path Data() const { return dir_.Path() / "data"; }
  void Marker() { ASSERT_TRUE(base::WriteFileAtomic(Data() / kReenrollMarker, "", base::FileMode::OwnerOnly)); }
  std::size_t Count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& s : server_.Requests()) n += s.Path == path ? 1 : 0;
    return n;
  }
  std::size_t CountLog(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  base::TempDir dir_ = base::TempDir::Make("agent-reenroll").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  ScriptedServer server_;
  std::unique_ptr<agent> a_;
  std::string trust_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ReenrollTest, WithTheMarkerEnrolsOnceUnderANewID) {
  const struct {
    std::string name;
    Answer answer;
  } kCases[] = {
      {"unknown agent", {404, std::string(kUnknown)}},
      {"secret not found", {401, R"({"error":"agent authentication required"})"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Data() / kIDFile);
    a_ = Make("enrol-token-value");
    server_.EnrollAs("agent-1");
    ASSERT_TRUE(a_->ensureEnrolled(ctx_));
    ASSERT_EQ(a_->agentID(), "agent-1");
    server_.EnrollAs("agent-2");
    server_.Clear();
    server_.Script("/api/v1/agents/agent-1/heartbeat", c.answer);
    Marker();
    a_->tick(ctx_);
    EXPECT_EQ(a_->agentID(), "agent-2");
    EXPECT_EQ(ReadOr(Data() / kIDFile), "agent-2");
    EXPECT_EQ(ReadOr(Data() / kSecretFile), "s3cr3t-value");
    EXPECT_EQ(ReadOr(Data() / kTrustFile), trust_) << "server-trust stays";
    EXPECT_EQ(ReadOr(Data() / kCAFile), testing::Material::Get().CA.CertPEM());
    EXPECT_NE(testing::Joined(*log_).find("agent enrolled again"), std::string::npos);
    // The next heartbeat, under the new ID, ends the marker's window.
    a_->tick(ctx_);
    EXPECT_FALSE(std::filesystem::exists(Data() / kReenrollMarker));
    EXPECT_EQ(Count("/api/v1/agents/enroll"), 1u);
    EXPECT_EQ(Count("/api/v1/agents/agent-2/heartbeat"), 1u);
  }
}

TEST_F(ReenrollTest, WithoutTheMarkerOnlyWarnsOnEveryTick) {
  server_.Script("/api/v1/agents/agent-1/heartbeat", {404, std::string(kUnknown)});
  server_.Clear();
  a_->tick(ctx_);
  a_->tick(ctx_);
  EXPECT_EQ(CountLog("the server does not know this agent (removed under Agents?); reinstall it to enroll again"), 2u);
  EXPECT_EQ(Count("/api/v1/agents/enroll"), 0u);
  EXPECT_EQ(a_->agentID(), "agent-1");
  EXPECT_EQ(ReadOr(Data() / kIDFile), "agent-1");
}

TEST_F(ReenrollTest, WithoutEnrolmentTokenNothingIsTried) {
  auto tokenless = Make("");
  ASSERT_TRUE(tokenless->ensureEnrolled(ctx_));
  server_.Script("/api/v1/agents/agent-1/heartbeat", {404, std::string(kUnknown)});
  Marker();
  server_.Clear();
  tokenless->tick(ctx_);
  EXPECT_EQ(Count("/api/v1/agents/enroll"), 0u);
  EXPECT_EQ(CountLog("the server does not know this agent"), 0u);
  EXPECT_EQ(CountLog("heartbeat failed"), 1u);
  EXPECT_EQ(ReadOr(Data() / kIDFile), "agent-1");
}

TEST_F(ReenrollTest, AFailedAttemptIsRetriedByALaterTick) {
  server_.Script("/api/v1/agents/agent-1/heartbeat", {404, std::string(kUnknown)});
  server_.Queue("/api/v1/agents/enroll", {{401, R"({"error":"invalid or missing enrollment token"})"}});
  Marker();
  server_.Clear();
  a_->tick(ctx_);
  EXPECT_EQ(CountLog("enrolling again failed"), 1u);
  EXPECT_EQ(a_->agentID(), "");
  EXPECT_FALSE(std::filesystem::exists(Data() / kIDFile));
  EXPECT_TRUE(std::filesystem::exists(Data() / kCAFile));
  // The server takes the token again: the next tick enrols without a heartbeat first.
  a_->tick(ctx_);
  EXPECT_EQ(a_->agentID(), "agent-2");
  a_->tick(ctx_);
  EXPECT_EQ(Count("/api/v1/agents/enroll"), 2u);
  EXPECT_EQ(Count("/api/v1/agents//heartbeat"), 0u);
  EXPECT_EQ(Count("/api/v1/agents/agent-2/heartbeat"), 1u);
  EXPECT_FALSE(std::filesystem::exists(Data() / kReenrollMarker));
}

}  // namespace
}  // namespace quorvane::agentcmd
