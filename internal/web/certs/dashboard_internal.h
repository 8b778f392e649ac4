#pragma once

// The store rows of the dashboard and the read that requests overlapping
// between two writes share. Shared by the .cpp files of package web and its
// tests only.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"

namespace quorvane::web {

// Everything one dashboard request reads from the store, raw: the request
// turns it into view rows in its own language and at its own time.
struct dashboardRead {
  // Every certificate by common name, EAB keys left sealed.
  Result<std::vector<store::Certificate>> Certs = std::vector<store::Certificate>{};
  // Every task without its configuration, by certificate ID; empty when
  // they cannot be listed (logged by the reader).
  std::vector<store::DeploymentTask> Tasks;
  // Where each certificate's tasks lie in Tasks: [first, last).
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> TaskRuns;
  // Distinct agents per certificate; absent when they cannot be counted.
  std::optional<std::map<std::string, std::int64_t>> AgentCounts;
  // Every agent; absent without an agent store or when they cannot be listed.
  std::optional<std::vector<store::Agent>> Agents;
  // Display names by agent ID, of Agents.
  std::map<std::string, std::string> AgentNames;
};

// One read shared by every caller that asks while an earlier caller's read
// is under way or still in use, provided nothing was written to db since
// that read began. Once no caller holds it the read is dropped: this shares,
// it does not keep. Without a database each caller reads on its own.
template <class T>
class sharedRead {
 public:
  explicit sharedRead(const store::DB* db) : db_(db) {}

  // The shared value, or the result of read (run on this thread) when there
  // is none to share.
  std::shared_ptr<const T> Get(const std::function<T()>& read) {
    if (db_ == nullptr) return std::make_shared<const T>(read());
    // Taken before the read begins: a write that ends later changes it, so
    // a caller arriving after that write reads again.
    const std::uint64_t writes = db_->Writes();
    std::shared_ptr<slot> s;
    bool mine = false;
    {
      base::MutexLock lock(mu_);
      s = last_.lock();
      if (!s || lastWrites_ != writes) {
        s = std::make_shared<slot>();
        last_ = s;
        lastWrites_ = writes;
        mine = true;
      }
    }
    const T* got = nullptr;
    if (mine) {
      T value = read();
      {
        base::MutexLock lock(s->mu);
        s->value = std::move(value);
        got = &*s->value;
      }
      s->cv.notify_all();
    } else {
      std::unique_lock lock(s->mu);
      s->waiting++;
      s->cv.wait(lock, [&]() QV_REQUIRES(s->mu) { return s->value.has_value(); });
      s->waiting--;
      got = &*s->value;
    }
    return std::shared_ptr<const T>(s, got);
  }

  // Callers waiting now for a read under way, for tests.
  std::size_t WaitingForTest() {
    base::MutexLock lock(mu_);
    std::shared_ptr<slot> s = last_.lock();
    if (!s) return 0;
    base::MutexLock inner(s->mu);
    return s->waiting;
  }

 private:
  struct slot {
    base::Mutex mu;
    std::condition_variable_any cv;
    std::size_t waiting QV_GUARDED_BY(mu) = 0;
    std::optional<T> value QV_GUARDED_BY(mu);
  };
  const store::DB* db_;
  base::Mutex mu_;
  std::weak_ptr<slot> last_ QV_GUARDED_BY(mu_);
  std::uint64_t lastWrites_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::web
