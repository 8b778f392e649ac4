#include "store/db.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/wait_testing.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using testing::TestDB;

// Whether the thread is asleep in the kernel, from its entry in /proc.
bool ThreadAsleep(pid_t tid) {
  auto stat = base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) return false;
  // The state follows the command name in parentheses, which may hold anything.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'S';
}

// The CPU time a thread has used.
std::chrono::nanoseconds ThreadCPUTime(pthread_t thread) {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OpenTest, AcceptsTheDriverNamesConfigurationAccepts) {
  auto dir = base::TempDir::Make().value();
  const struct {
    std::string_view name, driver;
    bool ok;
  } kCases[] = {
      {.name = "empty", .driver = "", .ok = true},
      {.name = "sqlite", .driver = "sqlite", .ok = true},
      {.name = "capitals", .driver = "SQLite", .ok = true},
      {.name = "postgres", .driver = "postgres", .ok = false},
      {.name = "sqlite3", .driver = "sqlite3", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto db = DB::Open(c.driver, (dir.Path() / (std::string(c.name) + ".db")).string());
    EXPECT_EQ(db.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(db.error().Message(), "unsupported database driver \"" + std::string(c.driver) + "\"");
    }
  }
}

TEST(OpenTest, AppliesTheConnectionSettings) {
  TestDB t(TestDB::Schema::Empty);
  EXPECT_EQ(t.Scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(t.Scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(t.Scalar("PRAGMA busy_timeout"), "5000");
}

TEST(OpenTest, RefusesBadFilesAndChangesNothing) {
  auto dir = base::TempDir::Make().value();
  auto garbage = dir.Path() / "garbage.db";
  base::WriteFileAtomic(garbage, std::string(4096, 'x'), base::FileMode::OwnerOnly).value();

  auto foreign = dir.Path() / "foreign.db";
  {
    auto db = DB::Open("sqlite", foreign.string()).value();
    ASSERT_TRUE(db.Exec(base::Context::Background(), "PRAGMA journal_mode = DELETE").has_value());
    ASSERT_TRUE(db.Exec(base::Context::Background(), "CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL)").has_value());
    ASSERT_TRUE(db.Close().has_value());
  }

  const struct {
    std::string_view name;
    std::filesystem::path path;
    std::string want;
  } kCases[] = {
      {.name = "not a database", .path = garbage, .want = "ping database: file is not a database"},
      {.name = "another program's database", .path = foreign,
       .want = "open database: not a Quorvane database: it has tables but no schema_migrations table"},
      {.name = "a folder", .path = dir.Path(), .want = "open database: unable to open database file"},
      {.name = "a missing folder", .path = dir.Path() / "missing" / "q.db", .want = "open database: unable to open database file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string before = std::filesystem::is_regular_file(c.path) ? ReadAll(c.path) : "";
    auto db = DB::Open("sqlite", c.path.string());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Message(), c.want);
    if (!before.empty()) {
      EXPECT_EQ(ReadAll(c.path), before);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(foreign.string() + "-wal"));
}

TEST(DBTest, ConstraintErrorsCarryTheSentinel) {
  TestDB t;
  auto got = t.db().Exec(t.ctx(), "INSERT INTO deployment_tasks (id, certificate_id, type) VALUES ('t', 'nope', 'file')");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrConstraint));
  EXPECT_EQ(got.error().Message(), "FOREIGN KEY constraint failed");
}

TEST(DBTest, TransactionsCommitOrRollBack) {
  TestDB t;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('kept', '1')").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('dropped', '1')").has_value());
    // Destroyed without a commit.
  }
  EXPECT_EQ(t.Column("SELECT key FROM app_settings"), std::vector<std::string>{"kept"});
}

TEST(DBTest, WritesCountsTheHoldsThatChangedRows) {
  TestDB t;
  const std::uint64_t start = t.db().Writes();
  struct Step {
    const char* name;
    std::function<void()> run;
    std::uint64_t more;
  };
  const std::vector<Step> kSteps = {
      {"a read", [&] { ASSERT_TRUE(t.db().Exec(t.ctx(), "SELECT COUNT(*) FROM app_settings").has_value()); }, 0},
      {"an insert", [&] { ASSERT_TRUE(t.db().Exec(t.ctx(), "INSERT INTO app_settings (key, value) VALUES ('a', '1')").has_value()); }, 1},
      {"an update of no row", [&] { ASSERT_TRUE(t.db().Exec(t.ctx(), "UPDATE app_settings SET value = '2' WHERE key = 'none'").has_value()); }, 0},
      {"a transaction of two writes, once",
       [&] {
         auto tx = t.db().Begin(t.ctx()).value();
         ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('b', '1')").has_value());
         ASSERT_TRUE(tx.Exec("DELETE FROM app_settings WHERE key = 'a'").has_value());
         ASSERT_TRUE(tx.Commit().has_value());
       },
       1},
      {"a rolled-back write, to be safe",
       [&] {
         auto tx = t.db().Begin(t.ctx()).value();
         ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('c', '1')").has_value());
       },
       1},
  };
  std::uint64_t want = start;
  for (const Step& step : kSteps) {
    step.run();
    want += step.more;
    EXPECT_EQ(t.db().Writes(), want) << step.name;
  }
}

TEST(DBTest, HolderExcludesOthersUntilReleased) {
  TestDB t;
  std::atomic<bool> second_ran{false};
  std::atomic<pid_t> other_tid{0};
  std::thread other;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    other = std::thread([&] {
      other_tid = ::gettid();
      auto done = t.db().Exec(t.ctx(), "INSERT INTO app_settings (key, value) VALUES ('second', '1')");
      EXPECT_TRUE(done.has_value());
      second_ran = true;
    });
    // Nothing else puts that thread to sleep: it is waiting for the connection.
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return other_tid.load() != 0 && ThreadAsleep(other_tid.load()); }, "the other thread waits for the connection"));
    EXPECT_FALSE(second_ran.load());
    ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('first', '1')").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  other.join();
  EXPECT_EQ(t.Column("SELECT key FROM app_settings ORDER BY rowid"), (std::vector<std::string>{"first", "second"}));
}

TEST(DBTest, WaitingForTheConnectionEndsWithTheContext) {
  TestDB t;
  auto held = t.db().Acquire(t.ctx()).value();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto got = t.db().Acquire(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded));
}

TEST(DBTest, EndingContextInterruptsARunningStatement) {
  TestDB t;
  const struct {
    std::string_view name;
    bool running;
  } kCases[] = {
      {.name = "ends while it runs", .running = true},
      {.name = "ended before it starts", .running = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto conn = t.db().Acquire(ctx).value();
    auto st = conn.Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n")
                  .value();
    std::atomic<bool> stepping{false};
    const pthread_t stepper = ::pthread_self();
    std::thread canceller([&, running = c.running] {
      if (running) {
        // The endless statement is what this thread spends its time on once
        // it steps: when its CPU time grows, the statement is running.
        EXPECT_TRUE(base::testing::Eventually([&] { return stepping.load(); }, "the statement is stepped"));
        auto at_start = ThreadCPUTime(stepper);
        EXPECT_TRUE(base::testing::Eventually([&] { return ThreadCPUTime(stepper) - at_start >= std::chrono::milliseconds(20); },
                                              "the statement runs"));
      }
      cancel();
    });
    if (!c.running) canceller.join();
    stepping = true;
    auto got = st.Step();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  }
  // The connection serves the next holder normally.
  EXPECT_EQ(t.Scalar("SELECT 1"), "1");
}

TEST(DBTest, CanceledTransactionLeavesNothingOpen) {
  TestDB t;
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto tx = t.db().Begin(ctx).value();
    ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('half', '1')").has_value());
    cancel();
    EXPECT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('more', '1')").error().Is(base::ErrCanceled));
  }
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM app_settings"), "0");
  // The next holder works outside any transaction: its write persists.
  ASSERT_TRUE(t.db().Exec(t.ctx(), "INSERT INTO app_settings (key, value) VALUES ('next', '1')").has_value());
  t.Reopen();
  EXPECT_EQ(t.Column("SELECT key FROM app_settings"), std::vector<std::string>{"next"});
}

TEST(DBTest, ClosedDatabaseRefusesWork) {
  TestDB t;
  ASSERT_TRUE(t.db().Close().has_value());
  auto got = t.db().Acquire(t.ctx());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "database is closed");
}

}  // namespace
}  // namespace quorvane::store
