#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc/svc.h"
#include "svc/win_system_sim.h"

namespace quorvane::svc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() { sim_.AddService({.Name = "quorvane-server"}, ServiceState::Running); }
  SimWinSystem sim_;
};

TEST_F(RecoveryTest, EnsureRecoverySetsThreeRestarts) {
  ASSERT_TRUE(ServerSpec().EnsureRecovery(sim_));
  auto actions = sim_.FailureActionsOf("quorvane-server");
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->ResetPeriod, std::chrono::seconds(86400));
  EXPECT_EQ(actions->RebootMessage, "");
  EXPECT_EQ(actions->Command, "");
  std::vector<std::pair<FailureActionType, long>> got;
  for (const auto& a : actions->Actions) got.emplace_back(a.Type, static_cast<long>(a.Delay.count()));
  EXPECT_THAT(got, ElementsAre(std::pair{FailureActionType::Restart, 10'000L},
                               std::pair{FailureActionType::Restart, 30'000L},
                               std::pair{FailureActionType::Restart, 60'000L}));
  EXPECT_EQ(sim_.OpenHandles(), 0);
}

TEST_F(RecoveryTest, EnsureRecoveryFailuresComeBackUnchanged) {
  const struct {
    std::string_view name;
    std::string_view service;
    std::optional<SimSCMOp> fail;
    std::string want;
  } kCases[] = {
      {.name = "not installed", .service = "quorvane-agent",
       .want = "The specified service does not exist as an installed service."},
      {.name = "no manager", .service = "quorvane-server", .fail = SimSCMOp::Connect, .want = "injected"},
      {.name = "setting refused", .service = "quorvane-server", .fail = SimSCMOp::SetFailureActions,
       .want = "injected"},
      {.name = "close fails", .service = "quorvane-server", .fail = SimSCMOp::Close, .want = "injected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimWinSystem sim;
    sim.AddService({.Name = "quorvane-server"});
    if (c.fail) sim.Fail(*c.fail, Error("injected"));
    Spec spec{.Name = std::string(c.service)};
    auto r = spec.EnsureRecovery(sim);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

TEST_F(RecoveryTest, RestartDetachedStartsServiceRestartAndReturns) {
  sim_.SetExecutable("C:\\Program Files\\Quorvane\\quorvane-server.exe");
  ASSERT_TRUE(RestartDetached(sim_));
  EXPECT_THAT(sim_.DetachedLaunches(),
              ElementsAre("\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service restart"));
  // Nothing waits for the restart: the service is still up when it returns.
  EXPECT_EQ(sim_.StateOf("quorvane-server"), ServiceState::Running);
}

TEST_F(RecoveryTest, RestartDetachedFailures) {
  for (SimSCMOp op : {SimSCMOp::Executable, SimSCMOp::StartDetached}) {
    SimWinSystem sim;
    sim.Fail(op, Error("The system cannot find the file specified."));
    auto r = RestartDetached(sim);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "The system cannot find the file specified.");
    EXPECT_THAT(sim.DetachedLaunches(), IsEmpty());
  }
}

#ifndef _WIN32
// On Windows these act on the real service manager (and would start a restart).
TEST(RecoveryOnLinuxTest, WindowsOperationsAreNotOffered) {
  EXPECT_TRUE(EnsureRecovery().error().Is(ErrNotWindows));
  EXPECT_TRUE(RestartDetached().error().Is(ErrNotWindows));
}
#endif

}  // namespace
}  // namespace quorvane::svc
