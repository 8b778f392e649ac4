#pragma once

// What the files of the database connection share: the connection's state
// and lock, the group of transactions committed together, and the helpers
// that hand the connection on. Included by store/db*.cpp only.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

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
  // wait for it on a lock of the group's own, not the connection's, so the
  // many woken by one commit do not queue for that lock behind the next
  // hand-off. Not with the atomic's own wait: GCC 12's library loses its
  // wake-ups where it has no futex (Windows), and a member waited for ever.
  std::atomic<int> done{0};
  std::mutex done_mu;
  std::condition_variable done_cv;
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
    {
      std::lock_guard lock(done_mu);
      done.store(1, std::memory_order_release);
    }
    done_cv.notify_all();
  }

  void WaitUntilDone() {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done.load(std::memory_order_acquire) != 0; });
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

namespace internal {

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

}  // namespace internal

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
  std::list<std::shared_ptr<internal::Waiter>> waiters;
  int members_waiting = 0;
  int plain_waiting = 0;
  std::shared_ptr<Group> group;
  int group_limit = internal::kGroupLimit;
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
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, internal::TextHash, std::equal_to<>> kept;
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

namespace internal {

// Called by the engine every few hundred instructions of a running statement:
// it stops statements whose holder's context ended before the statement
// began, which sqlite3_interrupt alone does not cover.
int StopWhenDone(void* arg);

// The engine's error for rc, tagged ErrConstraint for a refused write and
// ErrLocked for a lock it could not take.
Error EngineError(sqlite3* db, int rc);

// "database is closed".
Error ClosedError();

// The statements of Conn::State::own, in its order.
enum class Own { Begin, Commit, Rollback, Savepoint, Release, RollbackTo, Nested, ReleaseNested, RollbackNested };

// Runs one of the connection's own statements; the caller holds the
// connection. Returns the engine's result code, SQLITE_OK when it ran.
int RunOwn(Conn::State& s, Own which);

// Gives up a transaction's savepoint and the work in it.
void DropSavepoint(Conn::State& s);

// Counts the hold as a write when it changed rows. Counted before the
// connection is free, so whoever holds it next, or reads Writes after that,
// sees the change counted. A rolled-back change counts too: a reader may
// read again for nothing, never miss one.
void CountWrite(Conn::State& s);

// Why the engine ended the outer transaction under the present holder.
Error LostError(const Conn::State& s);

// Commits the open group on the connection the caller holds, after its
// steps, and wakes its members. lock holds mu on entry and on return; it is
// let go for the steps and the COMMIT.
void CommitGroup(Conn::State& s, std::unique_lock<std::mutex>& lock);

// Ends the present hold (mu held): commits the group when nobody is there to
// join it, then hands the connection to the next waiter, or frees it.
// Returns the waiter it granted the connection to, to be woken once mu is
// let go.
std::shared_ptr<Waiter> PassOn(Conn::State& s, std::unique_lock<std::mutex>& lock);

// PassOn, then lets lock go and wakes the waiter PassOn granted the
// connection to; returns with lock let go.
void PassOnAndWake(Conn::State& s, std::unique_lock<std::mutex>& lock);

// Waits until the connection is this thread's (busy set for it) or fails:
// "database is closed", or the end of ctx. lock holds mu on entry, and on
// return when the connection is this thread's.
Result<void> WaitForTurn(Conn::State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Waiter>& waiter,
                         const base::Context& ctx);

// Resets a statement handed back and keeps it for the next Prepare of its
// text, or frees it; the caller holds the connection.
void GiveBack(Conn::State& state, sqlite3_stmt* st, bool keep);

// Starts a hold on the thread the connection was just granted to, and
// gives back the statements finalized since the last one ended.
void StartHold(Conn::State& state);

}  // namespace internal

}  // namespace quorvane::store
