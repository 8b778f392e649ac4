#include "store/db.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "base/handle_win.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using testing::TestDB;
using testing::WholeFileLock;

#ifdef _WIN32
// Wine's process list gives every thread the same state, waiting or not:
// the tests that wait until a thread sleeps on the connection cannot tell
// that moment there.
#define QV_NEEDS_THREAD_STATE() GTEST_SKIP() << "wine reports no thread's sleep state"
pid_t CurrentTid() { return 1; }
bool ThreadAsleep(pid_t) { return false; }
#else
#define QV_NEEDS_THREAD_STATE() static_cast<void>(0)
pid_t CurrentTid() { return ::gettid(); }

// Whether the thread is asleep in the kernel, from its entry in /proc.
bool ThreadAsleep(pid_t tid) {
  auto stat = base::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) return false;
  // The state follows the command name in parentheses, which may hold anything.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'S';
}
#endif

// The CPU time the thread that made it has used, for other threads to read.
#ifdef _WIN32
class ThreadClock {
 public:
  ThreadClock() {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), thread_.Out(),
                      THREAD_QUERY_LIMITED_INFORMATION, FALSE, 0);
  }
  std::chrono::nanoseconds Used() const {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetThreadTimes(thread_.Get(), &created, &exited, &kernel, &user)) return {};
    auto ticks = [](FILETIME f) { return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // in units of 100 ns
  }

 private:
  base::WinHandle thread_;
};
#else
class ThreadClock {
 public:
  ThreadClock() : thread_(::pthread_self()) {}
  std::chrono::nanoseconds Used() const {
    clockid_t clock{};
    timespec ts{};
    if (::pthread_getcpuclockid(thread_, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  pthread_t thread_;
};
#endif

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One thread per statement, each running it through DB::Exec once the
// connection is free.
class Writers {
 public:
  using Work = std::function<Result<std::int64_t>()>;
  Writers(DB& db, const std::vector<std::string>& statements) : Writers(ExecOf(db, statements)) {}
  // The same for work of any kind that waits for the connection first.
  explicit Writers(const std::vector<Work>& work) : tids_(work.size()), results_(work.size()) {
    for (std::size_t i = 0; i < work.size(); i++) {
      threads_.emplace_back([this, i, w = work[i]] {
        tids_[i] = CurrentTid();
        results_[i] = w();
      });
    }
  }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  ~Writers() { Join(); }

  // Nothing else puts these threads to sleep: asleep, they wait for the connection.
  ::testing::AssertionResult AllWaiting() {
    return base::testing::Eventually(
        [&] {
          for (const auto& tid : tids_) {
            if (tid.load() == 0 || !ThreadAsleep(tid.load())) return false;
          }
          return true;
        },
        "every writer waits for the connection");
  }

  // What each Exec returned, in the order of the statements.
  const std::vector<std::optional<Result<std::int64_t>>>& Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return results_;
  }

 private:
  static std::vector<Work> ExecOf(DB& db, const std::vector<std::string>& statements) {
    std::vector<Work> out;
    for (const auto& sql : statements) out.emplace_back([&db, sql] { return db.Exec(base::Context::Background(), sql); });
    return out;
  }
  std::vector<std::atomic<pid_t>> tids_;
  std::vector<std::optional<Result<std::int64_t>>> results_;
  std::vector<std::thread> threads_;
};

// The write-ahead log files still beside the database file.
std::vector<std::string> LogFilesLeft(const std::filesystem::path& db) {
  std::vector<std::string> left;
  for (std::string_view suffix : {"-wal", "-shm"}) {
    if (std::filesystem::exists(db.string() + std::string(suffix))) left.emplace_back(suffix);
  }
  return left;
}

std::string Insert(std::string_view key, std::string_view verb = "INSERT") {
  return std::string(verb) + " INTO app_settings (key, value) VALUES ('" + std::string(key) + "', '1')";
}

// The keys of app_settings joined by ",", as the next start reads them from
// the closed database file.
std::string KeysAfterClose(const std::filesystem::path& db_file) {
  auto db = DB::Open("sqlite", db_file.string()).value();
  auto conn = db.Acquire(base::Context::Background()).value();
  auto st = conn.Prepare("SELECT group_concat(key) FROM app_settings").value();
  if (!st.Step().value()) return "(no row)";
  return st.Text(0);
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

// The open meets the lock before the busy wait is set: it ends at once,
// names the file and leaves it as it was.
TEST(OpenTest, NamesTheFileAnotherProcessHoldsLocked) {
  auto dir = base::TempDir::Make().value();
  const std::filesystem::path file = dir.Path() / "held.db";
  {
    auto db = DB::Open("sqlite", base::UTF8Of(file)).value();
    ASSERT_TRUE(db.Migrate(base::Context::Background()).has_value());
    ASSERT_TRUE(db.Close().has_value());
  }
  const std::string before = ReadAll(file);
  WholeFileLock lock(file);
  ASSERT_TRUE(lock.Held());
  auto db = DB::Open("sqlite", base::UTF8Of(file));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Message(),
            "ping database: database is locked: another process holds " + base::Quote(base::UTF8Of(file)));
  EXPECT_TRUE(db.error().Is(ErrLocked));
  lock.Release();
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_TRUE(DB::Open("sqlite", base::UTF8Of(file)).has_value());
}

// Deeper than Windows' MAX_PATH and than the 1040 bytes SQLite's default
// Windows VFS takes: the database opens, migrates and closes there.
TEST(OpenTest, OpensAFileBeyondMaxPath) {
#ifndef _WIN32
  GTEST_SKIP() << "SQLite's unix VFS has no long-path form: it takes file names of up to 512 bytes";
#endif
  auto dir = base::TempDir::Make().value();
  std::filesystem::path deep = dir.Path();
  for (char c : std::string("abcde")) deep /= std::string(220, c);
  ASSERT_TRUE(base::MakeFolders(deep).has_value());
  const std::string dsn = base::UTF8Of(deep / "deep.db");
  ASSERT_GT(dsn.size(), 1040u);
  auto db = DB::Open("sqlite", dsn);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_TRUE(db->Migrate(base::Context::Background()).has_value());
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_TRUE(base::ReadFile(deep / "deep.db").has_value());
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

TEST(DBTest, AFailedSavepointUndoesOnlyItsOwnWrites) {
  TestDB t;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('before', '1')").has_value());
    auto failed = tx.Savepoint([&]() -> Result<void> {
      QV_RETURN_IF_ERROR(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('inner', '1')"));
      auto nested = tx.Savepoint([&]() -> Result<void> {
        QV_RETURN_IF_ERROR(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('nested', '1')"));
        return Ok();
      });
      if (!nested) return nested;
      // The second write breaks the table's key: everything since the
      // savepoint goes, the nested one's kept write included.
      QV_RETURN_IF_ERROR(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('before', '2')"));
      return Ok();
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Is(ErrConstraint));
    ASSERT_TRUE(tx.Savepoint([&]() -> Result<void> {
                    QV_RETURN_IF_ERROR(tx.Exec("INSERT INTO app_settings (key, value) VALUES ('after', '1')"));
                    return Ok();
                  }).has_value());
    auto refused = tx.Savepoint([&]() -> Result<void> {
      QV_RETURN_IF_ERROR(tx.Exec("UPDATE app_settings SET value = '3' WHERE key = 'before'"));
      return Error("refused after its write");
    });
    EXPECT_EQ(refused.error().Message(), "refused after its write");
    ASSERT_TRUE(tx.Commit().has_value());
  }
  EXPECT_EQ(t.Column("SELECT key || '=' || value FROM app_settings ORDER BY key"),
            (std::vector<std::string>{"after=1", "before=1"}));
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

TEST(DBTest, APreparedStatementUsedAgainStartsClean) {
  TestDB t;
  t.MustExec("INSERT INTO app_settings (key, value) VALUES ('a', 'old'), ('b', 'other')");
  constexpr std::string_view kRead = "SELECT value FROM app_settings WHERE key = ?";
  {
    // Left with a row pending: its read must end with it.
    auto conn = t.db().Acquire(t.ctx()).value();
    auto st = conn.Prepare(kRead).value();
    st.Bind("a");
    ASSERT_TRUE(st.Step().value());
  }
  ASSERT_TRUE(t.db().Exec(t.ctx(), "UPDATE app_settings SET value = 'new' WHERE key = 'a'").has_value());
  {
    auto conn = t.db().Acquire(t.ctx()).value();
    auto unbound = conn.Prepare(kRead).value();
    EXPECT_FALSE(unbound.Step().value()) << "the value bound by its last user is still bound";
    // Two at once of the same text are two statements.
    auto a = conn.Prepare(kRead).value();
    auto b = conn.Prepare(kRead).value();
    a.Bind("a");
    b.Bind("b");
    ASSERT_TRUE(a.Step().value());
    ASSERT_TRUE(b.Step().value());
    EXPECT_EQ(a.Text(0), "new") << "the read of its last user is still open";
    EXPECT_EQ(b.Text(0), "other");
  }
  ASSERT_TRUE(t.db().Close().has_value());
  EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
}

TEST(DBTest, AStatementFinalizedAfterItsHoldIsGivenBackByTheNextHolder) {
  constexpr std::string_view kRead = "SELECT value FROM app_settings WHERE key = ?";
  for (bool close_next : {false, true}) {
    SCOPED_TRACE(close_next ? "the close comes next" : "a holder comes next");
    TestDB t;
    t.MustExec("INSERT INTO app_settings (key, value) VALUES ('a', 'old')");
    std::optional<Stmt> left;
    {
      auto conn = t.db().Acquire(t.ctx()).value();
      left.emplace(conn.Prepare(kRead).value());
      left->Bind("a");
      ASSERT_TRUE(left->Step().value());
    }
    // Its hold is over: finalizing it now must not touch the engine.
    left.reset();
    if (!close_next) {
      ASSERT_TRUE(t.db().Exec(t.ctx(), "UPDATE app_settings SET value = 'new' WHERE key = 'a'").has_value());
      auto conn = t.db().Acquire(t.ctx()).value();
      auto unbound = conn.Prepare(kRead).value();
      EXPECT_FALSE(unbound.Step().value()) << "the value bound by its last user is still bound";
      unbound.Bind("a");
      ASSERT_TRUE(unbound.Step().value());
      EXPECT_EQ(unbound.Text(0), "new") << "the read of its last user is still open";
    }
    auto closed = t.db().Close();
    ASSERT_TRUE(closed.has_value()) << closed.error().Message();
    EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
  }
}

TEST(DBTest, HolderExcludesOthersUntilReleased) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  std::atomic<bool> second_ran{false};
  std::atomic<pid_t> other_tid{0};
  std::thread other;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    other = std::thread([&] {
      other_tid = CurrentTid();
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
    const ThreadClock stepper;
    std::thread canceller([&, running = c.running] {
      if (running) {
        // The endless statement is what this thread spends its time on once
        // it steps: when its CPU time grows, the statement is running.
        EXPECT_TRUE(base::testing::Eventually([&] { return stepping.load(); }, "the statement is stepped"));
        auto at_start = stepper.Used();
        EXPECT_TRUE(base::testing::Eventually([&] { return stepper.Used() - at_start >= std::chrono::milliseconds(20); },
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

TEST(GroupCommitTest, WaitingWritersShareTheCommitAndAFailureStaysTheirOwn) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("first")).has_value());
    Writers writers(t.db(), {Insert("a"), Insert("first"), Insert("b"), Insert("c")});
    ASSERT_TRUE(writers.AllWaiting());
    ASSERT_TRUE(tx.Commit().has_value());
    // The commit came back once the group it carried was on the disk, and
    // the writers waiting at that moment were in it.
    EXPECT_EQ(t.Column("SELECT key FROM app_settings ORDER BY key"), (std::vector<std::string>{"a", "b", "c", "first"}));
    const auto& results = writers.Join();
    for (std::size_t i : {0, 2, 3}) EXPECT_TRUE(results[i]->has_value()) << i;
    ASSERT_FALSE(results[1]->has_value());
    EXPECT_TRUE(results[1]->error().Is(ErrConstraint)) << results[1]->error().Message();
  }
  t.Reopen();
  EXPECT_EQ(t.Column("SELECT key FROM app_settings ORDER BY key"), (std::vector<std::string>{"a", "b", "c", "first"}));
}

TEST(GroupCommitTest, AGroupTheEngineRollsBackIsReportedToEveryMember) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("first")).has_value());
    // A conflict under OR ROLLBACK makes the engine end the whole transaction,
    // as a full disk or an I/O error does.
    Writers writers(t.db(), {Insert("first", "INSERT OR ROLLBACK")});
    ASSERT_TRUE(writers.AllWaiting());
    auto committed = tx.Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().Is(ErrConstraint)) << committed.error().Message();
    const auto& results = writers.Join();
    ASSERT_FALSE(results[0]->has_value());
  }
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM app_settings"), "0");
  // The next write starts a group of its own.
  ASSERT_TRUE(t.db().Exec(t.ctx(), Insert("next")).has_value());
  t.Reopen();
  EXPECT_EQ(t.Column("SELECT key FROM app_settings"), std::vector<std::string>{"next"});
}

TEST(GroupCommitTest, CloseWhileWritersWaitKeepsTheHoldersWorkAndClosesCleanly) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("held")).has_value());
    Writers writers(t.db(), {Insert("late1"), Insert("late2")});
    ASSERT_TRUE(writers.AllWaiting());
    std::optional<Result<void>> closed;
    std::thread closer([&] { closed = t.db().Close(); });
    // The waiting writers give up at once; the close waits for the holder.
    for (const auto& result : writers.Join()) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().Message(), "database is closed");
    }
    ASSERT_TRUE(tx.Commit().has_value());
    closer.join();
    ASSERT_TRUE(closed->has_value()) << closed->error().Message();
  }
  // A clean close leaves the database file alone, without its log.
  EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
  EXPECT_EQ(KeysAfterClose(t.Path()), "held");
}

// What the group steps of a test did: runs and outcomes by name, in order.
struct StepLog {
  std::mutex mu;
  std::vector<std::string> runs;
  std::vector<std::string> outcomes;

  // A step that writes a row named after it (and, with fail, then fails),
  // logging what it saw of the group's rows.
  GroupStep Step(std::string name, bool fail = false) {
    return GroupStep{.Run = [this, name, fail](Tx& tx) -> Result<void> {
                       QV_ASSIGN_OR_RETURN(Stmt st, tx.Prepare("SELECT COUNT(*) FROM app_settings"));
                       QV_ASSIGN_OR_RETURN(bool row, st.Step());
                       {
                         std::lock_guard lock(mu);
                         runs.push_back(name + " saw " + (row ? st.Text(0) : "nothing"));
                       }
                       QV_RETURN_IF_ERROR(tx.Exec(Insert("step-" + name)));
                       if (fail) return Error("step " + name + " failed");
                       return Ok();
                     },
                     .Done = [this, name](const Result<void>& outcome) {
                       std::lock_guard lock(mu);
                       outcomes.push_back(name + ": " + (outcome ? "ok" : outcome.error().Message()));
                     }};
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lock(mu);
    return outcomes;
  }
};

// A member that inserts key and leaves a step under step_key, once it holds
// the connection; its result tells whether its step's outcome was known
// before its Commit returned (1) or not (0).
Writers::Work MemberWithStep(DB& db, StepLog& log, std::string key, std::string step_key, std::string name,
                             bool fail = false) {
  return [&db, &log, key, step_key, name, fail]() -> Result<std::int64_t> {
    QV_ASSIGN_OR_RETURN(Tx tx, db.Begin(base::Context::Background()));
    QV_RETURN_IF_ERROR(tx.Exec(Insert(key)));
    tx.BeforeGroupCommit(step_key, log.Step(name, fail));
    QV_RETURN_IF_ERROR(tx.Commit());
    for (const auto& o : log.Outcomes()) {
      if (o.starts_with(name + ":")) return 1;
    }
    return 0;
  };
}

TEST(GroupStepTest, RunsOncePerKeyAfterTheMembersAndCommitsWithThem) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  StepLog log;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("first")).has_value());
    tx.BeforeGroupCommit("list", log.Step("list"));
    Writers members({MemberWithStep(t.db(), log, "a", "list", "list again"),
                     MemberWithStep(t.db(), log, "b", "other", "other")});
    ASSERT_TRUE(members.AllWaiting());
    ASSERT_TRUE(tx.Commit().has_value());
    // Both members joined the group: one run per key, in the order the keys
    // came, each after all three members' rows, and every Done under a key
    // told before any member's Commit returned.
    EXPECT_EQ(log.Runs(), (std::vector<std::string>{"list saw 3", "other saw 4"}));
    for (const auto& r : members.Join()) {
      ASSERT_TRUE(r->has_value()) << r->error().Message();
      EXPECT_EQ(**r, 1);
    }
    auto outcomes = log.Outcomes();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"list again: ok", "list: ok", "other: ok"}));
  }
  // The steps' rows came with the group's one commit.
  t.Reopen();
  EXPECT_EQ(t.Column("SELECT key FROM app_settings ORDER BY key"),
            (std::vector<std::string>{"a", "b", "first", "step-list", "step-other"}));
}

TEST(GroupStepTest, ALaterStageRunsAfterEveryStepOfAnEarlierOne) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  StepLog log;
  auto staged = [&](std::string name, int stage) {
    GroupStep st = log.Step(std::move(name));
    st.Stage = stage;
    return st;
  };
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("first")).has_value());
    // Left first, in a later stage: it sees the rows of the steps that the
    // members leave after it.
    tx.BeforeGroupCommit("list", staged("list", 1));
    tx.BeforeGroupCommit("mark first", staged("mark first", 0));
    Writers members({[&]() -> Result<std::int64_t> {
      QV_ASSIGN_OR_RETURN(Tx member, t.db().Begin(base::Context::Background()));
      QV_RETURN_IF_ERROR(member.Exec(Insert("a")));
      member.BeforeGroupCommit("list", staged("list again", 1));
      member.BeforeGroupCommit("mark a", staged("mark a", 0));
      QV_RETURN_IF_ERROR(member.Commit());
      return 0;
    }});
    ASSERT_TRUE(members.AllWaiting());
    ASSERT_TRUE(tx.Commit().has_value());
    for (const auto& r : members.Join()) ASSERT_TRUE(r->has_value()) << r->error().Message();
  }
  // The two members' rows, then each earlier-stage step's row in the order
  // left, then the list's step once.
  EXPECT_EQ(log.Runs(), (std::vector<std::string>{"mark first saw 2", "mark a saw 3", "list saw 4"}));
  auto outcomes = log.Outcomes();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"list again: ok", "list: ok", "mark a: ok", "mark first: ok"}));
}

TEST(GroupStepTest, AFailingStepUndoesOnlyItsOwnWrites) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  StepLog log;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("first")).has_value());
    tx.BeforeGroupCommit("bad", log.Step("bad", /*fail=*/true));
    Writers members({MemberWithStep(t.db(), log, "a", "good", "good"),
                     MemberWithStep(t.db(), log, "b", "bad", "bad again")});
    ASSERT_TRUE(members.AllWaiting());
    // The members' work stands: a step is no part of any member's outcome.
    ASSERT_TRUE(tx.Commit().has_value());
    for (const auto& r : members.Join()) ASSERT_TRUE(r->has_value()) << r->error().Message();
    auto outcomes = log.Outcomes();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"bad again: step bad failed", "bad: step bad failed", "good: ok"}));
  }
  t.Reopen();
  EXPECT_EQ(t.Column("SELECT key FROM app_settings ORDER BY key"),
            (std::vector<std::string>{"a", "b", "first", "step-good"}));
}

TEST(GroupStepTest, WorkThatDoesNotCommitLeavesNoStep) {
  const struct {
    std::string_view name;
    std::function<void(Tx& tx, StepLog& log)> end;
  } kCases[] = {
      {.name = "rolled back",
       .end =
           [](Tx& tx, StepLog& log) {
             tx.BeforeGroupCommit("k", log.Step("k"));
             ASSERT_TRUE(tx.Rollback().has_value());
           }},
      {.name = "destroyed uncommitted", .end = [](Tx& tx, StepLog& log) { tx.BeforeGroupCommit("k", log.Step("k")); }},
      {.name = "left in a savepoint that failed",
       .end =
           [](Tx& tx, StepLog& log) {
             auto failed = tx.Savepoint([&]() -> Result<void> {
               tx.BeforeGroupCommit("k", log.Step("k"));
               return Error("refused");
             });
             ASSERT_FALSE(failed.has_value());
             ASSERT_TRUE(tx.Commit().has_value());
           }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDB t;
    StepLog log;
    {
      auto tx = t.db().Begin(t.ctx()).value();
      ASSERT_TRUE(tx.Exec(Insert("mine")).has_value());
      c.end(tx, log);
    }
    ASSERT_TRUE(t.db().Exec(t.ctx(), Insert("next")).has_value());
    EXPECT_EQ(log.Runs(), std::vector<std::string>{});
    EXPECT_EQ(log.Outcomes(), std::vector<std::string>{});
  }
}

TEST(GroupStepTest, AGroupTheEngineRollsBackRunsNoStepAndTellsItsDone) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  StepLog log;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("first")).has_value());
    tx.BeforeGroupCommit("k", log.Step("k"));
    Writers writers(t.db(), {Insert("first", "INSERT OR ROLLBACK")});
    ASSERT_TRUE(writers.AllWaiting());
    ASSERT_FALSE(tx.Commit().has_value());
    writers.Join();
  }
  EXPECT_EQ(log.Runs(), std::vector<std::string>{});
  ASSERT_EQ(log.Outcomes().size(), 1u);
  EXPECT_TRUE(log.Outcomes()[0].starts_with("k: ")) << log.Outcomes()[0];
  EXPECT_NE(log.Outcomes()[0], "k: ok");
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM app_settings"), "0");
}

TEST(GroupStepTest, CloseRunsTheStepsOfTheOpenGroupBeforeItReturns) {
  TestDB t;
  StepLog log;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("held")).has_value());
    tx.BeforeGroupCommit("k", log.Step("k"));
    std::optional<Result<void>> closed;
    std::vector<std::string> seen_by_close;
    std::thread closer([&] {
      closed = t.db().Close();
      seen_by_close = log.Outcomes();
    });
    // A second holder waits behind this one until the close turns it away;
    // the close then waits for this holder, whose commit leaves the group
    // to it.
    ASSERT_FALSE(t.db().Exec(t.ctx(), "SELECT 1").has_value());
    ASSERT_TRUE(tx.Commit().has_value());
    closer.join();
    ASSERT_TRUE(closed->has_value()) << closed->error().Message();
    EXPECT_EQ(seen_by_close, std::vector<std::string>{"k: ok"});
  }
  EXPECT_EQ(KeysAfterClose(t.Path()), "held,step-k");
}

// A context that ends while its holder runs nothing still marks the
// connection interrupted; the close must not let that stop its checkpoint.
TEST(CloseTest, AHolderCanceledBetweenStatementsLeavesNoLog) {
  TestDB t;
  ASSERT_TRUE(t.db().Exec(t.ctx(), Insert("kept")).has_value());
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto conn = t.db().Acquire(ctx).value();
    ASSERT_TRUE(conn.Exec("SELECT 1").has_value());
    cancel();
  }
  auto closed = t.db().Close();
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
  // The write is in the database file itself.
  EXPECT_EQ(KeysAfterClose(t.Path()), "kept");
}

// A server out of descriptors (a thousand agents past the open-file limit)
// still closes its database whole when it stops.
TEST(CloseTest, OutOfDescriptorsLeavesNoLog) {
#ifdef _WIN32
  GTEST_SKIP() << "SQLite opens Win32 handles there, which have no per-process limit a test could reach";
#else
  TestDB t;
  ASSERT_TRUE(t.db().Exec(t.ctx(), Insert("kept")).has_value());
  std::vector<int> taken;
  while (true) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
    ASSERT_LT(taken.size(), 1u << 20) << "the open-file limit holds";
  }
  ASSERT_GT(taken.size(), 0u);
  auto closed = t.db().Close();
  for (int fd : taken) ::close(fd);
  ASSERT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
  EXPECT_EQ(KeysAfterClose(t.Path()), "kept");
#endif
}

// A transaction gives up the connection at its commit, before the caller's
// statements are destroyed: the close waits for them rather than failing
// with the connection still open.
TEST(CloseTest, WaitsForStatementsThatOutliveTheirTransaction) {
  QV_NEEDS_THREAD_STATE();
  TestDB t;
  std::optional<Stmt> left;
  {
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(Insert("kept")).has_value());
    left.emplace(tx.Prepare("SELECT key FROM app_settings").value());
    ASSERT_TRUE(left->Step().value());
    ASSERT_TRUE(tx.Commit().has_value());
  }
  std::atomic<pid_t> closer_tid{0};
  std::atomic<bool> returned{false};
  std::optional<Result<void>> closed;
  std::thread closer([&] {
    closer_tid = CurrentTid();
    closed = t.db().Close();
    returned = true;
  });
  // Nothing else puts the closing thread to sleep: it waits for the statement.
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return returned.load() || (closer_tid.load() != 0 && ThreadAsleep(closer_tid.load())); },
      "the close returns or waits"));
  EXPECT_FALSE(returned.load()) << "the close did not wait for the statement";
  left.reset();
  closer.join();
  ASSERT_TRUE(closed->has_value()) << closed->error().Message();
  EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
}

// As a server stops: writers, readers and cancellations at once, every
// thread joined, then the close. Each round must leave only the database.
TEST(CloseTest, StopUnderLoadLeavesOnlyTheDatabase) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 12;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    TestDB t;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<int> done_ops{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; w++) {
      threads.emplace_back([&, w, run = ctx] {
        for (int i = 0; !run.Done(); i++) {
          if (w % 3 == 0) {
            auto conn = t.db().Acquire(run);
            if (conn) (void)conn->Exec("SELECT COUNT(*) FROM app_settings");
          } else {
            (void)t.db().Exec(run, Insert("w" + std::to_string(w) + "-" + std::to_string(i)));
          }
          done_ops++;
        }
      });
    }
    // Stop while the threads are busy with the connection.
    ASSERT_TRUE(base::testing::Eventually([&] { return done_ops.load() >= 50 + round * 10; }, "the threads work"));
    cancel();
    for (auto& th : threads) th.join();
    auto closed = t.db().Close();
    ASSERT_TRUE(closed.has_value()) << closed.error().Message();
    EXPECT_EQ(LogFilesLeft(t.Path()), std::vector<std::string>{});
  }
}

// A process killed at any moment has stored everything it answered for: an
// answer comes only after the commit that carries it.
TEST(GroupCommitTest, AProcessKilledMidWayKeepsEverythingItAnswered) {
#if defined(_WIN32)
  GTEST_SKIP() << "the killed process is a forked child; db_kill_win_test.cpp is the Windows form";
#else
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a threaded process";
#endif
  TestDB t;
  const std::string path = t.Path().string();
  ASSERT_TRUE(t.db().Close().has_value());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto db = DB::Open("sqlite", path);
    if (!db) ::_exit(2);
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; w++) {
      threads.emplace_back([&, w] {
        for (int i = 0;; i++) {
          std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
          if (!db->Exec(base::Context::Background(), Insert(key))) ::_exit(3);
          std::string line = key + "\n";
          if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
        }
      });
    }
    for (auto& th : threads) th.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::FILE* answers = ::fdopen(fds[0], "r");
  ASSERT_NE(answers, nullptr);
  std::set<std::string> answered;
  char line[64];
  while (answered.size() < 400 && std::fgets(line, sizeof line, answers) != nullptr) {
    answered.emplace(std::string(line, std::strlen(line) - 1));
  }
  ASSERT_EQ(answered.size(), 400u) << "the child stopped answering";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  // Answers written before the kill count as well.
  while (std::fgets(line, sizeof line, answers) != nullptr) answered.emplace(std::string(line, std::strlen(line) - 1));
  std::fclose(answers);

  EXPECT_TRUE(testing::KeepsEveryAnsweredKey(path, answered));
#endif
}

}  // namespace
}  // namespace quorvane::store
