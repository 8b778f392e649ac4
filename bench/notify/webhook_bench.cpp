// 10,000 events with distinct names dispatched from 8 producer threads to 5
// webhook channels on loopback receivers; one receiver answers only after
// 2 s, and in a second run never answers. The caller's Dispatch latency, the
// deliveries per channel, the drops, peak memory and threads, and the time
// until the four fast channels hold all 10,000.

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "store/channel_repo.h"
#include "store/rule_repo.h"
#include "store/store_testing.h"
#include "../small.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

const int kEvents = quorvane::bench::Size(10000, 200);
constexpr int kProducers = 8;
constexpr int kFast = 4;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void Run(const char* label, bool slow_never_answers) {
  std::atomic<int> got[kFast + 1] = {};
  httpd::Runtime runtime(httpd::RuntimeOptions{.IOThreads = 2, .Workers = 16});
  httpd::Router router;
  router.Handle("POST /fast/{n}", [&](httpd::Request& req, httpd::Response& res) {
    (void)req.ReadAllBody();
    got[std::stoi(std::string(req.PathValue("n")))]++;
    res.WriteHeader(204);
  });
  router.Handle("POST /slow", [&](httpd::Request& req, httpd::Response& res) {
    (void)req.ReadAllBody();
    got[kFast]++;
    if (slow_never_answers) {
      res.Defer();
      return;
    }
    req.Context().WaitFor(std::chrono::seconds(2));
    res.WriteHeader(204);
  });
  auto server = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler(), .Runtime = &runtime});
  if (!server) {
    std::printf("listen: %s\n", server.error().Message().c_str());
    return;
  }
  const int port = (*server)->Port();

  store::testing::TestDB db;
  store::ChannelRepo channels(db.db());
  store::RuleRepo rules(db.db());
  crypto::Cipher cipher = store::testing::TestCipher();
  auto logger = logging::New("error", "text");
  std::vector<std::string> ids;
  {
    notify::Dispatcher d(&channels, &rules, cipher, logger, {.Window = std::chrono::hours(1), .DrainDeadline = std::chrono::seconds(1)});
    for (int i = 0; i <= kFast; ++i) {
      std::string url = i < kFast ? "http://127.0.0.1:" + std::to_string(port) + "/fast/" + std::to_string(i)
                                  : "http://127.0.0.1:" + std::to_string(port) + "/slow";
      store::NotificationChannel ch{.Name = "hook" + std::to_string(i), .Type = "webhook",
                                    .ConfigEnc = *d.EncodeConfig({{"url", url}, {"language", "en"}}), .Enabled = true};
      (void)channels.Create(db.ctx(), ch);
      (void)rules.ReplaceForChannel(db.ctx(), ch.ID, {"renew_failed"});
      ids.push_back(ch.ID);
    }
    const int threads_before = Threads();
    std::vector<std::vector<double>> lat(kProducers);
    const auto start = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = p; i < kEvents; i += kProducers) {
          notify::Event ev;
          ev.Trigger = "renew_failed";
          ev.CommonName = "host" + std::to_string(i) + ".example.org";
          auto t0 = Clock::now();
          d.Dispatch(db.ctx(), ev);
          lat[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : producers) t.join();
    int peak_threads = Threads();
    // Bounded: the fast channels either hold everything or stop growing
    // for two seconds (a loaded machine pauses a delivery for a while).
    double fast_done_s = -1;
    int last = -1;
    int still = 0;
    for (int round = 0; round < 1200; ++round) {
      int sum = 0;
      for (int i = 0; i < kFast; ++i) sum += got[i];
      peak_threads = std::max(peak_threads, Threads());
      if (sum == kFast * kEvents) {
        fast_done_s = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
      still = sum == last ? still + 1 : 0;
      if (still >= 40) break;
      last = sum;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
    std::printf("figure %s_dispatch_p50: %.3f ms\n", label, pct(0.50));
    std::printf("figure %s_dispatch_p99: %.3f ms\n", label, pct(0.99));
    std::printf("ratio %s_dispatch_p99_vs_goal_5ms: %.2f\n", label, pct(0.99) / 5);
    std::printf("figure %s_dispatch_max: %.3f ms\n", label, all.back());
    int fast_total = 0;
    for (int i = 0; i < kFast; ++i) {
      std::printf("figure %s_deliveries_fast%d: %d count\n", label, i, got[i].load());
      fast_total += got[i];
    }
    std::printf("figure %s_deliveries_fast_total: %d count\n", label, fast_total);
    std::printf("ratio %s_deliveries_fast_vs_goal_all: %.3f\n", label, static_cast<double>(fast_total) / (kFast * kEvents));
    std::printf("figure %s_deliveries_slow: %d count\n", label, got[kFast].load());
    // Every event reaches the dispatcher once per channel; what was not delivered was dropped or cut off.
    std::printf("figure %s_not_delivered_fast: %d count\n", label, kFast * kEvents - fast_total);
    std::printf("figure %s_fast_channels_complete: %.2f s\n", label, fast_done_s);
    std::printf("figure %s_threads_before: %d count\n", label, threads_before);
    std::printf("figure %s_threads_peak: %d count\n", label, peak_threads);
    std::printf("ratio %s_threads_peak_vs_before: %.2f\n", label, static_cast<double>(peak_threads) / threads_before);
    d.Stop();
  }
  // What the queues refused is recorded on each channel.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto ch = channels.Get(db.ctx(), ids[i]);
    std::string err = ch && *ch ? (*ch)->LastError : "";
    std::printf("figure %s_last_error_hook%zu: %s\n", label, i, err.empty() ? "none" : err.c_str());
  }
  const double rss_mib = static_cast<double>(PeakRSSKiB()) / 1024.0;
  std::printf("figure %s_peak_rss: %.1f MiB\n", label, rss_mib);
  std::printf("ratio %s_peak_rss_vs_goal_100MB: %.2f\n", label, rss_mib * 1.048576 / 100);
}

}  // namespace

int main() {
  Run("slow_receiver", false);
  Run("silent_receiver", true);
  return 0;
}
