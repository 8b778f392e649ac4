// Live events of the web server at scale: STREAMS signed-in GET /events
// streams on loopback, held by a client process of their own (this program
// run as "client"), beside the same fan-out through the bare HTTP framework.
// Prints the server process's threads and resident memory at rest and with
// the streams open, the time of one publish, the time until each stream has
// the event (p50, p99, all), and the time of the page frame's user record at
// 10,000 certificates and 1,000 agents, with and without a real update
// manager (its feed, served by nginx, checked once and announcing a next
// major that an administrator dismissed).
//
//   quorvane_web_events_bench [STREAMS]        (default 10000)
//   quorvane_web_events_bench client PORT N COOKIE

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/wake.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/repos.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"
#include "httpd/pki_testing.h"
#include "peers/nginx.h"
#include "selfupdate/manager.h"
#include "selfupdate/updater.h"
#include "updatesig/updatesig.h"
#include "updatesig/updatesig_testing.h"
#include "web/server.h"
#include "web/views/frame.h"
#include "../small.h"
#include "../temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace quorvane;

const int kRounds = bench::Size(5, 1);
// Client sockets spread over this many loopback addresses, so no one
// address holds more than a few hundred connections.
constexpr int kSourceAddresses = 20;

void RaiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Figures {
  long RSSKB = 0;
  long Threads = 0;
};

Figures ProcessFigures() {
  std::ifstream in("/proc/self/status");
  Figures f;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) f.RSSKB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.Threads = std::stol(line.substr(8));
  }
  return f;
}

// ---- the client process -------------------------------------------------

struct Conn {
  int fd = -1;
  std::string in;
  std::size_t events = 0;  // "data: 1" lines seen
  bool ready = false;
  std::int64_t got_ns = 0;
};

int ConnectFrom(int port, int source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(source));
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t CountOf(const std::string& s, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) n++;
  return n;
}

// Reads what arrived; returns how many connections reached want events
// (want 0: the connected comment) with this read.
int Drain(int epoll, std::vector<Conn>& conns, std::size_t want, int timeout_ms) {
  epoll_event events[1024];
  int reached = 0;
  int got = ::epoll_wait(epoll, events, 1024, timeout_ms);
  std::int64_t now = NowNs();
  char buf[4096];
  for (int i = 0; i < got; i++) {
    Conn& c = conns[events[i].data.u64];
    ssize_t n;
    while ((n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) c.in.append(buf, static_cast<std::size_t>(n));
    if (want == 0) {
      if (!c.ready && c.in.find(": connected\n\n") != std::string::npos) {
        c.ready = true;
        reached++;
      }
      continue;
    }
    std::size_t before = c.events;
    // Count whole events and keep only what follows the last one.
    constexpr std::string_view kEnd = "data: 1\n\n";
    if (auto last = c.in.rfind(kEnd); last != std::string::npos) {
      c.events += CountOf(c.in, kEnd);
      c.in.erase(0, last + kEnd.size());
    }
    if (before < want && c.events >= want) {
      c.got_ns = now;
      reached++;
    }
  }
  return reached;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Opens n streams, says "ready", then for each round waits for every stream
// to have the event, reads the publish instant from stdin and reports the
// delays: "p50_ms p99_ms max_ms received".
int RunClient(int port, int n, const std::string& cookie) {
  RaiseFileLimit();
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<std::size_t>(n));
  std::string request = fmt::format("GET /events HTTP/1.1\r\nHost: bench\r\nCookie: {}\r\n\r\n", cookie);
  int opened = 0, ready = 0;
  auto deadline = Clock::now() + 120s;
  while (ready < n && Clock::now() < deadline) {
    // A few hundred connects in flight at a time, so the listen backlog holds them.
    while (opened < n && opened - ready < 256) {
      Conn& c = conns[static_cast<std::size_t>(opened)];
      c.fd = ConnectFrom(port, opened % kSourceAddresses);
      if (c.fd < 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        return 1;
      }
      // Connecting: the request goes out once the socket is writable.
      pollfd p{.fd = c.fd, .events = POLLOUT, .revents = 0};
      ::poll(&p, 1, 5000);
      ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<std::uint64_t>(opened);
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
      opened++;
    }
    ready += Drain(epoll, conns, 0, 100);
  }
  if (ready < n) {
    std::fprintf(stderr, "only %d of %d streams opened\n", ready, n);
    return 1;
  }
  for (auto& c : conns) c.in.clear();
  std::printf("ready\n");
  std::fflush(stdout);

  for (std::size_t round = 1; round <= static_cast<std::size_t>(kRounds); round++) {
    int done = 0;
    deadline = Clock::now() + 60s;
    while (done < n && Clock::now() < deadline) done += Drain(epoll, conns, round, 1000);
    long long t0 = 0;
    if (std::scanf("%lld", &t0) != 1) return 1;
    std::vector<double> delays;
    delays.reserve(conns.size());
    for (const auto& c : conns) {
      if (c.events >= round) delays.push_back(static_cast<double>(c.got_ns - t0) / 1e6);
    }
    std::printf("%.3f %.3f %.3f %d\n", Percentile(delays, 0.5), Percentile(delays, 0.99),
                delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()), done);
    std::fflush(stdout);
  }
  for (auto& c : conns) ::close(c.fd);
  return 0;
}

// ---- the server process ---------------------------------------------------

// The client process with its standard input and output on pipes.
class Client {
 public:
  Client(int port, int n, const std::string& cookie) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    auto pid = base::SpawnInGroup({.Program = "/proc/self/exe",
                                   .Args = {"quorvane_web_events_bench", "client", std::to_string(port),
                                            std::to_string(n), cookie},
                                   .StdinFD = in[0],
                                   .StdoutFD = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (pid) pid_ = *pid;
  }
  ~Client() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Line() {
    char buf[256];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return "";
    return buf;
  }
  void Send(std::int64_t t0) {
    std::fprintf(to_, "%lld\n", static_cast<long long>(t0));
    std::fflush(to_);
  }

 private:
  int pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct FanoutFigures {
  bool ok = false;
  Figures open;
  double publish_ms = 0;  // median of the rounds
  double p50 = 0, p99 = 0, all = 0;  // medians of the rounds
};

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// Opens n streams through the client, then publishes kRounds times.
FanoutFigures MeasureFanout(int port, int n, const std::string& cookie, const std::function<bool(std::size_t)>& wait_subscribed,
                            const std::function<void()>& publish) {
  FanoutFigures f;
  Client client(port, n, cookie);
  if (client.Line() != "ready\n" || !wait_subscribed(static_cast<std::size_t>(n))) {
    std::fprintf(stderr, "the streams did not open\n");
    return f;
  }
  f.open = ProcessFigures();
  std::vector<double> publish_ms, p50, p99, all;
  for (int round = 0; round < kRounds; round++) {
    std::int64_t t0 = NowNs();
    publish();
    publish_ms.push_back(static_cast<double>(NowNs() - t0) / 1e6);
    client.Send(t0);
    double a = 0, b = 0, c = 0;
    int received = 0;
    if (std::sscanf(client.Line().c_str(), "%lf %lf %lf %d", &a, &b, &c, &received) != 4 || received != n) {
      std::fprintf(stderr, "round %d: %d of %d streams got the event\n", round, received, n);
      return f;
    }
    p50.push_back(a);
    p99.push_back(b);
    all.push_back(c);
  }
  f.ok = true;
  f.publish_ms = Median(publish_ms);
  f.p50 = Median(p50);
  f.p99 = Median(p99);
  f.all = Median(all);
  return f;
}

// The framework alone: streams kept in a list and written in turn.
class BareHub {
 public:
  void Add(std::shared_ptr<httpd::Stream> s) {
    base::MutexLock lock(mu_);
    streams_.push_back(std::move(s));
  }
  std::size_t Size() {
    base::MutexLock lock(mu_);
    return streams_.size();
  }
  void Publish(const std::string& event) {
    std::vector<std::shared_ptr<httpd::Stream>> all;
    {
      base::MutexLock lock(mu_);
      all = streams_;
    }
    for (const auto& s : all) s->Write(event);
  }

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<httpd::Stream>> streams_ QV_GUARDED_BY(mu_);
};

// The server's event task, as the server program starts it: publishing
// hands the event over, and the task writes it into the streams. Ended and
// joined on every way out.
class EventTask {
 public:
  explicit EventTask(web::Server& server) : EventTask(server, base::WithCancel(base::Context::Background())) {}
  ~EventTask() {
    stop_();
    tasks_.Wait();
  }

 private:
  EventTask(web::Server& server, std::pair<base::Context, base::CancelFunc> c)
      : ctx_(std::move(c.first)), stop_(std::move(c.second)) {
    server.StartEvents(ctx_, tasks_);
  }
  base::Context ctx_;
  base::CancelFunc stop_;
  base::TaskGroup tasks_;
};

int RunServer(int n) {
  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = ::quorvane::bench::TempDir("web-events-bench");
  auto opened = store::DB::Open("sqlite", (dir.Path() / "bench.db").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Message().c_str());
    return 1;
  }
  store::DB db = std::move(*opened);
  base::Context ctx = base::Context::Background();
  if (!db.Migrate(ctx)) return 1;
  store::Repos repos(db);
  store::SessionRepo& sessions = repos.sessions;
  store::CertificateRepo& certs = repos.certs;
  store::AgentRepo& agents = repos.agents;

  // 10,000 certificates, 200 of them in error, and 1,000 agents, half online.
  (void)db.Exec(ctx, "PRAGMA synchronous = OFF");
  for (int i = 0; i < 10000; i++) {
    store::Certificate c{.CommonName = fmt::format("host{:05}.example", i), .Status = i % 50 == 0 ? "error" : "active"};
    if (!certs.Create(ctx, c)) return 1;
  }
  for (int i = 0; i < 1000; i++) {
    store::Agent a{.Name = fmt::format("agent{}", i), .Status = i % 2 == 0 ? "online" : "offline"};
    if (!agents.Create(ctx, a)) return 1;
  }
  (void)db.Exec(ctx, "PRAGMA synchronous = NORMAL");
  auto session = sessions.Create(ctx, "vic", "viewer", 12h);
  if (!session) return 1;
  std::string cookie = fmt::format("quorvane_session={}", session->Token.View());

  httpd::Runtime runtime;
  web::ServerOptions options;
  options.UseRepos(repos);
  options.version = "v1.0.0.1+abcdef1";
  auto server = web::NewServer(std::move(options));
  EventTask events(*server);
  httpd::Router router;
  server->PublicRoutes(router);
  server->UIRoutes(router);
  auto ours_listener = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler(), .Runtime = &runtime});
  if (!ours_listener) return 1;

  // The framework alone, on a listener of its own: streams kept in a list.
  BareHub hub;
  httpd::Router bare_router;
  bare_router.Handle("GET /events", [&hub](httpd::Request&, httpd::Response& res) {
    res.Header().Set("Content-Type", "text/event-stream");
    auto s = res.StartStream({.MaxPending = 9});
    s->Write(": connected\n\n");
    hub.Add(std::move(s));
  });
  auto bare_listener =
      httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = bare_router.AsHandler(), .Runtime = &runtime});
  if (!bare_listener) return 1;

  // At rest: both listeners up, no stream open yet.
  Figures rest = ProcessFigures();
  FanoutFigures ours = MeasureFanout(
      (*ours_listener)->Port(), n, cookie, [&](std::size_t want) { return server->WaitEventClientsForTest(want, 120s); },
      [&] { server->PublishForTest("certificates"); });
  (*ours_listener)->Close();
  FanoutFigures bare = MeasureFanout(
      (*bare_listener)->Port(), n, cookie,
      [&hub](std::size_t want) {
        for (int i = 0; i < 1200 && hub.Size() < want; i++) std::this_thread::sleep_for(100ms);
        return hub.Size() >= want;
      },
      [&hub] { hub.Publish("event: certificates\ndata: 1\n\n"); });
  (*bare_listener)->Close();
  if (!bare.ok || !ours.ok) return 1;

  // The page frame's user record, as every full page builds it.
  std::vector<double> view_ms;
  for (int i = 0, calls = bench::Size(201, 3); i < calls; i++) {
    auto t0 = Clock::now();
    web::views::User u = server->ViewUserForTest("vic", "viewer", "csrf");
    view_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (u.Status.Certificates != 10000 || u.Status.AgentsTotal != 1000) return 1;
  }

  // The same with the real update manager: a feed checked once that
  // announces the next major, which an administrator dismissed.
  base::FakeClock feed_clock{updatesig::testing::kTestNow};
  auto feed_dir = bench::TempDir("qv-bench-feed");
  auto pki = httpd::TestPKI::Make(feed_dir.Path());
  if (!pki) return 1;
  auto nginx = peers::Nginx::Start({.CertFile = pki->ServerCertA, .KeyFile = pki->ServerKeyA, .ServeFiles = true});
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().Message().c_str());
    return 1;
  }
  updatesig::testing::Hierarchy signer;
  const std::string manifest = R"({"version":"v1.0.0.1","notes":"","binaries":{},)"
                               R"("next_major":{"version":"v2.0.0.1","notes":"https://example.test/v2"}})";
  const auto channel = (*nginx)->WebRoot() / "update" / "quorvane";
  std::filesystem::create_directories(channel);
  if (!base::WriteFileAtomic(channel / "latest.json", manifest, base::FileMode::Public) ||
      !base::WriteFileAtomic(channel / "latest.json.casig", signer.Sign(updatesig::kManifestName, manifest),
                             base::FileMode::Public) ||
      !base::WriteFileAtomic(feed_dir.Path() / "quorvane-server", "#!/bin/sh\n", base::FileMode::Executable)) {
    return 1;
  }
  auto ca = base::ReadFile(pki->CACert);
  if (!ca) return 1;
  auto manager = selfupdate::NewManager(
      {.Updater = selfupdate::Updater(
           {.FeedBase = "https://127.0.0.1:" + std::to_string((*nginx)->HTTPSPort()) + "/update/quorvane",
            .Trust = updatesig::NewTrust({signer.Root.DER()}).value(),
            .Client = {.CAPEM = *ca, .Proxy = httpc::Proxy{}},
            .Program = feed_dir.Path() / "quorvane-server",
            .Clock = &feed_clock}),
       .Mode = "notify",
       .Current = "v1.0.0.1",
       .Clock = &feed_clock});
  auto checked = manager->Check(ctx);
  if (checked.Err || !checked.Status.NextMajor) {
    std::fprintf(stderr, "feed check: %s\n", checked.Err ? checked.Err->Message().c_str() : "no next major");
    return 1;
  }
  if (!repos.settings.Set(ctx, store::kSettingUpdateDismissedMajor, "2")) return 1;
  web::ServerOptions managed_options;
  managed_options.UseRepos(repos);
  managed_options.version = "v1.0.0.1+abcdef1";
  managed_options.updates = manager.get();
  auto managed = web::NewServer(std::move(managed_options));
  // Both in turn, so load on the machine falls on both alike.
  std::vector<double> absent_ms, managed_ms;
  for (int i = 0, calls = bench::Size(201, 3); i < calls; i++) {
    auto t0 = Clock::now();
    web::views::User a = server->ViewUserForTest("ann", "admin", "csrf");
    auto t1 = Clock::now();
    web::views::User m = managed->ViewUserForTest("ann", "admin", "csrf");
    auto t2 = Clock::now();
    absent_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    managed_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    if (a.NextMajor || m.NextMajor || m.Status.Certificates != 10000) return 1;
  }

  std::printf("figure web_events_streams: %d streams\n", n);
  std::printf("figure web_events_threads_at_rest: %ld threads\n", rest.Threads);
  std::printf("figure web_events_threads_open: %ld threads\n", ours.open.Threads);
  std::printf("figure web_events_rss_at_rest: %.1f MB\n", static_cast<double>(rest.RSSKB) / 1024);
  std::printf("figure web_events_rss_open: %.1f MB\n", static_cast<double>(ours.open.RSSKB) / 1024);
  std::printf("figure web_events_publish: %.2f ms\n", ours.publish_ms);
  std::printf("figure web_events_delivery_p50: %.2f ms\n", ours.p50);
  std::printf("figure web_events_delivery_p99: %.2f ms\n", ours.p99);
  std::printf("figure web_events_delivery_all: %.2f ms\n", ours.all);
  std::printf("figure framework_events_publish: %.2f ms\n", bare.publish_ms);
  std::printf("figure framework_events_delivery_p50: %.2f ms\n", bare.p50);
  std::printf("figure framework_events_delivery_p99: %.2f ms\n", bare.p99);
  std::printf("figure framework_events_delivery_all: %.2f ms\n", bare.all);
  std::printf("figure web_view_user: %.3f ms\n", Median(view_ms));
  std::printf("figure web_view_user_without_manager: %.3f ms\n", Median(absent_ms));
  std::printf("figure web_view_user_with_manager: %.3f ms\n", Median(managed_ms));
  std::printf("ratio viewuser_manager_vs_absent: %.2f\n",
              Median(absent_ms) > 0 ? Median(managed_ms) / Median(absent_ms) : 0);
  std::printf("ratio web_events_delivery_p99_vs_framework: %.2f\n", bare.p99 > 0 ? ours.p99 / bare.p99 : 0);
  std::printf("ratio web_events_delivery_all_vs_framework: %.2f\n", bare.all > 0 ? ours.all / bare.all : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "client") {
    return RunClient(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  return RunServer(argc > 1 ? std::atoi(argv[1]) : quorvane::bench::Size(10000, 50));
}
