// A member transaction of a group: its savepoint, its commit into the
// group and its wait for the group's sync.

#include "store/db.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/db_internal.h"

namespace quorvane::store {

// ---- Tx

Tx::~Tx() {
  if (db_ && open_) {
    open_ = false;
    StopInterrupts();
    internal::DropSavepoint(*db_);
    (void)End(Ok(), Wait::No);
  }
}

Result<void> Tx::Commit() {
  QV_CHECK(open_, "a transaction is committed or rolled back once");
  open_ = false;
  // The work is done; an interrupted commit would leave the caller guessing.
  StopInterrupts();
  QV_CHECK(!in_step_, "a group step runs in the group's transaction and commits with it");
  int rc = internal::RunOwn(*db_, internal::Own::Release);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    internal::DropSavepoint(*db_);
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
  int rc = internal::RunOwn(*db_, internal::Own::RollbackTo);
  if (rc == SQLITE_OK) rc = internal::RunOwn(*db_, internal::Own::Release);
  // Without the outer transaction there is nothing left to roll back.
  if (rc != SQLITE_OK && sqlite3_get_autocommit(db_->db) == 0) return End(LastError(rc), Wait::No);
  return End(Ok(), Wait::No);
}

Result<void> Tx::Savepoint(const std::function<Result<void>()>& work) {
  QV_CHECK(open_, "a savepoint opens only inside an open transaction");
  if (int rc = internal::RunOwn(*db_, internal::Own::Nested); rc != SQLITE_OK) return LastError(rc);
  const std::size_t steps_before = steps_.size();
  Result<void> done = work();
  if (done) {
    int rc = internal::RunOwn(*db_, internal::Own::ReleaseNested);
    if (rc == SQLITE_OK) return done;
    done = LastError(rc);
  }
  steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(steps_before), steps_.end());
  // Where the engine ended the whole transaction there is no savepoint
  // left; End then tells the group it is lost.
  if (internal::RunOwn(*db_, internal::Own::RollbackNested) == SQLITE_OK) {
    internal::RunOwn(*db_, internal::Own::ReleaseNested);
  }
  return done;
}

Result<void> Tx::End(Result<void> own, Wait wait) {
  // The hold ends here, so the base destructor has nothing left to release.
  auto state = std::move(db_);
  auto group = std::move(group_);
  internal::CountWrite(*state);
  state->hold.store(0, std::memory_order_release);
  std::unique_lock lock(state->mu);
  if (group->done.load(std::memory_order_relaxed) == 0 && state->group == group &&
      sqlite3_get_autocommit(state->db) != 0) {
    // The engine ended the outer transaction: the group is lost, and the
    // steps its members left are told so without running.
    state->group = nullptr;
    Error lost = internal::LostError(*state);
    auto steps = std::move(group->steps);
    group->steps.clear();
    if (!steps.empty()) {
      lock.unlock();
      group->Tell(steps, lost);
      lock.lock();
    }
    group->Finish(std::move(lost));
  }
  internal::PassOnAndWake(*state, lock);
  if (wait == Wait::No) return own;
  group->WaitUntilDone();
  if (!own) return own;
  if (group->failure) return *group->failure;
  return Ok();
}

void Tx::BeforeGroupCommit(std::string key, GroupStep step) {
  QV_CHECK(open_ && !in_step_, "steps are left by an open member transaction, never by a step");
  steps_.emplace_back(std::move(key), std::move(step));
}

}  // namespace quorvane::store
