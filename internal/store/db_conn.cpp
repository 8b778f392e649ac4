// The connection a holder holds: preparing and running statements on it,
// and the engine helpers every holder uses.

#include "store/db.h"

#include <string>
#include <string_view>
#include <utility>

#include "store/db_internal.h"

namespace quorvane::store {

namespace internal {

int StopWhenDone(void* arg) {
  auto* state = static_cast<Conn::State*>(arg);
  if (state->member_hold && state->stepping_write) return 0;
  return state->holder_ctx && state->holder_ctx->Done() ? 1 : 0;
}

Error EngineError(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error err(text != nullptr ? text : sqlite3_errstr(rc));
  if ((rc & 0xff) == SQLITE_CONSTRAINT) err.Tag(ErrConstraint);
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) err.Tag(ErrLocked);
  return err;
}

Error ClosedError() { return Error("database is closed"); }

namespace {

// The texts of Conn::State::own, in its order.
constexpr std::array<std::string_view, 9> kOwnSQL = {
    "BEGIN IMMEDIATE",  "COMMIT",         "ROLLBACK",           "SAVEPOINT member", "RELEASE member",
    "ROLLBACK TO member", "SAVEPOINT nested", "RELEASE nested", "ROLLBACK TO nested"};

}  // namespace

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

void DropSavepoint(Conn::State& s) {
  RunOwn(s, Own::RollbackTo);
  RunOwn(s, Own::Release);
}

void CountWrite(Conn::State& s) {
  if (sqlite3_total_changes64(s.db) != s.changes_at_hold) s.writes.fetch_add(1, std::memory_order_release);
}

Error LostError(const Conn::State& s) { return s.lost.value_or(Error("transaction ended by the database engine")); }

}  // namespace internal

// ---- Conn

Conn::Conn(std::shared_ptr<State> db, base::DoneRegistration interrupt)
    : db_(std::move(db)), interrupt_(std::move(interrupt)) {
  internal::StartHold(*db_);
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
  if (sqlite3_get_autocommit(db_->db) == 0) internal::RunOwn(*db_, internal::Own::Rollback);
  internal::CountWrite(*db_);
  db_->hold.store(0, std::memory_order_release);
  std::unique_lock lock(db_->mu);
  internal::PassOnAndWake(*db_, lock);
}

Error Conn::LastError(int rc) const { return internal::EngineError(db_->db, rc); }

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
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) err.Tag(ErrLocked);
  return err;
}

}  // namespace quorvane::store
