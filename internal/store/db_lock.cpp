// The connection's lock: who holds the connection, who waits for it, and
// to whom a holder hands it on.

#include "store/db.h"

#include <iterator>
#include <memory>
#include <mutex>

#include "store/db_internal.h"

namespace quorvane::store {

namespace internal {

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

void PassOnAndWake(Conn::State& s, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Waiter> next = PassOn(s, lock);
  lock.unlock();
  if (next) next->cv.notify_one();
}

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

}  // namespace internal

}  // namespace quorvane::store
