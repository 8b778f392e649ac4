#include "store/db.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "store/db_internal.h"

namespace quorvane::store {

namespace {

// SQLite's default Windows VFS refuses file names beyond MAX_PATH (its
// buffers hold no more); its long-path one takes them.
#ifdef _WIN32
constexpr const char* kFileVFS = "win32-longpath";
#else
constexpr const char* kFileVFS = nullptr;
#endif

// The name SQLite opens for dsn: a file name in the form the system's calls
// take at any length; URIs, ":memory:" and the empty name (a temporary
// database) as given.
std::string EngineFileName(std::string_view dsn) {
  if (dsn.empty() || dsn == ":memory:" || dsn.starts_with("file:")) return std::string(dsn);
  return base::UTF8Of(base::LongPath(base::PathFromUTF8(dsn)));
}

// A lock another process holds ends the open at once, before the busy wait
// is set; SQLite's own text does not say which file is held.
Error HeldBy(Error err, std::string_view dsn) {
  if (!err.Is(ErrLocked)) return err;
  return Error::WithCause(err.Message() + ": another process holds " + base::Quote(dsn), err);
}

}  // namespace

// ---- DB

DB::DB(DB&& other) noexcept = default;
DB& DB::operator=(DB&& other) noexcept = default;

DB::~DB() {
  if (state_) (void)Close();
}

Result<Conn> DB::Acquire(const base::Context& ctx) {
  QV_RETURN_IF_ERROR(ctx.Check());
  // state_ stays set until the DB is destroyed: whether it is closed is
  // read under the lock below.
  if (!state_) return internal::ClosedError();
  auto state = state_;
  {
    auto w = std::make_shared<internal::Waiter>();
    // Registered before the lock is taken: a context that has already ended
    // runs the callback at once, on this thread.
    auto wake = ctx.OnDone([state, w] {
      std::lock_guard lock(state->mu);
      w->cv.notify_one();
    });
    std::unique_lock lock(state->mu);
    QV_RETURN_IF_ERROR(internal::WaitForTurn(*state, lock, w, ctx));
    // A plain holder sees only what the disk has.
    if (state->group) internal::CommitGroup(*state, lock);
    state->holder_ctx = ctx;
  }
  sqlite3_progress_handler(state->db, 200, internal::StopWhenDone, state.get());
  sqlite3* raw = state->db;
  state->changes_at_hold = sqlite3_total_changes64(raw);
  auto interrupt = ctx.OnDone([raw] { sqlite3_interrupt(raw); });
  return Conn(std::move(state), std::move(interrupt));
}

Result<Tx> DB::Begin(const base::Context& ctx) {
  QV_RETURN_IF_ERROR(ctx.Check());
  if (!state_) return internal::ClosedError();
  auto state = state_;
  std::shared_ptr<Conn::Group> group;
  {
    auto w = std::make_shared<internal::Waiter>();
    w->member = true;
    auto wake = ctx.OnDone([state, w] {
      std::lock_guard lock(state->mu);
      w->cv.notify_one();
    });
    std::unique_lock lock(state->mu);
    QV_RETURN_IF_ERROR(internal::WaitForTurn(*state, lock, w, ctx));
    state->holder_ctx = ctx;
    state->member_hold = true;
    if (state->group && state->group->members >= state->group_limit) internal::CommitGroup(*state, lock);
    if (!state->group) {
      // IMMEDIATE takes the write lock at once, so another process cannot make
      // this transaction fail half-way with a busy error.
      lock.unlock();
      int rc = internal::RunOwn(*state, internal::Own::Begin);
      lock.lock();
      if (rc != SQLITE_OK) {
        Error err = internal::EngineError(state->db, rc);
        internal::PassOnAndWake(*state, lock);
        return err;
      }
      state->group = std::make_shared<Conn::Group>();
    }
    group = state->group;
    group->members++;
  }
  sqlite3_progress_handler(state->db, 200, internal::StopWhenDone, state.get());
  state->changes_at_hold = sqlite3_total_changes64(state->db);
  Tx tx(Conn(std::move(state), base::DoneRegistration()), std::move(group));
  if (int rc = internal::RunOwn(*tx.db_, internal::Own::Savepoint); rc != SQLITE_OK) {
    Error err = tx.LastError(rc);
    tx.open_ = false;
    (void)tx.End(Ok(), Tx::Wait::No);
    return err;
  }
  return tx;
}

Result<void> DB::Close() {
  if (!state_) return internal::ClosedError();
  // state_ itself is left alone: other threads may be reading it on their
  // way to the lock.
  auto state = state_;
  std::unique_lock lock(state->mu);
  if (state->closing) return internal::ClosedError();
  // Waiters give up; the holder finishes first, and every statement is
  // finalized, as the engine closes only a connection without any.
  state->closing = true;
  for (const auto& w : state->waiters) w->cv.notify_one();
  state->idle.wait(lock, [&] { return !state->busy && state->waiters.empty() && state->statements.load() == 0; });
  if (state->db == nullptr) return Ok();
  state->busy = true;
  if (state->group) internal::CommitGroup(*state, lock);
  lock.unlock();
  // Statements given back after their holds may still hold a read open,
  // which the checkpoint would wait for.
  {
    std::lock_guard kept_lock(state->kept_mu);
    for (const auto& entry : state->pending) sqlite3_finalize(entry.first);
    state->pending.clear();
  }
  // A context that ended while its holder ran nothing leaves the engine's
  // interrupt flag set; the checkpoint of the last close would stop at it and
  // leave the log and its index beside the database. Any statement begun
  // with none running clears the flag, and this one folds the log into the
  // database first.
  int rc = sqlite3_exec(state->db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  std::optional<Error> checkpoint;
  if (rc != SQLITE_OK) checkpoint = Error::Wrap("checkpoint database", internal::EngineError(state->db, rc));
  for (sqlite3_stmt*& st : state->own) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  {
    std::lock_guard kept_lock(state->kept_mu);
    for (auto& [text, stmts] : state->kept) {
      for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
    }
    state->kept.clear();
    state->kept_count = 0;
  }
  rc = sqlite3_close(state->db);
  lock.lock();
  state->busy = false;
  if (rc != SQLITE_OK) return internal::EngineError(state->db, rc);
  state->db = nullptr;
  if (checkpoint) return *checkpoint;
  return Ok();
}

bool DB::Holds(const Conn& conn) const { return state_ && conn.db_ == state_; }

std::uint64_t DB::Writes() const { return state_ ? state_->writes.load(std::memory_order_acquire) : 0; }

void DB::TraceForTest(std::function<void(std::string_view sql)> fn) {
  std::lock_guard lock(state_->mu);
  state_->trace = std::move(fn);
}

void DB::LimitGroupForTest(int transactions) {
  std::lock_guard lock(state_->mu);
  state_->group_limit = transactions > 0 ? transactions : internal::kGroupLimit;
}

bool DB::IsPragma(std::string_view sql) {
  constexpr std::string_view kPragma = "PRAGMA";
  std::size_t start = sql.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && base::EqualFoldASCII(sql.substr(start, kPragma.size()), kPragma);
}

Result<DB> DB::Open(std::string_view driver, std::string_view dsn) {
  // Configuration validation accepts the driver name in any case; so does Open.
  if (!driver.empty() && !base::EqualFoldASCII(driver, "sqlite")) {
    return Error("unsupported database driver " + base::Quote(driver));
  }
  auto state = std::make_shared<Conn::State>();
  const std::string path = EngineFileName(dsn);
  // Without SQLite's own per-call mutex: the engine is only called by the
  // connection's holder (a statement finalized after its hold is reset by
  // the next holder), or by the close once nobody holds it; interrupting is
  // safe from any thread.
  constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &state->db, kOpenFlags, kFileVFS);
  if (rc != SQLITE_OK) {
    Error err = internal::EngineError(state->db, rc);
    sqlite3_close(state->db);
    return Error::Wrap("open database", err);
  }
  sqlite3_extended_result_codes(state->db, 1);
  DB db(std::move(state));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));

  auto foreign = [&]() -> Result<bool> {
    QV_ASSIGN_OR_RETURN(Conn conn, db.Acquire(ctx));
    QV_ASSIGN_OR_RETURN(Stmt st, conn.Prepare("SELECT COUNT(*), COALESCE(SUM(name = 'schema_migrations'), 0) "
                                              "FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                              "ESCAPE '\\'"));
    QV_ASSIGN_OR_RETURN(bool row, st.Step());
    return row && st.Int(0) > 0 && st.Int(1) == 0;
  }();
  if (!foreign) {
    cancel();
    (void)db.Close();
    return Error::Wrap("ping database", HeldBy(std::move(foreign).error(), dsn));
  }
  if (*foreign) {
    cancel();
    (void)db.Close();
    return Error("open database: not a Quorvane database: it has tables but no schema_migrations table");
  }
  // Memory-mapped reads: agent rows carry large inventories before their
  // other columns, and walking those overflow pages through read() calls
  // dominated listing agents. Statement and savepoint journals in memory:
  // every member of a group runs in a savepoint of the group's transaction,
  // so each page it writes again is first copied to that journal, which
  // spilled into a temporary file through two writes a page.
  for (std::string_view pragma :
       {"PRAGMA journal_mode = WAL;", "PRAGMA foreign_keys = ON;", "PRAGMA busy_timeout = 5000;",
        "PRAGMA mmap_size = 268435456;", "PRAGMA temp_store = MEMORY;"}) {
    auto applied = [&]() -> Result<void> {
      QV_ASSIGN_OR_RETURN(Conn conn, db.Acquire(ctx));
      QV_ASSIGN_OR_RETURN(Stmt st, conn.Prepare(pragma));
      QV_RETURN_IF_ERROR(st.Run());
      return Ok();
    }();
    if (!applied) {
      cancel();
      (void)db.Close();
      return Error::Wrap("apply pragma " + base::Quote(pragma), HeldBy(std::move(applied).error(), dsn));
    }
  }
  cancel();
  return db;
}

}  // namespace quorvane::store
