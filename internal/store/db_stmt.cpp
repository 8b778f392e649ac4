// Prepared statements: binding, stepping and reading columns, and their
// return to the connection, which keeps them for the next Prepare of the
// same text.

#include "store/db.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db_internal.h"

namespace quorvane::store {

namespace internal {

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

void StartHold(Conn::State& state) {
  state.hold.store(++state.holds, std::memory_order_release);
  std::vector<std::pair<sqlite3_stmt*, bool>> pending;
  {
    std::lock_guard lock(state.kept_mu);
    pending.swap(state.pending);
  }
  for (auto [st, keep] : pending) GiveBack(state, st, keep);
}

}  // namespace internal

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
    internal::GiveBack(state, stmt_, keep_);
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
  Error err = internal::EngineError(state.db, rc);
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

}  // namespace quorvane::store
