#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3_stmt;

namespace quorvane::store {

// A single-row read found no row. Callers test for it with Error::Is.
inline constexpr Sentinel ErrNoRows{"sql: no rows in result set"};
// The engine refused a write for a UNIQUE, FOREIGN KEY, NOT NULL or CHECK rule.
inline constexpr Sentinel ErrConstraint{"constraint failed"};
// Another connection, mostly another process, held the database file
// locked beyond the busy wait.
inline constexpr Sentinel ErrLocked{"database is locked"};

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
  void BindAt(int i, const std::optional<std::int64_t>& v);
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
  // The same without a copy, valid until the statement steps or resets.
  std::string_view TextView(int col) const;
  std::optional<std::string_view> NullableTextView(int col) const;
  std::string Bytes(int col) const;
  std::int64_t Int(int col) const;
  // Any value other than 0 reads as true.
  bool Flag(int col) const { return Int(col) != 0; }
  bool IsNull(int col) const;
  int ColumnCount() const;

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, const void* state, bool keep, std::uint64_t hold)
      : stmt_(stmt), state_(state), keep_(keep), hold_(hold) {}
  void BindInt(int i, std::int64_t v);
  // Gives the statement back to the connection for its next Prepare (or
  // frees it) and lets a waiting close know when it was the last. After its
  // hold ended the engine is not called here: the next holder resets it.
  void Finalize();
  sqlite3_stmt* stmt_ = nullptr;
  // The connection's state (Conn::State), which outlives every holder.
  const void* state_ = nullptr;
  // Whether the statement's text is the whole text it was prepared from, so
  // that text finds it again.
  bool keep_ = false;
  // The hold of the connection it was prepared in: while that hold lasts,
  // whoever finalizes the statement holds the connection.
  std::uint64_t hold_ = 0;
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
  // outside the store's db*.cpp (store/db_internal.h).
  struct State;
  // Transactions committed together with one sync; opaque outside the
  // store's db*.cpp.
  struct Group;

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

class Tx;

// Work a transaction leaves for the end of its group (Tx::BeforeGroupCommit),
// so that one sync makes it durable together with the members' work.
struct GroupStep {
  // Runs once the members' work is done, just before the group's COMMIT, on
  // the thread that commits the group (which holds the connection, so it
  // must not wait for the connection itself), in a savepoint of tx: when it
  // fails, only what it wrote is undone. No context interrupts it.
  std::function<Result<void>(Tx& tx)> Run;
  // Called once the group is on the disk or lost, before any member's
  // Commit returns, with the outcome of the step that ran under its key:
  // Run's error, the group's failure, or success. May be empty.
  std::function<void(const Result<void>& outcome)> Done;
  // Steps of a lower stage run before those of a higher one: a step that
  // reads what others write leaves itself for a later stage.
  int Stage = 0;
};

// A transaction: the connection is held from DB::Begin until Commit,
// Rollback or destruction (which rolls back what was not committed). Its
// work is committed together with that of the transactions that follow it
// on the connection while it waits for the disk (see Conn::Group in
// store/db_internal.h): Commit returns once the disk has it. The connection is released at Commit or Rollback;
// Rollback, and a Commit that fails on its own work, return without waiting
// for the others' sync.
class Tx final : public Conn {
 public:
  Tx(Tx&& other) noexcept = default;
  ~Tx() override;
  Result<void> Commit();
  Result<void> Rollback();
  // Runs work in a savepoint of this transaction: when work fails, what it
  // wrote is undone and the transaction goes on as before it; work's result
  // is returned either way. Savepoints may nest.
  Result<void> Savepoint(const std::function<Result<void>()>& work);
  // Leaves step for the end of this transaction's group, once this
  // transaction commits: a step left in a savepoint that fails, or in a
  // transaction that rolls back or fails to commit, is dropped. The group
  // runs one step per key, the first left under it, and calls the Done of
  // every step left under that key. Steps run by stage, and within one in
  // the order their keys were first left; a step cannot leave another.
  void BeforeGroupCommit(std::string key, GroupStep step);

 private:
  friend class DB;
  friend struct Conn::Group;
  Tx(Conn&& conn, std::shared_ptr<Group> group) : Conn(std::move(conn)), group_(std::move(group)) {}
  enum class Wait { No, ForTheDisk };
  // Gives up the connection and, for ForTheDisk, waits until this
  // transaction's group is on the disk or lost; own is this transaction's
  // own outcome.
  Result<void> End(Result<void> own, Wait wait);
  std::shared_ptr<Group> group_;
  bool open_ = true;
  // Left by this transaction for its group, in order, until it commits.
  std::vector<std::pair<std::string, GroupStep>> steps_;
  // Set on the transaction a group step runs in, which leaves none.
  bool in_step_ = false;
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
  // Closes the connection; later calls fail. Waiting holders fail with
  // "database is closed"; the present holder, an open group and every
  // statement not yet finalized are waited for, so the close is the last
  // use of the connection and folds the log into the database file (the
  // -wal and -shm files are gone after it). Never call it while this thread
  // holds the connection or a statement: it waits for itself.
  Result<void> Close();

  // Waits for the connection (or the end of ctx) and holds it.
  Result<Conn> Acquire(const base::Context& ctx);
  // Holds the connection and begins an immediate transaction.
  Result<Tx> Begin(const base::Context& ctx);
  // Runs one statement in a transaction of its own; returns the changed
  // rows. A PRAGMA runs on the connection outside any transaction, as some
  // settings cannot change inside one.
  template <class... Args>
  Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args&... args) {
    if (IsPragma(sql)) {
      QV_ASSIGN_OR_RETURN(Conn conn, Acquire(ctx));
      return conn.Exec(sql, args...);
    }
    QV_ASSIGN_OR_RETURN(Tx tx, Begin(ctx));
    auto changed = tx.Exec(sql, args...);
    if (!changed) return changed;  // the transaction rolls back
    QV_RETURN_IF_ERROR(tx.Commit());
    return changed;
  }

  // Whether conn holds this database's connection: repositories that write
  // within a caller's transaction check it.
  bool Holds(const Conn& conn) const;

  // How many holds of the connection changed rows so far in this process.
  // The same value twice means nothing was written in between, so a read
  // taken in between may be shared; writes of other processes are not seen.
  std::uint64_t Writes() const;

  // Calls fn with the text of every statement prepared from now on.
  void TraceForTest(std::function<void(std::string_view sql)> fn);
  // At most this many transactions share one commit from now on: 1 commits
  // each alone, as benchmarks compare; 0 restores the store's own limit.
  void LimitGroupForTest(int transactions);

 private:
  explicit DB(std::shared_ptr<Conn::State> state) : state_(std::move(state)) {}
  static bool IsPragma(std::string_view sql);
  std::shared_ptr<Conn::State> state_;
};

}  // namespace quorvane::store
