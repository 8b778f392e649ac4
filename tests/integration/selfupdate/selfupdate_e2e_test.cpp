// The feed-test server updates itself for real, in real time: the first
// feed check 60 s after the start, the restart through "service restart",
// the confirmation 120 s after the new version's start, and the automatic
// rollback of a new version that cannot start.

#include <gtest/gtest.h>

#include <chrono>

#include "base/file.h"
#include "base/wait_testing.h"
#include "e2e.h"
#include "version/version.h"

namespace quorvane::selfupdate::e2e {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

constexpr std::string_view kListening = "msg=\"http server listening\"";
// The first check comes 60 s after a start and the confirmation 120 s after
// it; what the server does around them takes a few seconds more under the
// sanitizers.
constexpr auto kPastFirstCheck = std::chrono::minutes(3);
constexpr auto kPastConfirmation = std::chrono::minutes(4);

void RunInside(std::string_view test) {
  if (NamespaceDir()) GTEST_SKIP() << "the outer run only";
  if (auto why = CannotRun(); !why.empty()) GTEST_SKIP() << why;
  auto dir = base::TempDir::Make("selfupdate-e2e");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(MakeTrust(dir->Path()));
  auto out = RunInNamespace(dir->Path(), {"--gtest_filter=SelfUpdateInside." + std::string(test)});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
}

TEST(SelfUpdateEndToEnd, InstallsTheNewReleaseRestartsAndConfirmsIt) { RunInside("InstallRestartConfirm"); }
TEST(SelfUpdateEndToEnd, ANewReleaseThatCannotStartIsRolledBackAndHeldBack) { RunInside("RollbackHeldBack"); }

class SelfUpdateInside : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = NamespaceDir();
    if (!dir) GTEST_SKIP() << "runs only inside the namespace of SelfUpdateEndToEnd";
    dir_ = *dir;
    auto programs = Programs::Make(dir_ / "programs");
    ASSERT_TRUE(programs) << programs.error().Message();
    programs_ = *programs;
    auto feed = Feed::Start(dir_);
    ASSERT_TRUE(feed) << feed.error().Message();
    feed_ = std::move(*feed);
  }

  fs::path dir_;
  Programs programs_;
  std::unique_ptr<Feed> feed_;
};

TEST_F(SelfUpdateInside, InstallRestartConfirm) {
  const std::string& v1 = programs_.V1;
  const std::string& v2 = programs_.V2;
  ASSERT_TRUE(feed_->Publish(programs_, v2));
  auto service = Service::Start(dir_ / "install", programs_, v1);
  ASSERT_TRUE(service) << service.error().Message();
  Service& s = **service;
  ASSERT_TRUE(Eventually([&] { return Count(s.Log(), kListening) == 1; }, 2min, "v1 listens")) << s.Log();
  EXPECT_EQ(s.Serving(), v1);

  ASSERT_TRUE(Eventually([&] { return Count(s.Log(), kListening) == 2; }, kPastFirstCheck,
                         "the installed version listens after the restart"))
      << s.Log();
  const std::string log = s.Log();
  EXPECT_NE(log.find("msg=\"self-update installed\" from=" + v1 + " to=" + v2 + " automatic=true restart=true"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"self-update: restarting the service\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"starting a freshly updated version\" from=" + v1 + " to=" + v2 + " attempt=1"),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(s.SystemctlLog(), "restart quorvane-server.service"), 1u) << s.SystemctlLog();
  EXPECT_EQ(s.Unit().Ended(), std::vector<int>{0}) << "v1 stopped for the restart";
  EXPECT_EQ(s.Serving(), v2);
  EXPECT_EQ(Service::VersionOf(s.Program()), v2);
  EXPECT_EQ(s.State()["pending"]["to"], v2) << s.State().dump();

  ASSERT_TRUE(Eventually([&] { return s.Log().find("self-update completed; the new version runs healthy") != std::string::npos; },
                         kPastConfirmation, "the update is confirmed"))
      << s.Log();
  EXPECT_FALSE(s.State().contains("pending")) << s.State().dump();
  EXPECT_EQ(base::ReadFile(s.Program().string() + ".bak", 1u << 30).value_or(""),
            base::ReadFile(programs_.File(v1), 1u << 30).value_or("-"))
      << "the backup is v1";
  EXPECT_EQ(s.UpdateAudit(),
            "system|quorvane-server|" + version::Display(v1) + " -> " + version::Display(v2) + " (automatic)\n");
  EXPECT_EQ(s.Unit().Starts(), 2);
}

TEST_F(SelfUpdateInside, RollbackHeldBack) {
  const std::string& v1 = programs_.V1;
  const std::string& v3 = programs_.V3;
  ASSERT_TRUE(feed_->Publish(programs_, v3));
  std::unique_ptr<HeldPort> held;
  int port = 0;
  // The second run, the new version's first start, finds its address taken.
  auto service = Service::Start(dir_ / "install", programs_, v1,
                                {.BeforeRun = [&](int n) {
                                   if (n == 2) held = std::make_unique<HeldPort>(port);
                                 },
                                 .AfterRun = [&](int n, int) {
                                   if (n == 2) held.reset();
                                 }});
  ASSERT_TRUE(service) << service.error().Message();
  Service& s = **service;
  port = s.Port();
  ASSERT_TRUE(Eventually([&] { return Count(s.Log(), kListening) == 1; }, 2min, "v1 listens")) << s.Log();

  ASSERT_TRUE(Eventually([&] { return Count(s.Log(), kListening) == 2; }, kPastFirstCheck,
                         "v1 listens again after the failed start"))
      << s.Log();
  std::string log = s.Log();
  EXPECT_NE(log.find("msg=\"self-update installed\" from=" + v1 + " to=" + v3 + " automatic=true restart=true"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"starting a freshly updated version\" from=" + v1 + " to=" + v3 + " attempt=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("previous version restored"), std::string::npos) << log;
  auto ended = s.Unit().Ended();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], 0) << "v1 stopped for the restart";
  EXPECT_EQ(ended[1], 1) << "v3 rolled back and failed";
  EXPECT_EQ(s.Serving(), v1);
  EXPECT_EQ(Service::VersionOf(s.Program()), v1);
  EXPECT_EQ(s.State()["skip"], v3) << s.State().dump();
  EXPECT_FALSE(s.State().contains("pending")) << s.State().dump();

  ASSERT_TRUE(Eventually([&] { return s.Log().find("msg=\"self-update: automatic install held back\"") != std::string::npos; },
                         kPastFirstCheck, "the restored version's first check"))
      << s.Log();
  log = s.Log();
  EXPECT_NE(log.find("msg=\"self-update: automatic install held back\" reason=rolled_back latest=" + v3),
            std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "msg=\"self-update installed\""), 1u) << log;
  EXPECT_EQ(Count(s.SystemctlLog(), "restart quorvane-server.service"), 1u) << s.SystemctlLog();
}

}  // namespace
}  // namespace quorvane::selfupdate::e2e
