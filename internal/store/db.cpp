#include "store/db.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/strings.h"

namespace quorvane::store {

// The connection and the lock around it. busy marks the one holder; holder_ctx
// is that holder's context, read by the progress handler on the same thread.
struct Conn::State {
  sqlite3* db = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::optional<base::Context> holder_ctx;
  std::function<void(std::string_view)> trace;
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
  return state->holder_ctx && state->holder_ctx->Done() ? 1 : 0;
}

Error EngineError(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error err(text != nullptr ? text : sqlite3_errstr(rc));
  if ((rc & 0xff) == SQLITE_CONSTRAINT) err.Tag(ErrConstraint);
  return err;
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& other) noexcept : stmt_(other.stmt_), state_(other.state_) { other.stmt_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    state_ = other.state_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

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
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if ((rc == SQLITE_INTERRUPT) && state.holder_ctx && state.holder_ctx->Done()) {
    sqlite3_reset(stmt_);
    return *state.holder_ctx->Err();
  }
  Error err = EngineError(state.db, rc);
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
    : db_(std::move(db)), interrupt_(std::move(interrupt)) {}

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
  if (sqlite3_get_autocommit(db_->db) == 0) sqlite3_exec(db_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  // Counted before the connection is free, so whoever holds it next, or
  // reads Writes after that, sees the change counted. A rolled-back change
  // counts too: a reader may read again for nothing, never miss one.
  if (sqlite3_total_changes64(db_->db) != db_->changes_at_hold) db_->writes.fetch_add(1, std::memory_order_release);
  {
    std::lock_guard lock(db_->mu);
    db_->busy = false;
    db_->holder_ctx.reset();
  }
  db_->cv.notify_all();
}

Error Conn::LastError(int rc) const { return EngineError(db_->db, rc); }

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (db_->trace) db_->trace(sql);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    if (db_->holder_ctx && db_->holder_ctx->Done()) return *db_->holder_ctx->Err();
    return LastError(rc);
  }
  return Stmt(stmt, db_.get());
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
    StopInterrupts();
    sqlite3_exec(db_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Tx::Commit() {
  QV_CHECK(open_, "a transaction is committed or rolled back once");
  // The work is done; an interrupted commit would leave the caller guessing.
  StopInterrupts();
  int rc = sqlite3_exec(db_->db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  open_ = false;
  return Ok();
}

Result<void> Tx::Rollback() {
  QV_CHECK(open_, "a transaction is committed or rolled back once");
  open_ = false;
  StopInterrupts();
  int rc = sqlite3_exec(db_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  return Ok();
}

// ---- DB

DB::DB(DB&& other) noexcept = default;
DB& DB::operator=(DB&& other) noexcept = default;

DB::~DB() {
  if (state_) (void)Close();
}

Result<Conn> DB::Acquire(const base::Context& ctx) {
  QV_RETURN_IF_ERROR(ctx.Check());
  if (!state_ || state_->db == nullptr) return Error("database is closed");
  auto state = state_;
  {
    // Registered before the lock is taken: a context that has already ended
    // runs the callback at once, on this thread.
    auto wake = ctx.OnDone([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return !state->busy || ctx.Done(); });
    if (state->busy) return *ctx.Err();
    if (state->db == nullptr) return Error("database is closed");
    state->busy = true;
    state->holder_ctx = ctx;
  }
  sqlite3_progress_handler(state->db, 200, StopWhenDone, state.get());
  sqlite3* raw = state->db;
  state->changes_at_hold = sqlite3_total_changes64(raw);
  auto interrupt = ctx.OnDone([raw] { sqlite3_interrupt(raw); });
  return Conn(std::move(state), std::move(interrupt));
}

Result<Tx> DB::Begin(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
  // IMMEDIATE takes the write lock at once, so another process cannot make
  // this transaction fail half-way with a busy error.
  QV_RETURN_IF_ERROR(conn.ExecScript("BEGIN IMMEDIATE"));
  return Tx(std::move(conn));
}

Result<void> DB::Close() {
  if (!state_) return Error("database is closed");
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return !state->busy; });
  if (state->db == nullptr) return Ok();
  int rc = sqlite3_close(state->db);
  if (rc != SQLITE_OK) return EngineError(state->db, rc);
  state->db = nullptr;
  return Ok();
}

std::uint64_t DB::Writes() const { return state_ ? state_->writes.load(std::memory_order_acquire) : 0; }

void DB::TraceForTest(std::function<void(std::string_view sql)> fn) {
  std::lock_guard lock(state_->mu);
  state_->trace = std::move(fn);
}

Result<DB> DB::Open(std::string_view driver, std::string_view dsn) {
  // Configuration validation accepts the driver name in any case; so does Open.
  if (!driver.empty() && !base::EqualFoldASCII(driver, "sqlite")) {
    return Error("unsupported database driver " + base::Quote(driver));
  }
  auto state = std::make_shared<Conn::State>();
  std::string path(dsn);
  int rc = sqlite3_open_v2(path.c_str(), &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                           nullptr);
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
  // dominated listing agents.
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA foreign_keys = ON;",
                                  "PRAGMA busy_timeout = 5000;", "PRAGMA mmap_size = 268435456;"}) {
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
