// A server killed in the middle of a renewal: the test re-runs its own
// program as the "server", which stops dead at a chosen statement of the
// renewal, kills it there, and starts again on the same database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/wait_testing.h"
#include "issuance_testing.h"
#include "scheduler/renew_testing.h"

namespace quorvane::renewtest {
namespace {

constexpr const char* kDBVar = "QV_RENEW_CHILD_DB";
constexpr const char* kMarkerVar = "QV_RENEW_CHILD_MARKER";
constexpr const char* kStopAtVar = "QV_RENEW_CHILD_STOP_AT";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The "server" of the restart test: runs the scheduler until it prepares
// the statement it was told to stop at, says so, and hangs there.
TEST(RenewRestartChild, RunUntilStopped) {
  if (Env(kDBVar).empty()) GTEST_SKIP() << "only run by RenewRestartTest";
  auto db = store::DB::Open("sqlite", Env(kDBVar));
  ASSERT_TRUE(db) << db.error().Message();
  const std::string stop_at = Env(kStopAtVar), marker = Env(kMarkerVar);
  db->TraceForTest([&](std::string_view sql) {
    if (!sql.starts_with(stop_at)) return;
    (void)base::WriteFileAtomic(marker, std::string(sql), base::FileMode::OwnerOnly);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  Issuance iss(*db, base::RealClock::Get());
  iss.RunOrWake();
  std::this_thread::sleep_for(std::chrono::minutes(5));  // killed long before
  ADD_FAILURE() << "the statement to stop at never came";
}

class RenewRestartTest : public ::testing::Test {
 protected:
  // Runs the child until it reaches the statement, then kills it (SIGKILL).
  void KillAt(std::string_view stop_at) {
    std::filesystem::path marker = dir_.Path() / "stopped";
    std::filesystem::remove(marker);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::optional<Result<base::CommandResult>> ran;
    std::atomic<bool> ended{false};
    std::thread child([&, cctx = ctx] {
      ran = base::RunCommand(
          cctx, {.Args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                          "--gtest_filter=RenewRestartChild.RunUntilStopped"},
                 .Env = std::map<std::string, std::string>{{"PATH", Env("PATH")},
                                                           {kDBVar, db_.Path().string()},
                                                           {kMarkerVar, marker.string()},
                                                           {kStopAtVar, std::string(stop_at)}},
                 .Timeout = std::chrono::minutes(3)});
      ended = true;
    });
    EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(marker) || ended.load(); },
                                          std::chrono::minutes(3),
                                          "the child reaches " + std::string(stop_at) + " or ends"));
    cancel();
    child.join();
    ASSERT_TRUE(std::filesystem::exists(marker)) << (ran && *ran ? (*ran)->Output : "the child did not run");
    ASSERT_TRUE(ran && !*ran) << "the child ended on its own";
  }

  base::TempDir dir_ = base::TempDir::Make("renew-restart").value();
  store::testing::TestDB db_;
};

TEST_F(RenewRestartTest, KilledRenewalLeavesTheRowDueAndTheNextStartRenewsIt) {
  const struct {
    std::string_view name;
    std::string_view stop_at;
    bool material_stored;
  } kCases[] = {
      {.name = "between issuing and storing", .stop_at = "UPDATE certificates SET certificate_pem", .material_stored = false},
      {.name = "between storing and recording", .stop_at = "UPDATE certificates SET status = ?, not_after",
       .material_stored = true},
  };
  const base::Context ctx = base::Context::Background();
  Issuance setup(db_.db(), base::RealClock::Get());
  auto cas = scheduler::testing::StoredIssuingCA(ctx, setup.CAs(), setup.Cipher(), base::RealClock::Get()).value();
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    store::Certificate c{.CommonName = "restart.internal.test", .Source = "internal", .LocalCAID = cas.Issuing.ID,
                         .ValidityDays = 30, .Purpose = "tls-server"};
    ASSERT_TRUE(setup.Certs().Create(ctx, c).has_value());

    KillAt(k.stop_at);

    store::Certificate row = setup.Certs().Get(ctx, c.ID).value();
    EXPECT_EQ(row.Status, "pending");
    EXPECT_EQ(row.RetryCount, 0);
    EXPECT_TRUE(base::IsZero(row.NotAfter));
    EXPECT_TRUE(base::IsZero(row.NextAttemptAt));
    EXPECT_TRUE(setup.History().ListByCertificate(ctx, c.ID).value().empty());
    store::Material m = setup.Certs().GetMaterial(ctx, c.ID).value();
    EXPECT_EQ(!m.CertificatePEM.empty(), k.material_stored);

    // The next start renews it as if nothing had happened.
    Issuance next(db_.db(), base::RealClock::Get());
    next.RunOrWake();
    auto notice = next.WaitOutcome(c.ID);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Trigger, "issued");
    row = next.Settled(c.ID);
    EXPECT_EQ(row.Status, "active");
    store::Material renewed = next.Certs().GetMaterial(ctx, c.ID).value();
    EXPECT_FALSE(renewed.CertificatePEM.empty());
    EXPECT_NE(renewed.CertificatePEM, m.CertificatePEM);
    auto hist = next.History().ListByCertificate(ctx, c.ID).value();
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0].Event, "issued");
    next.Stop();
    ASSERT_TRUE(setup.Certs().Delete(ctx, c.ID).has_value());
  }
}

}  // namespace
}  // namespace quorvane::renewtest
