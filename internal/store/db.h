#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct sqlite3_stmt;

namespace quorvane::store {

// A single-row read found no row. Callers test for it with Error::Is.
inline constexpr Sentinel ErrNoRows{"sql: no rows in result set"};
// The engine refused a write for a UNIQUE, FOREIGN KEY, NOT NULL or CHECK rule.
inline constexpr Sentinel ErrConstraint{"constraint failed"};

// A value bound as a BLOB rather than as text.
struct Blob {
  std::string_view Data;
};

class Conn;

// One prepared statement with its bound parameters; finalized on destruction.
// Only usable while the Conn that prepared it is held.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds args to the parameters ?1, ?2, ... in order and returns *this.
  // A statement that already ran is reset first, so it can run again with
  // the new values.
  template <class... Args>
  Stmt& Bind(const Args&... args) {
    Reset();
    int i = 1;
    (BindAt(i++, args), ...);
    return *this;
  }
  void BindAt(int i, std::string_view v);
  void BindAt(int i, const std::string& v) { BindAt(i, std::string_view(v)); }
  void BindAt(int i, const char* v) { BindAt(i, std::string_view(v)); }
  void BindAt(int i, Blob v);
  void BindAt(int i, std::nullopt_t);
  void BindAt(int i, const std::optional<std::string>& v);
  void BindAt(int i, const std::optional<std::string_view>& v);
  template <std::integral T>
  void BindAt(int i, T v) {
    BindInt(i, static_cast<std::int64_t>(v));
  }
  void BindAt(int i, double v);

  // Makes the statement ready to run again and clears its bound values.
  void Reset();

  // Runs the statement up to its next row: true when a row is ready.
  Result<bool> Step();
  // Runs the statement to its end and returns the number of changed rows.
  Result<std::int64_t> Run();

  // Columns of the current row, counted from 0. NULL reads as "" or 0.
  std::string Text(int col) const;
  std::optional<std::string> NullableText(int col) const;
  std::string Bytes(int col) const;
  std::int64_t Int(int col) const;
  // Any value other than 0 reads as true.
  bool Flag(int col) const { return Int(col) != 0; }
  bool IsNull(int col) const;
  int ColumnCount() const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, const void* state) : stmt_(stmt), state_(state) {}
  void BindInt(int i, std::int64_t v);
  sqlite3_stmt* stmt_ = nullptr;
  // The connection's state (Conn::State), which outlives every holder.
  const void* state_ = nullptr;
};

// Exclusive hold on the database's one connection, from DB::Acquire until
// destruction. While held, the context that acquired it interrupts a running
// statement when it ends. Never acquire again while holding one: it waits
// for itself.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn();

  // The connection and its lock, shared by the DB and its holders; opaque
  // outside db.cpp.
  struct State;

  // Prepares one statement. SQL text is always a constant of the program;
  // every value goes in through Bind.
  Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and runs one statement; returns the changed rows.
  template <class... Args>
  Result<std::int64_t> Exec(std::string_view sql, const Args&... args) {
    QV_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
    st.Bind(args...);
    return st.Run();
  }
  // Runs a script of several statements without parameters.
  Result<void> ExecScript(std::string_view sql);

 protected:
  friend class DB;
  Conn(std::shared_ptr<State> db, base::DoneRegistration interrupt);
  Error LastError(int rc) const;
  // Ends cancellation for the rest of the hold: COMMIT and ROLLBACK must run
  // to their end whatever happens to the context.
  void StopInterrupts();
  std::shared_ptr<State> db_;
  base::DoneRegistration interrupt_;
};

// A transaction: the connection is held from DB::Begin until Commit,
// Rollback or destruction (which rolls back what was not committed).
class Tx final : public Conn {
 public:
  Tx(Tx&& other) noexcept = default;
  ~Tx() override;
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class DB;
  explicit Tx(Conn&& conn) : Conn(std::move(conn)) {}
  bool open_ = true;
};

// The open database: exactly one SQLite connection (write-ahead log, foreign
// keys enforced, 5 s busy timeout) that every statement of the process goes
// through, one holder at a time. Thread-safe.
class DB {
 public:
  // Opens the SQLite database named by dsn (a path or a file: URI). driver
  // must be empty or "sqlite" in any letter case. Refuses a file that is no
  // SQLite database, and a database that holds tables but no
  // schema_migrations (another program's), before changing anything.
  static Result<DB> Open(std::string_view driver, std::string_view dsn);

  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Applies the embedded migrations not yet recorded in schema_migrations,
  // each in a transaction of its own. Refuses a database that a newer
  // program migrated further, changing nothing.
  Result<void> Migrate(const base::Context& ctx);
  // Closes the connection; later calls fail.
  Result<void> Close();

  // Waits for the connection (or the end of ctx) and holds it.
  Result<Conn> Acquire(const base::Context& ctx);
  // Holds the connection and begins an immediate transaction.
  Result<Tx> Begin(const base::Context& ctx);
  // Runs one statement on the connection; returns the changed rows.
  template <class... Args>
  Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args&... args) {
    QV_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
    return conn.Exec(sql, args...);
  }

  // How many holds of the connection changed rows so far in this process.
  // The same value twice means nothing was written in between, so a read
  // taken in between may be shared; writes of other processes are not seen.
  std::uint64_t Writes() const;

  // Calls fn with the text of every statement prepared from now on.
  void TraceForTest(std::function<void(std::string_view sql)> fn);

 private:
  explicit DB(std::shared_ptr<Conn::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Conn::State> state_;
};

}  // namespace quorvane::store
