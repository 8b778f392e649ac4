// The group commit: the steps the members left, then one COMMIT and one
// sync for the whole group (see Conn::Group).

#include "store/db.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "store/db_internal.h"

namespace quorvane::store {

namespace internal {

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

}  // namespace internal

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
      outcomes.emplace_back(internal::LostError(s));
      continue;
    }
    s.member_hold = true;
    s.changes_at_hold = sqlite3_total_changes64(s.db);
    Tx tx(Conn(s.shared_from_this(), base::DoneRegistration()), nullptr);
    tx.in_step_ = true;
    Result<void> out = Ok();
    if (int rc = internal::RunOwn(s, internal::Own::Savepoint); rc != SQLITE_OK) {
      out = internal::EngineError(s.db, rc);
    } else {
      out = st.Step.Run(tx);
      if (out) {
        if (int released = internal::RunOwn(s, internal::Own::Release); released != SQLITE_OK) {
          out = internal::EngineError(s.db, released);
        }
      }
      if (!out && sqlite3_get_autocommit(s.db) == 0) internal::DropSavepoint(s);
    }
    internal::CountWrite(s);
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

}  // namespace quorvane::store
