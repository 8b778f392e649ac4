// Live events for open pages, the header's status figures and check-now.

#include <string>
#include <utility>
#include <vector>

#include "base/wake.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "scheduler/scheduler.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "web/core/http.h"
#include "web/views/frame.h"

namespace quorvane::web {

void eventHub::subscribe(const std::shared_ptr<httpd::Stream>& stream) {
  std::vector<base::DoneRegistration> dropped;
  std::uint64_t id = 0;
  {
    base::MutexLock lock(mu_);
    id = next_++;
    clients_.emplace(id, client{.stream = stream, .done = {}, .since = published_});
    dropped.swap(ended_);
  }
  changed_.notify_all();
  // Runs at once when the stream has ended already, and then finds the
  // client still without its registration: either way it leaves the set.
  auto done = stream->Context().OnDone([hub = weak_from_this(), id] {
    if (auto h = hub.lock()) h->unsubscribe(id);
  });
  {
    base::MutexLock lock(mu_);
    if (auto it = clients_.find(id); it != clients_.end()) {
      it->second.done = std::move(done);
    } else {
      ended_.push_back(std::move(done));
    }
  }
}

void eventHub::unsubscribe(std::uint64_t id) {
  {
    base::MutexLock lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    ended_.push_back(std::move(it->second.done));
    clients_.erase(it);
  }
  changed_.notify_all();
}

void eventHub::publish(std::string_view event) {
  std::string message = "event: " + std::string(event) + "\ndata: 1\n\n";
  std::vector<target> targets;
  bool handed_over = false;
  bool wake = false;
  {
    base::MutexLock lock(mu_);
    if (running_) {
      queue_.push_back(queued{.seq = ++published_, .message = std::move(message)});
      handed_over = true;
      // run waits only on an empty queue: a later event finds it awake.
      wake = queue_.size() == 1;
    } else {
      targets.reserve(clients_.size());
      for (const auto& [id, c] : clients_) targets.push_back(target{.stream = c.stream, .since = 0});
    }
  }
  if (handed_over) {
    if (wake) ready_.notify_one();
    return;
  }
  deliver(targets, {queued{.seq = 1, .message = std::move(message)}});
}

void eventHub::start(const base::Context& ctx, base::TaskGroup& tasks) {
  {
    base::MutexLock lock(mu_);
    QV_CHECK(!running_, "the server run starts the event delivery once");
    running_ = true;
    stopping_ = false;
  }
  tasks.Go([hub = shared_from_this(), ctx] { hub->run(ctx); });
}

void eventHub::run(const base::Context& ctx) {
  auto stop = ctx.OnDone([this] {
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
    }
    ready_.notify_one();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&]() QV_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    // Publishing goes back to the callers' threads only once nothing is
    // queued, so no later event overtakes a queued one.
    if (queue_.empty()) break;
    std::vector<queued> batch;
    batch.swap(queue_);
    std::vector<target> targets;
    targets.reserve(clients_.size());
    for (const auto& [id, c] : clients_) {
      if (c.since < batch.back().seq) targets.push_back(target{.stream = c.stream, .since = c.since});
    }
    lock.unlock();
    deliver(targets, batch);
    targets.clear();
    lock.lock();
    delivered_ = batch.back().seq;
    changed_.notify_all();
  }
  running_ = false;
}

void eventHub::deliver(const std::vector<target>& targets, const std::vector<queued>& batch) {
  for (const auto& t : targets) {
    for (const auto& e : batch) {
      if (e.seq <= t.since) continue;
      // Refused: the stream is full (or has ended), and the rest of the batch
      // would find it so too, so a stalled stream costs one refusal a batch.
      if (!t.stream->Write(e.message)) break;
    }
  }
}

std::size_t eventHub::clients() const {
  base::MutexLock lock(mu_);
  return clients_.size();
}

bool eventHub::waitClients(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&]() QV_REQUIRES(mu_) { return clients_.size() == n; });
}

bool eventHub::waitDeliveredForTest(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::uint64_t want = published_;
  return changed_.wait_for(lock, timeout, [&]() QV_REQUIRES(mu_) { return delivered_ >= want; });
}

views::HeaderStatus core::Wing::headerStatus(const base::Context& ctx) {
  views::HeaderStatus status;
  if (const auto* source = dynamic_cast<const scheduler::SchedulerStatus*>(deps_.scheduler)) {
    scheduler::Status s = source->Status();
    status.LastScan = s.LastScan;
    status.NextScan = s.NextScan;
    status.Renewing = s.Renewing;
  }
  if (deps_.certs != nullptr) {
    if (auto counts = deps_.certs->Counts(ctx)) {
      status.Certificates = counts->Total;
      status.Errored = counts->Errored;
    }
  }
  if (deps_.agents != nullptr) {
    if (auto counts = deps_.agents->Counts(ctx)) {
      status.AgentsTotal = counts->Total;
      status.AgentsOnline = counts->Online;
    }
  }
  return status;
}

}  // namespace quorvane::web
