#include "store/db.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace quorvane::store {

// Durability. Every commit waits for the disk: the connection keeps SQLite's
// default synchronous = FULL under the write-ahead log, so a COMMIT returns
// only once the log that holds it is synced. The store does not take
// synchronous = NORMAL with a later sync: that answers "stored" for work a
// power loss can still take away.
// What a sync carries is a group: a transaction (DB::Begin, and every
// DB::Exec) runs as a savepoint inside one outer transaction, and when it
// commits, its savepoint is released into that transaction and the
// connection passes straight to the next transaction already waiting for it.
// The last one in (no transaction waits to join, the group is full, or the
// database closes) commits the group: one COMMIT, one sync. Every
// member's Commit returns only after that COMMIT, so no caller is told
// "stored" before the disk has it. A power loss costs only groups none of
// whose members has been answered; the log's checksums bring the database
// back as of the last synced group, never with part of one.
// A member that fails rolls back to its savepoint, and the others' work stays
// in the group. Where the engine itself rolls back the whole transaction (a
// full disk, an I/O error, no memory, an interrupted write) or the COMMIT
// fails, the group is lost and every member is told so. Writes of a member
// are therefore never interrupted while they run; its context still stops
// it before every statement, and stops its reads while they run.
// A plain holder (DB::Acquire) reads only what the disk has: it gets the
// connection only between groups, before the transactions waiting for the
// next one, and an open group is committed before it reads. A member may read the work of the
// members before it; it answers only after the group's sync as well.
// Steps the members left (Tx::BeforeGroupCommit) run after the last
// member's work, in savepoints of the outer transaction, so that the COMMIT
// that makes the members' work durable makes theirs durable too; a failing
// step is undone on its own, and its Done callbacks, like every step's, are
// called once the COMMIT has ended, before the members are woken.
struct Conn::Group {
  // Set once, after failure, when the group is on the disk or lost. Members
  // wait on it without the connection's lock, so the many woken by one
  // commit do not queue for that lock behind the next hand-off.
  std::atomic<int> done{0};
  std::optional<Error> failure;
  int members = 0;
  // One per key, in the order the keys were first left; touched only by
  // the connection's holder.
  struct step {
    std::string Key;
    GroupStep Step;
    std::vector<std::function<void(const Result<void>&)>> Dones;

    void Tell(const Result<void>& outcome) const {
      if (Step.Done) Step.Done(outcome);
      for (const auto& tell : Dones) tell(outcome);
    }
  };
  std::vector<step> steps;

  static void Tell(const std::vector<step>& of, const Error& failure) {
    for (const step& st : of) st.Tell(failure);
  }

  // mu held.
  void Finish(std::optional<Error> why) {
    failure = std::move(why);
    done.store(1, std::memory_order_release);
    done.notify_all();
  }

  void Add(std::string key, GroupStep st) {
    for (step& have : steps) {
      if (have.Key != key) continue;
      if (st.Done) have.Dones.push_back(std::move(st.Done));
      return;
    }
    steps.push_back(step{.Key = std::move(key), .Step = std::move(st), .Dones = {}});
  }

  // Runs the steps on the connection the caller holds, mu let go, and gives
  // each one's outcome; stops at a step after which the engine has ended
  // the outer transaction (the group is then lost).
  std::vector<Result<void>> RunSteps(Conn::State& s);
};

namespace {

// Enough to carry many concurrent writers per sync, few enough that the first
// member does not wait long for the others' work.
constexpr int kGroupLimit = 64;

// Statement texts are constants of the program, so the kept statements are
// few; the bound only guards against a caller that builds its texts.
constexpr int kKeptStatementLimit = 256;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One thread waiting for the connection. The connection is handed to one
// waiter at a time (granted), so a release wakes exactly one thread, and it
// is woken once the lock is let go (woken under it, it would only wait for
// the lock next). Shared, so the waker may still hold it while the woken
// thread has gone on.
struct Waiter {
  bool member = false;
  bool granted = false;
  std::condition_variable cv;
};

}  // namespace

// The connection and the lock around it. busy marks the one holder (or the
// close); holder_ctx is that holder's context, read by the progress handler
// on the same thread. The waiters, in arrival order, and the open group decide
// who gets the connection next and who commits a group.
struct Conn::State : std::enable_shared_from_this<Conn::State> {
  sqlite3* db = nullptr;
  std::mutex mu;
  bool busy = false;
  std::optional<base::Context> holder_ctx;
  std::function<void(std::string_view)> trace;
  std::list<std::shared_ptr<Waiter>> waiters;
  int members_waiting = 0;
  int plain_waiting = 0;
  std::shared_ptr<Group> group;
  int group_limit = kGroupLimit;
  // Set under mu; atomic for statements that end without it.
  std::atomic<bool> closing{false};
  // The close waits on it for the last holder, waiter and statement.
  std::condition_variable idle;
  // Prepared statements handed out and not yet given back, whoever holds them.
  std::atomic<int> statements{0};
  // Statements given back, reset and unbound, by their text, for the next
  // Prepare of the same text: parsing and planning a statement took as long
  // as running it, while the connection was held. Given back by their owners
  // on any thread, hence a lock of their own; finalized by the close.
  std::mutex kept_mu;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> kept;
  int kept_count = 0;
  // Statements finalized by their owners after their hold ended, for the
  // next holder (or the close) to reset and keep or free: the connection
  // runs without the engine's own per-call mutex, so only the holder may
  // call the engine.
  std::vector<std::pair<sqlite3_stmt*, bool>> pending;
  // The present hold's number, 0 between holds; holds counts them.
  std::atomic<std::uint64_t> hold{0};
  std::uint64_t holds = 0;
  // The transaction statements every transaction runs, prepared once by the
  // first holder that needs each; finalized by the close.
  std::array<sqlite3_stmt*, 9> own{};
  // The holder's own, on its thread: whether it is a group member, whether
  // the statement it steps writes, and why the engine ended the group.
  bool member_hold = false;
  mutable bool stepping_write = false;
  mutable std::optional<Error> lost;
  // The engine's change total when the holder took the connection, and the
  // holds that changed rows since the database opened.
  sqlite3_int64 changes_at_hold = 0;
  std::atomic<std::uint64_t> writes{0};
};

namespace {

// Called by the engine every few hundred instructions of a running statement:
// it stops statements whose holder's context ended before the statement
// began, which sqlite3_interrupt alone does not cover.
int StopWhenDone(void* arg) {
  auto* state = static_cast<Conn::State*>(arg);
  if (state->member_hold && state->stepping_write) return 0;
  return state->holder_ctx && state->holder_ctx->Done() ? 1 : 0;
}

Error EngineError(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error err(text != nullptr ? text : sqlite3_errstr(rc));
  if ((rc & 0xff) == SQLITE_CONSTRAINT) err.Tag(ErrConstraint);
  return err;
}

Error ClosedError() { return Error("database is closed"); }

// The statements of Conn::State::own, in its order.
enum class Own { Begin, Commit, Rollback, Savepoint, Release, RollbackTo, Nested, ReleaseNested, RollbackNested };
constexpr std::array<std::string_view, 9> kOwnSQL = {
    "BEGIN IMMEDIATE",  "COMMIT",         "ROLLBACK",           "SAVEPOINT member", "RELEASE member",
    "ROLLBACK TO member", "SAVEPOINT nested", "RELEASE nested", "ROLLBACK TO nested"};

// Runs one of the connection's own statements; the caller holds the
// connection. Returns the engine's result code, SQLITE_OK when it ran.
int RunOwn(Conn::State& s, Own which) {
  sqlite3_stmt*& st = s.own[static_cast<std::size_t>(which)];
  if (st == nullptr) {
    std::string_view sql = kOwnSQL[static_cast<std::size_t>(which)];
    int rc = sqlite3_prepare_v3(s.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
      return rc;
    }
  }
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Gives up a transaction's savepoint and the work in it.
void DropSavepoint(Conn::State& s) {
  RunOwn(s, Own::RollbackTo);
  RunOwn(s, Own::Release);
}

// Counted before the connection is free, so whoever holds it next, or
// reads Writes after that, sees the change counted. A rolled-back change
// counts too: a reader may read again for nothing, never miss one.
void CountWrite(Conn::State& s) {
  if (sqlite3_total_changes64(s.db) != s.changes_at_hold) s.writes.fetch_add(1, std::memory_order_release);
}

Error LostError(const Conn::State& s) { return s.lost.value_or(Error("transaction ended by the database engine")); }

// Commits the open group on the connection the caller holds, after its
// steps, and wakes its members. lock holds mu on entry and on return; it is
// let go for the steps and the COMMIT.
void CommitGroup(Conn::State& s, std::unique_lock<std::mutex>& lock) {
  auto group = std::move(s.group);
  lock.unlock();
  sqlite3_progress_handler(s.db, 0, nullptr, nullptr);
  std::vector<Result<void>> outcomes = group->RunSteps(s);
  std::optional<Error> failure;
  if (sqlite3_get_autocommit(s.db) != 0) {
    failure = LostError(s);
  } else if (int rc = RunOwn(s, Own::Commit); rc != SQLITE_OK) {
    failure = EngineError(s.db, rc);
    if (sqlite3_get_autocommit(s.db) == 0) RunOwn(s, Own::Rollback);
  }
  s.lost.reset();
  if (failure) {
    group->Tell(group->steps, *failure);
  } else {
    for (std::size_t i = 0; i < group->steps.size(); i++) group->steps[i].Tell(outcomes[i]);
  }
  group->steps.clear();
  lock.lock();
  group->Finish(std::move(failure));
}

// Ends the present hold (mu held): commits the group when nobody is there to
// join it, then hands the connection to the next waiter, or frees it.
// Returns the waiter it granted the connection to, to be woken once mu is
// let go.
std::shared_ptr<Waiter> PassOn(Conn::State& s, std::unique_lock<std::mutex>& lock) {
  s.holder_ctx.reset();
  s.member_hold = false;
  s.lost.reset();
  while (true) {
    if (s.closing) {
      // The close commits an open group itself.
      s.busy = false;
      s.idle.notify_all();
      return nullptr;
    }
    if (s.group && (s.members_waiting == 0 || s.group->members >= s.group_limit)) {
      CommitGroup(s, lock);
      continue;  // the lock was let go: look again
    }
    break;
  }
  // An open group goes on with a member; otherwise readers go first, so the
  // members behind them gather into one group.
  bool want_member = s.group != nullptr || s.plain_waiting == 0;
  for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
    std::shared_ptr<Waiter> w = *it;
    if (w->member != want_member) continue;
    s.waiters.erase(it);
    (w->member ? s.members_waiting : s.plain_waiting)--;
    w->granted = true;  // busy stays set: the connection is now w's
    return w;
  }
  s.busy = false;
  return nullptr;
}

// PassOn, then lets lock go and wakes the waiter PassOn granted the
// connection to; returns with lock let go.
void PassOnAndWake(Conn::State& s, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Waiter> next = PassOn(s, lock);
  lock.unlock();
  if (next) next->cv.notify_one();
}

// Waits until the connection is this thread's (busy set for it) or fails:
// "database is closed", or the end of ctx. lock holds mu on entry, and on
// return when the connection is this thread's.
Result<void> WaitForTurn(Conn::State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Waiter>& waiter,
                         const base::Context& ctx) {
  if (s.closing || s.db == nullptr) return ClosedError();
  if (!s.busy) {
    s.busy = true;
    return Ok();
  }
  Waiter& w = *waiter;
  s.waiters.push_back(waiter);
  auto it = std::prev(s.waiters.end());
  (w.member ? s.members_waiting : s.plain_waiting)++;
  w.cv.wait(lock, [&] { return w.granted || s.closing || ctx.Done(); });
  if (!w.granted) {
    s.waiters.erase(it);
    (w.member ? s.members_waiting : s.plain_waiting)--;
    if (s.closing) {
      s.idle.notify_all();
      return ClosedError();
    }
    return *ctx.Err();
  }
  if (ctx.Done()) {
    PassOnAndWake(s, lock);
    return *ctx.Err();
  }
  return Ok();
}

}  // namespace

namespace {

// Resets a statement handed back and keeps it for the next Prepare of its
// text, or frees it; the caller holds the connection.
void GiveBack(Conn::State& state, sqlite3_stmt* st, bool keep) {
  // Reset ends the statement as finalizing would: its read ends, its locks go.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  std::lock_guard lock(state.kept_mu);
  if (keep && !state.closing.load() && state.kept_count < kKeptStatementLimit) {
    std::string_view text = sqlite3_sql(st);
    auto it = state.kept.find(text);
    if (it == state.kept.end()) it = state.kept.emplace(std::string(text), std::vector<sqlite3_stmt*>()).first;
    it->second.push_back(st);
    state.kept_count++;
  } else {
    sqlite3_finalize(st);
  }
}

// Starts a hold on the thread the connection was just granted to, and
// gives back the statements finalized since the last one ended.
void StartHold(Conn::State& state) {
  state.hold.store(++state.holds, std::memory_order_release);
  std::vector<std::pair<sqlite3_stmt*, bool>> pending;
  {
    std::lock_guard lock(state.kept_mu);
    pending.swap(state.pending);
  }
  for (auto [st, keep] : pending) GiveBack(state, st, keep);
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(other.stmt_), state_(other.state_), keep_(other.keep_), hold_(other.hold_) {
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Finalize();
    stmt_ = other.stmt_;
    state_ = other.state_;
    keep_ = other.keep_;
    hold_ = other.hold_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Finalize(); }

void Stmt::Finalize() {
  if (stmt_ == nullptr) return;
  auto& state = *static_cast<Conn::State*>(const_cast<void*>(state_));
  if (hold_ != 0 && state.hold.load(std::memory_order_acquire) == hold_) {
    GiveBack(state, stmt_, keep_);
  } else {
    std::lock_guard lock(state.kept_mu);
    state.pending.emplace_back(stmt_, keep_);
  }
  stmt_ = nullptr;
  // The close waits for the last statement; only then is the lock worth taking.
  if (state.statements.fetch_sub(1) == 1 && state.closing.load()) {
    std::lock_guard lock(state.mu);
    state.idle.notify_all();
  }
}

void Stmt::BindAt(int i, std::string_view v) {
  sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Stmt::BindAt(int i, Blob v) {
  // A zero-length blob is still a blob, not NULL.
  sqlite3_bind_blob64(stmt_, i, v.Data.empty() ? "" : v.Data.data(), v.Data.size(), SQLITE_TRANSIENT);
}

void Stmt::BindAt(int i, std::nullopt_t) { sqlite3_bind_null(stmt_, i); }

void Stmt::BindAt(int i, const std::optional<std::string>& v) {
  if (v) {
    BindAt(i, std::string_view(*v));
  } else {
    sqlite3_bind_null(stmt_, i);
  }
}

void Stmt::BindAt(int i, const std::optional<std::int64_t>& v) {
  if (v) {
    BindInt(i, *v);
  } else {
    sqlite3_bind_null(stmt_, i);
  }
}

void Stmt::BindAt(int i, const std::optional<std::string_view>& v) {
  if (v) {
    BindAt(i, *v);
  } else {
    sqlite3_bind_null(stmt_, i);
  }
}

void Stmt::BindAt(int i, double v) { sqlite3_bind_double(stmt_, i, v); }

void Stmt::BindInt(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<bool> Stmt::Step() {
  const auto& state = *static_cast<const Conn::State*>(state_);
  if (state.holder_ctx && state.holder_ctx->Done()) return *state.holder_ctx->Err();
  state.stepping_write = sqlite3_stmt_readonly(stmt_) == 0;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if ((rc == SQLITE_INTERRUPT) && state.holder_ctx && state.holder_ctx->Done()) {
    sqlite3_reset(stmt_);
    return *state.holder_ctx->Err();
  }
  Error err = EngineError(state.db, rc);
  if (state.member_hold && !state.lost && sqlite3_get_autocommit(state.db) != 0) state.lost = err;
  sqlite3_reset(stmt_);
  return err;
}

Result<std::int64_t> Stmt::Run() {
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  return sqlite3_changes64(static_cast<const Conn::State*>(state_)->db);
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::string_view Stmt::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string_view> Stmt::NullableTextView(int col) const {
  if (IsNull(col)) return std::nullopt;
  return TextView(col);
}

std::string Stmt::Bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return "";
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

// ---- Conn

Conn::Conn(std::shared_ptr<State> db, base::DoneRegistration interrupt)
    : db_(std::move(db)), interrupt_(std::move(interrupt)) {
  StartHold(*db_);
}

Conn::Conn(Conn&& other) noexcept : db_(std::move(other.db_)), interrupt_(std::move(other.interrupt_)) {}

void Conn::StopInterrupts() {
  interrupt_.Reset();
  sqlite3_progress_handler(db_->db, 0, nullptr, nullptr);
}

Conn::~Conn() {
  if (!db_) return;
  // Unregister first, so an ending context cannot interrupt the next holder.
  StopInterrupts();
  // The next holder never inherits a transaction this one left open.
  if (sqlite3_get_autocommit(db_->db) == 0) RunOwn(*db_, Own::Rollback);
  CountWrite(*db_);
  db_->hold.store(0, std::memory_order_release);
  std::unique_lock lock(db_->mu);
  PassOnAndWake(*db_, lock);
}

Error Conn::LastError(int rc) const { return EngineError(db_->db, rc); }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_->trace) db_->trace(sql);
  {
    std::lock_guard lock(db_->kept_mu);
    auto it = db_->kept.find(sql);
    if (it != db_->kept.end() && !it->second.empty()) {
      sqlite3_stmt* stmt = it->second.back();
      it->second.pop_back();
      db_->kept_count--;
      db_->statements++;
      return Stmt(stmt, db_.get(), true, db_->hold.load(std::memory_order_relaxed));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    if (db_->holder_ctx && db_->holder_ctx->Done()) return *db_->holder_ctx->Err();
    return LastError(rc);
  }
  db_->statements++;
  const char* text = sqlite3_sql(stmt);
  return Stmt(stmt, db_.get(), text != nullptr && std::string_view(text) == sql,
              db_->hold.load(std::memory_order_relaxed));
}

Result<void> Conn::ExecScript(std::string_view sql) {
  if (db_->holder_ctx && db_->holder_ctx->Done()) return *db_->holder_ctx->Err();
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  std::string why = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (db_->holder_ctx && db_->holder_ctx->Done()) return *db_->holder_ctx->Err();
  Error err(why);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) err.Tag(ErrConstraint);
  return err;
}

// ---- Tx

Tx::~Tx() {
  if (db_ && open_) {
    open_ = false;
    StopInterrupts();
    DropSavepoint(*db_);
    (void)End(Ok(), Wait::No);
  }
}

Result<void> Tx::Commit() {
  QV_CHECK(open_, "a transaction is committed or rolled back once");
  open_ = false;
  // The work is done; an interrupted commit would leave the caller guessing.
  StopInterrupts();
  QV_CHECK(!in_step_, "a group step runs in the group's transaction and commits with it");
  int rc = RunOwn(*db_, Own::Release);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    DropSavepoint(*db_);
    steps_.clear();
    return End(std::move(err), Wait::No);
  }
  // Where the engine ended the whole transaction the group is lost, and
  // its steps with it.
  if (sqlite3_get_autocommit(db_->db) == 0) {
    for (auto& [key, step] : steps_) group_->Add(std::move(key), std::move(step));
  }
  steps_.clear();
  return End(Ok(), Wait::ForTheDisk);
}

Result<void> Tx::Rollback() {
  QV_CHECK(open_, "a transaction is committed or rolled back once");
  open_ = false;
  steps_.clear();
  StopInterrupts();
  int rc = RunOwn(*db_, Own::RollbackTo);
  if (rc == SQLITE_OK) rc = RunOwn(*db_, Own::Release);
  // Without the outer transaction there is nothing left to roll back.
  if (rc != SQLITE_OK && sqlite3_get_autocommit(db_->db) == 0) return End(LastError(rc), Wait::No);
  return End(Ok(), Wait::No);
}

Result<void> Tx::Savepoint(const std::function<Result<void>()>& work) {
  QV_CHECK(open_, "a savepoint opens only inside an open transaction");
  if (int rc = RunOwn(*db_, Own::Nested); rc != SQLITE_OK) return LastError(rc);
  const std::size_t steps_before = steps_.size();
  Result<void> done = work();
  if (done) {
    int rc = RunOwn(*db_, Own::ReleaseNested);
    if (rc == SQLITE_OK) return done;
    done = LastError(rc);
  }
  steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(steps_before), steps_.end());
  // Where the engine ended the whole transaction there is no savepoint
  // left; End then tells the group it is lost.
  if (RunOwn(*db_, Own::RollbackNested) == SQLITE_OK) RunOwn(*db_, Own::ReleaseNested);
  return done;
}

Result<void> Tx::End(Result<void> own, Wait wait) {
  // The hold ends here, so the base destructor has nothing left to release.
  auto state = std::move(db_);
  auto group = std::move(group_);
  CountWrite(*state);
  state->hold.store(0, std::memory_order_release);
  std::unique_lock lock(state->mu);
  if (group->done.load(std::memory_order_relaxed) == 0 && state->group == group &&
      sqlite3_get_autocommit(state->db) != 0) {
    // The engine ended the outer transaction: the group is lost, and the
    // steps its members left are told so without running.
    state->group = nullptr;
    Error lost = LostError(*state);
    auto steps = std::move(group->steps);
    group->steps.clear();
    if (!steps.empty()) {
      lock.unlock();
      group->Tell(steps, lost);
      lock.lock();
    }
    group->Finish(std::move(lost));
  }
  PassOnAndWake(*state, lock);
  if (wait == Wait::No) return own;
  group->done.wait(0, std::memory_order_acquire);
  if (!own) return own;
  if (group->failure) return *group->failure;
  return Ok();
}

void Tx::BeforeGroupCommit(std::string key, GroupStep step) {
  QV_CHECK(open_ && !in_step_, "steps are left by an open member transaction, never by a step");
  steps_.emplace_back(std::move(key), std::move(step));
}

std::vector<Result<void>> Conn::Group::RunSteps(Conn::State& s) {
  std::vector<Result<void>> outcomes;
  if (steps.empty()) return outcomes;
  // By stage, in the order left within one: a group's steps are few (an
  // insertion sort keeps that order without a buffer).
  for (std::size_t i = 1; i < steps.size(); i++) {
    for (std::size_t j = i; j > 0 && steps[j - 1].Step.Stage > steps[j].Step.Stage; j--) {
      std::swap(steps[j - 1], steps[j]);
    }
  }
  // Whoever commits the group may hold a context of its own (a member
  // about to begin): no step depends on it.
  std::optional<base::Context> holder_ctx = std::move(s.holder_ctx);
  s.holder_ctx.reset();
  const bool member_hold = s.member_hold;
  const std::uint64_t hold = s.hold.load(std::memory_order_relaxed);
  for (step& st : steps) {
    if (sqlite3_get_autocommit(s.db) != 0) {
      outcomes.emplace_back(LostError(s));
      continue;
    }
    s.member_hold = true;
    s.changes_at_hold = sqlite3_total_changes64(s.db);
    Tx tx(Conn(s.shared_from_this(), base::DoneRegistration()), nullptr);
    tx.in_step_ = true;
    Result<void> out = Ok();
    if (int rc = RunOwn(s, Own::Savepoint); rc != SQLITE_OK) {
      out = EngineError(s.db, rc);
    } else {
      out = st.Step.Run(tx);
      if (out) {
        if (int released = RunOwn(s, Own::Release); released != SQLITE_OK) out = EngineError(s.db, released);
      }
      if (!out && sqlite3_get_autocommit(s.db) == 0) DropSavepoint(s);
    }
    CountWrite(s);
    // The step's hold ends here; the group's holder carries on.
    tx.open_ = false;
    auto gone = std::move(tx.db_);
    s.hold.store(hold, std::memory_order_release);
    outcomes.push_back(std::move(out));
  }
  s.member_hold = member_hold;
  s.holder_ctx = std::move(holder_ctx);
  return outcomes;
}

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
  if (!state_) return ClosedError();
  auto state = state_;
  {
    auto w = std::make_shared<Waiter>();
    // Registered before the lock is taken: a context that has already ended
    // runs the callback at once, on this thread.
    auto wake = ctx.OnDone([state, w] {
      std::lock_guard lock(state->mu);
      w->cv.notify_one();
    });
    std::unique_lock lock(state->mu);
    QV_RETURN_IF_ERROR(WaitForTurn(*state, lock, w, ctx));
    // A plain holder sees only what the disk has.
    if (state->group) CommitGroup(*state, lock);
    state->holder_ctx = ctx;
  }
  sqlite3_progress_handler(state->db, 200, StopWhenDone, state.get());
  sqlite3* raw = state->db;
  state->changes_at_hold = sqlite3_total_changes64(raw);
  auto interrupt = ctx.OnDone([raw] { sqlite3_interrupt(raw); });
  return Conn(std::move(state), std::move(interrupt));
}

Result<Tx> DB::Begin(const base::Context& ctx) {
  QV_RETURN_IF_ERROR(ctx.Check());
  if (!state_) return ClosedError();
  auto state = state_;
  std::shared_ptr<Conn::Group> group;
  {
    auto w = std::make_shared<Waiter>();
    w->member = true;
    auto wake = ctx.OnDone([state, w] {
      std::lock_guard lock(state->mu);
      w->cv.notify_one();
    });
    std::unique_lock lock(state->mu);
    QV_RETURN_IF_ERROR(WaitForTurn(*state, lock, w, ctx));
    state->holder_ctx = ctx;
    state->member_hold = true;
    if (state->group && state->group->members >= state->group_limit) CommitGroup(*state, lock);
    if (!state->group) {
      // IMMEDIATE takes the write lock at once, so another process cannot make
      // this transaction fail half-way with a busy error.
      lock.unlock();
      int rc = RunOwn(*state, Own::Begin);
      lock.lock();
      if (rc != SQLITE_OK) {
        Error err = EngineError(state->db, rc);
        PassOnAndWake(*state, lock);
        return err;
      }
      state->group = std::make_shared<Conn::Group>();
    }
    group = state->group;
    group->members++;
  }
  sqlite3_progress_handler(state->db, 200, StopWhenDone, state.get());
  state->changes_at_hold = sqlite3_total_changes64(state->db);
  Tx tx(Conn(std::move(state), base::DoneRegistration()), std::move(group));
  if (int rc = RunOwn(*tx.db_, Own::Savepoint); rc != SQLITE_OK) {
    Error err = tx.LastError(rc);
    tx.open_ = false;
    (void)tx.End(Ok(), Tx::Wait::No);
    return err;
  }
  return tx;
}

Result<void> DB::Close() {
  if (!state_) return ClosedError();
  // state_ itself is left alone: other threads may be reading it on their
  // way to the lock.
  auto state = state_;
  std::unique_lock lock(state->mu);
  if (state->closing) return ClosedError();
  // Waiters give up; the holder finishes first, and every statement is
  // finalized, as the engine closes only a connection without any.
  state->closing = true;
  for (const auto& w : state->waiters) w->cv.notify_one();
  state->idle.wait(lock, [&] { return !state->busy && state->waiters.empty() && state->statements.load() == 0; });
  if (state->db == nullptr) return Ok();
  state->busy = true;
  if (state->group) CommitGroup(*state, lock);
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
  if (rc != SQLITE_OK) checkpoint = Error::Wrap("checkpoint database", EngineError(state->db, rc));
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
  if (rc != SQLITE_OK) return EngineError(state->db, rc);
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
  state_->group_limit = transactions > 0 ? transactions : kGroupLimit;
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
  std::string path(dsn);
  // Without SQLite's own per-call mutex: the engine is only called by the
  // connection's holder (a statement finalized after its hold is reset by
  // the next holder), or by the close once nobody holds it; interrupting is
  // safe from any thread.
  int rc = sqlite3_open_v2(path.c_str(), &state->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = EngineError(state->db, rc);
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
    return Error::Wrap("ping database", std::move(foreign).error());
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
      return Error::Wrap("apply pragma " + base::Quote(pragma), std::move(applied).error());
    }
  }
  cancel();
  return db;
}

}  // namespace quorvane::store
