// The server side of the HTTP benchmark: a small handler, long polls, event
// streams and the process's own figures, on a plain and a TLS listener.

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::httpd {
namespace {

// VmRSS (kB) and Threads from /proc/self/status.
std::pair<long, long> ProcessFigures() {
  std::ifstream in("/proc/self/status");
  long rss = 0, threads = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
  }
  return {rss, threads};
}

class Hub {
 public:
  void Add(std::shared_ptr<Stream> s) {
    base::MutexLock lock(mu_);
    std::erase_if(streams_, [](const std::shared_ptr<Stream>& old) { return old->Context().Done(); });
    streams_.push_back(std::move(s));
  }
  int Publish(const std::string& event) {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      base::MutexLock lock(mu_);
      streams = streams_;
    }
    int sent = 0;
    for (auto& s : streams) sent += s->Write(event) ? 1 : 0;
    return sent;
  }

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_ QV_GUARDED_BY(mu_);
};

int Flag(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; i++) {
    if (argv[i] == name) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

std::string Text(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; i++) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

bool Has(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; i++) {
    if (argv[i] == name) return true;
  }
  return false;
}

int Main(int argc, char** argv) {
  // Ten thousand held connections need more descriptors than the usual soft limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Runtime runtime(RuntimeOptions{.IOThreads = Flag(argc, argv, "--io-threads", 0),
                                 .Workers = Flag(argc, argv, "--workers", 0),
                                 .MaxQueued = 100000});
  Hub hub;
  Router router;
  std::unique_ptr<Server> plain, secure;
  router.Handle("GET /hello", [](Request&, Response& res) {
    res.Header().Set("Content-Type", "text/plain");
    res.Write("hello, world!\n");
  });
  router.Handle("GET /poll", [](Request& req, Response& res) {
    res.Header().Set("Content-Type", "application/json");
    Deferred d = res.Defer();
    auto hold = base::ParseInt(req.Query().Get("hold"));
    d.CompleteAfter(std::chrono::milliseconds(hold ? *hold : 25000), [](Response& r) { r.Write("[]\n"); });
  });
  router.Handle("GET /events", [&hub](Request&, Response& res) {
    res.Header().Set("Content-Type", "text/event-stream");
    res.Header().Set("Cache-Control", "no-cache");
    auto s = res.StartStream({.MaxPending = 8});
    s->Write(": connected\n\n");
    hub.Add(std::move(s));
  });
  router.Handle("POST /publish", [&hub](Request&, Response& res) {
    res.Write(fmt::format("{}\n", hub.Publish("event: certificates\ndata: 1\n\n")));
  });
  router.Handle("GET /stats", [&](Request&, Response& res) {
    auto [rss, threads] = ProcessFigures();
    int long_lived = (plain ? plain->Stats().LongLived : 0) + (secure ? secure->Stats().LongLived : 0);
    int connections = (plain ? plain->Stats().Connections : 0) + (secure ? secure->Stats().Connections : 0);
    res.Header().Set("Content-Type", "application/json");
    res.Write(fmt::format("{{\"rss_kb\":{},\"threads\":{},\"long_lived\":{},\"connections\":{}}}\n", rss, threads,
                          long_lived, connections));
  });

  // The fixed answer never blocks: the I/O thread gives it (--workers-only:
  // a worker, like every other handler).
  std::function<bool(const Request&)> run_inline;
  if (!Has(argc, argv, "--workers-only")) {
    run_inline = [](const Request& req) { return req.Path() == "/hello"; };
  }
  auto p = Server::Listen({.Addr = fmt::format("127.0.0.1:{}", Flag(argc, argv, "--http-port", 0)),
                           .Handler = router.AsHandler(),
                           .RunInline = run_inline,
                           // The whole load comes from one address.
                           .MaxConnectionsPerClient = 0,
                           .Runtime = &runtime});
  if (!p) {
    std::cerr << p.error().Message() << "\n";
    return 1;
  }
  plain = std::move(*p);
  std::string cert = Text(argc, argv, "--cert"), key = Text(argc, argv, "--key");
  if (!cert.empty()) {
    auto c = Certificate::LoadFiles(cert, key);
    if (!c) {
      std::cerr << c.error().Message() << "\n";
      return 1;
    }
    auto s = Server::Listen({.Addr = fmt::format("127.0.0.1:{}", Flag(argc, argv, "--https-port", 0)),
                             .Handler = router.AsHandler(),
                             .RunInline = run_inline,
                             .TLS = TLSOptions{.GetCertificate = [c = *c] { return c; }},
                             .MaxConnectionsPerClient = 0,
                             .Runtime = &runtime});
    if (!s) {
      std::cerr << s.error().Message() << "\n";
      return 1;
    }
    secure = std::move(*s);
  }
  std::cout << "ready http=" << plain->Port() << " https=" << (secure ? secure->Port() : 0) << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  (void)plain->Shutdown(ctx);
  if (secure) (void)secure->Shutdown(ctx);
  return 0;
}

}  // namespace
}  // namespace quorvane::httpd

int main(int argc, char** argv) { return quorvane::httpd::Main(argc, argv); }
