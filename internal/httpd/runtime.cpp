#include <algorithm>
#include <thread>

#include <pthread.h>

#include "httpd/server_internal.h"

namespace quorvane::httpd {

namespace asio = boost::asio;

namespace {

int DefaultIOThreads() {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(cores, 4);
}

int DefaultWorkers() {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(16, 4 * cores);
}

}  // namespace

namespace internal {

Lane::Lane() : ctx(1), work(asio::make_work_guard(ctx)), tick(ctx) {}

void Lane::Add(SessionBase* s) {
  sessions.insert(s);
  if (!ticking) ScheduleTick();
}

void Lane::Sweep() {
  Ticks now = NowTicks();
  std::vector<SessionBase*> all(sessions.begin(), sessions.end());
  for (SessionBase* s : all) {
    if (sessions.contains(s)) s->CheckDeadline(now);
  }
  if (sessions.empty() || ticking) return;
  ScheduleTick();
}

void Lane::ScheduleTick() {
  ticking = true;
  tick.expires_after(kTick);
  tick.async_wait([this](const boost::system::error_code& ec) {
    ticking = false;
    if (!ec) Sweep();
  });
}

}  // namespace internal

Runtime::Impl::Impl(const RuntimeOptions& options)
    : io_threads(options.IOThreads > 0 ? options.IOThreads : DefaultIOThreads()),
      pool(std::make_unique<internal::WorkerPool>(options.Workers > 0 ? options.Workers : DefaultWorkers(),
                                                  std::max<std::size_t>(1, options.MaxQueued))) {
  for (int i = 0; i < io_threads; i++) lanes.push_back(std::make_unique<internal::Lane>());
  for (auto& lane : lanes) {
    threads.emplace_back([l = lane.get()] { l->ctx.run(); });
    pthread_setname_np(threads.back().native_handle(), "httpd-io");
  }
}

Runtime::Impl::~Impl() {
  QV_CHECK(servers.load() == 0, "servers are destroyed before the runtime they run on");
  pool.reset();
  for (auto& lane : lanes) {
    asio::post(lane->ctx, [l = lane.get()] {
      l->tick.cancel();
      l->work.reset();
    });
  }
  for (auto& t : threads) t.join();
}

Runtime::Runtime(const RuntimeOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

RuntimeStats Runtime::Stats() const {
  return RuntimeStats{.IOThreads = impl_->io_threads,
                      .Workers = impl_->pool->Threads(),
                      .BusyWorkers = impl_->pool->Busy(),
                      .QueuedRequests = impl_->pool->Queued()};
}

}  // namespace quorvane::httpd
