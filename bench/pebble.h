#pragma once

// What the benchmarks that order from pebble share: the validation delay
// (PEBBLE_VA_NOSLEEP=0) a run drew, read from pebble's log (the floor of a
// paced batch is its longest delay plus one order's round trips), and the
// transport that keeps pebble 2.4 clear of its deadlock.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "acme/transport.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/wake.h"
#include "peers/pebble.h"

namespace quorvane::bench {

// The longest validation delay pebble logged after byte offset from of its log.
inline double LongestValidationDelay(const peers::Pebble& pebble, std::size_t from) {
  auto log = base::ReadFile(pebble.LogPath(), 256u << 20);
  if (!log || log->size() <= from) return 0;
  constexpr std::string_view kMark = "Sleeping for ";
  double longest = 0;
  for (auto at = log->find(kMark, from); at != std::string::npos; at = log->find(kMark, at + 1)) {
    longest = std::max(longest, std::atof(log->c_str() + at + kMark.size()));
  }
  return longest;
}

inline std::size_t LogSize(const peers::Pebble& pebble) {
  std::error_code ec;
  auto n = std::filesystem::file_size(pebble.LogPath(), ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// Pebble 2.4 deadlocks when a new order is created while its background
// work for other orders runs: the new order holds its store's read lock and
// waits for an authorisation's or order's lock, which a validation or an
// issuance holds while it waits to write to the store. So the orders of one
// run ask for their new orders one at a time, and only once every order
// exists do they go on (challenges, validation, polling, finalisation, all
// overlapping). An order waiting for the others pauses (base::PauseUntil),
// so on a renewal fiber the other orders of its thread go on to create
// theirs. Beneath it the program's own transport for the CA, so the orders
// share its connections and what the first order learned.
class NewOrdersFirst final : public acme::Transport {
 public:
  using Clock = std::chrono::steady_clock;
  NewOrdersFirst(std::shared_ptr<acme::Transport> inner, int orders) : inner_(std::move(inner)), left_(orders) {}
  acme::SessionCache* Sessions() override { return inner_->Sessions(); }
  // When the last order was created.
  Clock::time_point CreatedAt() {
    std::lock_guard lock(mu_);
    return created_at_;
  }
  Result<acme::HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                std::string_view body, std::string_view content_type) override {
    if (!url.ends_with("/order-plz")) return inner_->Do(ctx, method, url, body, content_type);
    auto r = [&] {
      std::lock_guard create(create_mu_);
      return inner_->Do(ctx, method, url, body, content_type);
    }();
    base::Notifier all;
    {
      std::lock_guard lock(mu_);
      if (--left_ <= 0) {
        created_at_ = Clock::now();
        for (base::Notifier* w : waiters_) w->Signal();
        waiters_.clear();
        return r;
      }
      waiters_.push_back(&all);
    }
    while (true) {
      {
        // Seen under the lock that the last order signalled under: no signal is still to come.
        std::lock_guard lock(mu_);
        if (left_ <= 0) return r;
      }
      const base::Clock& clock = base::RealClock::Get();
      base::PauseUntil(all, clock, clock.Now() + std::chrono::minutes(1));
    }
  }

 private:
  std::shared_ptr<acme::Transport> inner_;
  std::mutex create_mu_;
  std::mutex mu_;
  std::vector<base::Notifier*> waiters_;
  int left_;
  Clock::time_point created_at_;
};

}  // namespace quorvane::bench
