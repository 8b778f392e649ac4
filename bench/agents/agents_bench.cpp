// The agent API under a fleet: 1,000 agents, each with its own client
// certificate and its own loopback address, driven by this one process over
// libcurl's multi interface against the real web server (the agent port,
// the agent handlers, the challenge broker and the store), which runs in a
// child process so that its threads, memory and CPU are its own.
//
// Phases: the server at rest; the steady run (heartbeat and task poll every
// 30 s with starts spread over 30 s, one challenge long poll per agent kept
// open, a job for a random agent every second); the start storm (every
// agent heartbeats at once on fresh connections); 200 downloads of a 30 MB
// program at once.

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "agent_port.h"
#include "agentca/ca.h"
#include "agentchallenge/broker.h"
#include "base/context.h"
#include "base/file.h"
#include "base/random.h"
#include "crypto/cipher.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "ossl/tls_groups.h"
#include "ossl/ossl.h"
#include "selfupdate/updates_testing.h"
#include "serve.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/repos.h"
#include "store/scan_repo.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"
#include "web/server.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane::agentbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The version of the server and its one release.
constexpr std::string_view kVersion = "v1.2.3.45+abcdef1";
const std::chrono::seconds kBeatPeriod = bench::Size(30s, 3s);
constexpr auto kLatePoll = 27s;

[[noreturn]] void Fail(std::string_view what) {
  fmt::print(stderr, "agents bench: {}\n", what);
  std::exit(1);
}
template <class T>
T Must(quorvane::Result<T> r, std::string_view step) {
  if (!r) Fail(fmt::format("{}: {}", step, r.error().Message()));
  return std::move(*r);
}
void Must(quorvane::Result<void> r, std::string_view step) {
  if (!r) Fail(fmt::format("{}: {}", step, r.error().Message()));
}

struct Options {
  int Agents = bench::Size(1000, 10);
  // Every agent from 127.0.0.1, as a fleet behind one NAT reaches the server.
  bool OneAddress = false;
  std::chrono::seconds Duration{bench::Size(180, 8)};
  int Downloads = bench::Size(200, 4);
  std::size_t ProgramBytes = bench::Size<std::size_t>(30u << 20, 1u << 20);
};

int IntFlag(int argc, char** argv, std::string_view name, const char* env, int fallback) {
  for (int i = 1; i + 1 < argc; i++) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return std::atoi(v);
  return fallback;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.Duration = std::chrono::seconds(IntFlag(argc, argv, "--seconds", "AGENTS_SECONDS", static_cast<int>(o.Duration.count())));
  o.Agents = IntFlag(argc, argv, "--agents", "AGENTS", o.Agents);
  o.OneAddress = IntFlag(argc, argv, "--one-address", "AGENTS_ONE_ADDRESS", 0) != 0;
  o.Downloads = std::min(IntFlag(argc, argv, "--downloads", "AGENTS_DOWNLOADS", o.Downloads), o.Agents);
  // The steady run outlasts one beat period, in which every agent starts.
  if (o.Agents < 1 || o.Duration < kBeatPeriod + kBeatPeriod / 3) {
    Fail(fmt::format("--agents must be at least 1 and --seconds at least {}", (kBeatPeriod + kBeatPeriod / 3).count()));
  }
  return o;
}

// One agent as the fleet drives it.
struct Identity {
  std::string ID;
  // Parsed once: decoding a key per connection would make the driver's
  // handshakes, not the server's, the slow side.
  std::shared_ptr<X509> Cert;
  std::shared_ptr<EVP_PKEY> Key;
  // "host!127.1.x.y": every agent connects from an address of its own, as a
  // fleet of machines does (or all from 127.0.0.1 with --one-address).
  std::string Interface;
};

struct Setup {
  fs::path Dir;
  fs::path DataDir;
  // The agent CA's certificate as a file: libcurl keeps the store it loads
  // from a file for the multi handle, where a blob is parsed per connection.
  fs::path CAFile;
  std::string ProgramSHA256;
  std::vector<Identity> Agents;
};

// A P-256 key in PEM and a certificate request for it.
std::pair<std::string, std::string> NewKeyAndCSR() {
  ossl::PKeyPtr key(EVP_EC_gen("P-256"));
  ossl::OSSLPtr<X509_REQ> req(X509_REQ_new());
  if (!key || !req || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    Fail("make a certificate request");
  }
  auto pem = [](auto write) {
    ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) Fail("encode PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  std::string key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string csr_pem = pem([&](BIO* b) { return PEM_write_bio_X509_REQ(b, req.get()); });
  return {std::move(key_pem), std::move(csr_pem)};
}

// The agents in the database with a client certificate each, and the
// program the downloads fetch. Runs before any thread exists.
Setup Prepare(const Options& o, const fs::path& dir) {
  Setup s{.Dir = dir, .DataDir = dir / "data"};
  Must(base::MkdirOwnerOnly(s.DataDir), "create data dir");
  const auto ctx = base::Context::Background();
  auto ca = Must(agentca::LoadOrCreate(s.DataDir / "agent-ca", base::RealClock::Get()), "agent ca");
  s.CAFile = dir / "agent-ca.pem";
  Must(base::WriteFileAtomic(s.CAFile, ca.CertPEM(), base::FileMode::Public), "write agent ca");
  auto db = Must(store::DB::Open("sqlite", (s.DataDir / "quorvane.db").string()), "open database");
  Must(db.Migrate(ctx), "migrate");
  store::AgentRepo agents(db);
  for (int i = 0; i < o.Agents; i++) {
    store::Agent a{.Name = fmt::format("bench{}", i), .Hostname = fmt::format("host{}.example.test", i)};
    Must(agents.Create(ctx, a), "create agent");
    auto [key, csr] = NewKeyAndCSR();
    std::string cert = Must(ca.SignCSR(csr, a.ID), "sign agent certificate");
    ossl::BIOPtr cert_bio(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
    ossl::BIOPtr key_bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    std::shared_ptr<X509> parsed_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::shared_ptr<EVP_PKEY> parsed_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                                         EVP_PKEY_free);
    if (!parsed_cert || !parsed_key) Fail("parse agent certificate");
    s.Agents.push_back({.ID = a.ID,
                        .Cert = std::move(parsed_cert),
                        .Key = std::move(parsed_key),
                        .Interface = o.OneAddress ? std::string("host!127.0.0.1")
                                                  : fmt::format("host!127.1.{}.{}", i / 200, i % 200 + 1)});
  }
  const std::string program = Must(base::RandomBytes(o.ProgramBytes), "random program");
  const fs::path bin = s.DataDir / "agent-bin" / "linux-amd64";
  Must(base::MkdirOwnerOnly(bin.parent_path()), "create agent-bin");
  Must(base::MkdirOwnerOnly(bin), "create platform folder");
  Must(base::WriteFileAtomic(bin / "quorvane-agent", program, base::FileMode::OwnerOnly), "write program");
  s.ProgramSHA256 = ossl::Hex(ossl::SHA256(program), ossl::HexCase::Lower);
  return s;
}

// ---------------------------------------------------------------- server

// Queues a job for a random agent every second through the broker, as a
// renewal does. Each job's Present waits on one thread of a fixed pool, so
// the server's thread count does not follow the load.
class JobFeeder {
 public:
  JobFeeder(agentchallenge::Broker& broker, std::vector<std::string> ids, int pool)
      : broker_(broker), ids_(std::move(ids)), run_(base::WithCancel(base::Context::Background())) {
    for (int i = 0; i < pool; i++) threads_.emplace_back([this] { work(); });
    threads_.emplace_back([this] { tick(); });
  }
  // Begins queueing: one job now and one every second after it.
  void Begin() {
    std::lock_guard lock(mu_);
    begun_ = true;
    cv_.notify_all();
  }
  ~JobFeeder() { Stop(); }

  // Stops queueing, lets the queued jobs end (at most 30 s), then ends the rest.
  void Stop() {
    {
      std::unique_lock lock(mu_);
      if (stopped_) return;
      stopping_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return queue_.empty() && busy_ == 0; });
      stopped_ = true;
      cv_.notify_all();
    }
    run_.second();
    for (auto& t : threads_) t.join();
  }
  std::string Counts() {
    std::lock_guard lock(mu_);
    return fmt::format("{} {} {}", queued_, completed_, failed_);
  }

 private:
  struct job {
    std::string agent, token;
  };

  void tick() {
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, ids_.size() - 1);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return begun_ || stopping_; });
    auto next = Clock::now();
    for (std::uint64_t n = 0;; n++) {
      if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
      next += 1s;
      queue_.push_back({ids_[pick(random)], fmt::format("bench-{}", n)});
      queued_++;
      cv_.notify_all();
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      job j = std::move(queue_.front());
      queue_.pop_front();
      busy_++;
      lock.unlock();
      // The key authorisation carries the queueing time, so the agent side
      // measures the delivery on the machine's one monotonic clock.
      const auto queued_at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
      auto provider = broker_.Provider(j.agent, "/srv/www");
      auto done = provider.Present(run_.first, "bench.example.test", j.token, std::to_string(queued_at.count()));
      lock.lock();
      busy_--;
      (done ? completed_ : failed_)++;
      cv_.notify_all();
    }
  }

  agentchallenge::Broker& broker_;
  const std::vector<std::string> ids_;
  // The jobs' context and its end.
  const std::pair<base::Context, base::CancelFunc> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> queue_;
  int busy_ = 0;
  bool begun_ = false, stopping_ = false, stopped_ = false;
  std::uint64_t queued_ = 0, completed_ = 0, failed_ = 0;
  std::vector<std::thread> threads_;
};

// Milliseconds of a list at quantile q (0 for none).
double Quantile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

// How long the heartbeat and task handlers ran, from the worker's start to
// the handler's return: the server's own share of each answer.
class HandlerTimes {
 public:
  void Add(std::string_view path, Clock::duration took) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::lock_guard l(mu_);
    if (path.ends_with("/heartbeat")) beats_.push_back(ms);
    if (path.ends_with("/tasks")) tasks_.push_back(ms);
  }
  // "p50 p99" of heartbeats, then of task polls.
  std::string Summary() {
    std::lock_guard l(mu_);
    return fmt::format("{:.3f} {:.3f} {:.3f} {:.3f}", Quantile(beats_, 0.5), Quantile(beats_, 0.99),
                       Quantile(tasks_, 0.5), Quantile(tasks_, 0.99));
  }

 private:
  std::mutex mu_;
  std::vector<double> beats_, tasks_;
};

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

// The child: the real web server with the agent port, until the driver
// says "quit" (or goes away). Commands come on cmd_fd, answers go to reply_fd.
[[noreturn]] void ServeChild(const Setup& s, int cmd_fd, int reply_fd) {
  {
    auto writer = Must(logging::FileWriter::Open((s.Dir / "server.log").string()), "open server log");
    std::shared_ptr<const logging::Logger> logger = logging::New("warn", "text", writer);
    auto db = Must(store::DB::Open("sqlite", (s.DataDir / "quorvane.db").string()), "open database");
    auto cipher = Must(crypto::NewCipher(base::Secret(Must(base::RandomBytes(32), "random key"))), "cipher");
    auto ca = Must(agentca::LoadOrCreate(s.DataDir / "agent-ca", base::RealClock::Get()), "agent ca");
    store::Repos repos(db, &cipher);
    agentchallenge::Broker broker(120s);
    // The release the server relays: one signed program, the one on disk.
    selfupdate::testing::OneProgramRelease release(s.ProgramSHA256);

    web::ServerOptions wo;
    wo.UseRepos(repos);
    wo.cipher = &cipher;
    wo.logger = logger;
    wo.challenges = &broker;
    wo.agentCA = &ca;
    wo.updates = &release;
    wo.version = std::string(kVersion);
    wo.DataDir = s.DataDir.string();
    auto web = web::NewServer(std::move(wo));
    httpd::Router router;
    servercmd::registerRoutes(*web, router);
    httpd::Runtime runtime;
    // The agent port serves the agent API through this router, which times
    // the heartbeat and task handlers inside the server.
    HandlerTimes times;
    httpd::Router timed;
    timed.Handle("/api/v1/agents/", [&](httpd::Request& r, httpd::Response& w) {
      const auto start = Clock::now();
      router.Serve(r, w);
      times.Add(r.Path(), Clock::now() - start);
    });
    auto port = Must(servercmd::startAgentPort("127.0.0.1:0", ca, timed, logger, &runtime), "agent port");

    std::vector<std::string> ids;
    for (const auto& a : s.Agents) ids.push_back(a.ID);
    JobFeeder feeder(broker, std::move(ids), 8);
    WriteLine(reply_fd, fmt::format("port {}", port.server->Port()));

    std::string pending;
    char buf[256];
    for (ssize_t n; (n = ::read(cmd_fd, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      bool quit = false;
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string cmd = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (cmd == "start-jobs") {
          feeder.Begin();
        } else if (cmd == "stop-jobs") {
          feeder.Stop();
          WriteLine(reply_fd, "jobs " + feeder.Counts() + " " + times.Summary());
        } else if (cmd == "quit") {
          quit = true;
        }
      }
      if (quit) break;
    }
    feeder.Stop();
    port.server.reset();
  }
  std::_Exit(0);
}

// ---------------------------------------------------------------- driver

// The server process's figures from /proc, sampled every 100 ms.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  struct Figures {
    long RSSKB = 0;
    long Threads = 0;
  };
  Figures Now() const { return read(); }
  // The peak since the last reset.
  Figures Peak() const {
    std::lock_guard l(mu_);
    return peak_;
  }
  void Reset() {
    std::lock_guard l(mu_);
    peak_ = read();
  }
  // User and system CPU of the process in seconds.
  double CPUSeconds() const {
    std::ifstream in(fmt::format("/proc/{}/stat", pid_));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    // utime and stime are fields 14 and 15; the list starts at field 3.
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  Figures read() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    Figures f;
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) f.RSSKB = std::stol(line.substr(6));
      if (line.starts_with("Threads:")) f.Threads = std::stol(line.substr(8));
    }
    return f;
  }
  void run() {
    while (!stop_) {
      Figures f = read();
      {
        std::lock_guard l(mu_);
        peak_.RSSKB = std::max(peak_.RSSKB, f.RSSKB);
        peak_.Threads = std::max(peak_.Threads, f.Threads);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  pid_t pid_;
  mutable std::mutex mu_;
  Figures peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Percentiles of a list of milliseconds.
struct Spread {
  std::vector<double> Values;
  double At(double q) { return Quantile(Values, q); }
};

struct Errors {
  int HTTP = 0;       // an answer other than 2xx
  int Transport = 0;  // no answer: connection or TLS failure
  int Timeouts = 0;   // no answer within the request's limit
  int LatePolls = 0;  // a long poll answered after 27 s
  int Jobs = 0;       // jobs the server queued that no agent reported
  int Total() const { return HTTP + Transport + Timeouts + LatePolls + Jobs; }
};

enum class Kind { Heartbeat, Tasks, Poll, Result, Download };

struct Transfer {
  Kind What;
  int Agent;
  Clock::time_point Started;
  std::string Body;
  std::size_t Bytes = 0;
  bool KeepBody = true;
  // Whether the transfer opened its connection (TLS handshake included).
  bool NewConnection = false;
  // libcurl's own points, in ms from the transfer's start inside libcurl:
  // TCP connected, TLS handshake done, first byte of the answer, last byte.
  double Connected = 0, Handshaken = 0, FirstByte = 0, Total = 0;
};

// The agents' connections: one multi handle, one easy handle per request;
// connections are kept by the multi handle and reused by each agent's next
// request, as every agent holds its own.
class Fleet {
 public:
  using Done = std::function<void(Transfer&, CURLcode, long status)>;

  Fleet(const Setup& s, int port, Done done)
      : s_(s), port_(port), done_(std::move(done)), multi_(curl_multi_init()), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) Fail("epoll");
    // Each agent reaches the port through a name of its own, so that
    // libcurl files its connections apart: it checks every idle connection
    // of a host before it reuses one, which over one shared name would cost
    // 2,000 checks per request. TLS still verifies "localhost".
    for (std::size_t i = 0; i < s.Agents.size(); i++) {
      const std::string name = fmt::format("agent{}.bench.test", i);
      routes_.push_back({curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", name, port).c_str()),
                         curl_slist_append(nullptr, fmt::format("localhost:{}:{}:{}", port, name, port).c_str())});
    }
    json_ = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(s.Agents.size() * 3));
    // Only sockets with something to do are visited: poll() over every
    // connection at each turn would make the driver, not the server, the
    // slow side of each figure.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Fleet::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Fleet::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Fleet() {
    for (auto& [easy, t] : live_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi_);
    ::close(epoll_);
    for (auto& [resolve, connect_to] : routes_) {
      curl_slist_free_all(resolve);
      curl_slist_free_all(connect_to);
    }
    curl_slist_free_all(json_);
  }

  void Start(Kind what, int agent, std::string_view rest, std::string_view body, std::chrono::seconds limit,
             bool keep_body = true) {
    const Identity& id = s_.Agents[static_cast<std::size_t>(agent)];
    CURL* e = curl_easy_init();
    auto t = std::make_unique<Transfer>(Transfer{.What = what, .Agent = agent, .Started = Clock::now(), .KeepBody = keep_body});
    const std::string url = fmt::format("https://localhost:{}/api/v1/agents/{}/{}", port_, id.ID, rest);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, routes_[static_cast<std::size_t>(agent)].first);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, routes_[static_cast<std::size_t>(agent)].second);
    curl_easy_setopt(e, CURLOPT_INTERFACE, id.Interface.c_str());
    curl_easy_setopt(e, CURLOPT_CAINFO, s_.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // The groups the agent itself offers, not the machine's configuration's.
    curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, ossl::kKeyExchangeGroups);
    // The agent's own certificate and key go into each new connection's
    // context as parsed objects. Connections are still the agent's own:
    // libcurl reuses one only for the same local address.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Fleet::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &id);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(limit).count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Fleet::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (!body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, json_);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
    }
    counts_[static_cast<std::size_t>(what)]++;
    live_.emplace(e, std::move(t));
    curl_multi_add_handle(multi_, e);
  }

  // Runs transfers until stop says so; tick runs after every round, at
  // least every 5 ms.
  void Run(const std::function<bool()>& stop, const std::function<void()>& tick) {
    epoll_event events[256];
    while (!stop()) {
      int wait = 5;
      if (timer_) {
        wait = std::clamp(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timer_ - Clock::now()).count()),
                          0, 5);
      }
      const int n = ::epoll_wait(epoll_, events, 256, wait);
      int running = 0;
      for (int i = 0; i < n; i++) {
        int flags = 0;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
      }
      if (timer_ && *timer_ <= Clock::now()) {
        timer_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        const CURLcode code = m->data.result;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        auto node = live_.extract(e);
        Transfer& t = *node.mapped();
        long connects = 0;
        curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
        t.NewConnection = connects > 0;
        auto point = [e](CURLINFO what) {
          curl_off_t us = 0;
          curl_easy_getinfo(e, what, &us);
          return static_cast<double>(us) / 1000;
        };
        t.Connected = point(CURLINFO_CONNECT_TIME_T);
        t.Handshaken = point(CURLINFO_APPCONNECT_TIME_T);
        t.FirstByte = point(CURLINFO_STARTTRANSFER_TIME_T);
        t.Total = point(CURLINFO_TOTAL_TIME_T);
        curl_multi_remove_handle(multi_, e);
        curl_easy_cleanup(e);
        counts_[static_cast<std::size_t>(t.What)]--;
        done_(t, code, status);
      }
      tick();
    }
  }

  // Transfers of that kind still running.
  int Live(Kind what) const { return counts_[static_cast<std::size_t>(what)]; }

 private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* f = static_cast<Fleet*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(f->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      f->watched_.erase(fd);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = fd;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    const bool known = !f->watched_.insert(fd).second;
    ::epoll_ctl(f->epoll_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    return 0;
  }
  static CURLcode onSSLContext(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto* id = static_cast<const Identity*>(user);
    if (SSL_CTX_use_certificate(ctx, id->Cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, id->Key.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }
  static int onTimer(CURLM*, long ms, void* user) {
    auto* f = static_cast<Fleet*>(user);
    if (ms < 0) {
      f->timer_.reset();
    } else {
      f->timer_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
  static std::size_t write(char* data, std::size_t, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->Bytes += n;
    if (t->KeepBody && t->Body.size() < (1u << 20)) t->Body.append(data, n);
    return n;
  }

  const Setup& s_;
  const int port_;
  Done done_;
  CURLM* multi_;
  // Per agent: its name's address and the port's name mapped to it.
  std::vector<std::pair<curl_slist*, curl_slist*>> routes_;
  curl_slist* json_ = nullptr;
  int epoll_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> live_;
  std::array<int, 5> counts_{};
  std::set<curl_socket_t> watched_;
  std::optional<Clock::time_point> timer_;
};

// Sorts a finished transfer into errors; true when it succeeded.
bool Count(Errors& errors, CURLcode code, long status) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    errors.Timeouts++;
    return false;
  }
  if (code != CURLE_OK) {
    errors.Transport++;
    return false;
  }
  if (status < 200 || status > 299) {
    errors.HTTP++;
    return false;
  }
  return true;
}

void Figure(std::string_view name, double value, std::string_view unit) {
  fmt::print("figure {}: {:.{}f} {}\n", name, value, value == static_cast<long>(value) ? 0 : 2, unit);
}
void Ratio(std::string_view name, double value) { fmt::print("ratio {}: {:.3f}\n", name, value); }

class Driver {
 public:
  Driver(const Options& o, const Setup& s, pid_t child, int cmd_fd, int reply_fd)
      : o_(o), s_(s), cmd_fd_(cmd_fd), reply_fd_(reply_fd), sampler_(child) {}

  void Run() {
    port_ = std::stoi(Reply("port", 120s).substr(5));
    std::this_thread::sleep_for(2s);
    const Sampler::Figures rest = sampler_.Now();
    sampler_.Reset();

    const double cpu_start = sampler_.CPUSeconds();
    steady();
    const double cpu = (sampler_.CPUSeconds() - cpu_start) / static_cast<double>(o_.Duration.count());
    const double storm = startStorm();
    const Sampler::Figures peak = sampler_.Peak();
    downloads();

    const int n = o_.Agents;
    fmt::print("agents: {}, steady run {} s, server CPU counted over it\n", n, o_.Duration.count());
    Figure("agents_errors", errors_.Total(), "count");
    Figure("agents_errors_http", errors_.HTTP, "count");
    Figure("agents_errors_transport", errors_.Transport, "count");
    Figure("agents_errors_timeout", errors_.Timeouts, "count");
    Figure("agents_errors_late_poll", errors_.LatePolls, "count");
    Figure("agents_errors_undelivered_job", errors_.Jobs, "count");
    Figure("agents_heartbeats", static_cast<double>(beats_.Values.size()), "count");
    Figure("agents_heartbeat_p50", beats_.At(0.5), "ms");
    Figure("agents_heartbeat_p99", beats_.At(0.99), "ms");
    Figure("agents_heartbeat_max", beats_.At(1), "ms");
    Figure("agents_heartbeat_kept_connection_p50", kept_beats_.At(0.5), "ms");
    Figure("agents_heartbeat_kept_connection_p99", kept_beats_.At(0.99), "ms");
    Figure("agents_heartbeat_new_connection_p50", new_beats_.At(0.5), "ms");
    Figure("agents_heartbeat_new_connection_p99", new_beats_.At(0.99), "ms");
    constexpr std::array kPhaseNames{"tcp", "tls", "answer", "driver"};
    for (std::size_t i = 0; i < kPhaseNames.size(); i++) {
      Figure(fmt::format("agents_heartbeat_new_connection_{}_p50", kPhaseNames[i]), new_phases_[i].At(0.5), "ms");
      Figure(fmt::format("agents_heartbeat_new_connection_{}_p99", kPhaseNames[i]), new_phases_[i].At(0.99), "ms");
    }
    Figure("agents_heartbeat_handler_p50", handler_[0], "ms");
    Figure("agents_heartbeat_handler_p99", handler_[1], "ms");
    Figure("agents_task_poll_p50", tasks_.At(0.5), "ms");
    Figure("agents_task_poll_p99", tasks_.At(0.99), "ms");
    Figure("agents_task_poll_max", tasks_.At(1), "ms");
    Figure("agents_task_poll_handler_p50", handler_[2], "ms");
    Figure("agents_task_poll_handler_p99", handler_[3], "ms");
    Figure("agents_jobs_delivered", static_cast<double>(delivery_.Values.size()), "count");
    Figure("agents_job_delivery_p50", delivery_.At(0.5), "ms");
    Figure("agents_job_delivery_p99", delivery_.At(0.99), "ms");
    Figure("agents_server_threads_rest", static_cast<double>(rest.Threads), "threads");
    Figure("agents_server_threads_peak", static_cast<double>(peak.Threads), "threads");
    Figure("agents_server_rss_rest", static_cast<double>(rest.RSSKB) / 1024, "MiB");
    Figure("agents_server_rss_peak", static_cast<double>(peak.RSSKB) / 1024, "MiB");
    Figure("agents_server_cpu", cpu * 100, "% of one core");
    Figure("agents_start_storm", storm, "s");
    Figure("agents_storm_errors", storm_errors_.Total(), "count");
    Figure("agents_downloads", o_.Downloads, "count");
    Figure("agents_download_errors", download_errors_.Total(), "count");
    Figure("agents_download_seconds", download_seconds_, "s");
    Figure("agents_download_rss_growth", download_growth_mib_, "MiB");
    Figure("agents_download_threads_peak", static_cast<double>(download_threads_), "threads");
    Ratio("agents_heartbeat_p99_vs_goal", beats_.At(0.99) / 50);
    Ratio("agents_delivery_p99_vs_goal", delivery_.At(0.99) / 100);
    Ratio("agents_threads_peak_vs_rest", static_cast<double>(std::max(peak.Threads, download_threads_)) /
                                             static_cast<double>(rest.Threads));
    Ratio("agents_rss_peak_vs_goal",
          static_cast<double>(std::max(peak.RSSKB, download_peak_kb_)) / 1024 / 300);
    Ratio("agents_download_growth_vs_program",
          download_growth_mib_ / (static_cast<double>(o_.ProgramBytes) / (1 << 20)));
    WriteLine(cmd_fd_, "quit");
  }

 private:
  // The next line from the server that starts with word, or a failure.
  std::string Reply(std::string_view word, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (auto nl = replies_.find('\n'); nl != std::string::npos) {
        std::string line = replies_.substr(0, nl);
        replies_.erase(0, nl + 1);
        if (line.starts_with(word)) return line;
        continue;
      }
      pollfd p{.fd = reply_fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(reply_fd_, buf, sizeof buf);
      if (n <= 0) Fail("the server process ended (see server.log)");
      replies_.append(buf, static_cast<std::size_t>(n));
    }
    Fail(fmt::format("no \"{}\" from the server within {} s", word, limit.count()));
  }
  bool HasReply() {
    pollfd p{.fd = reply_fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void steady() {
    const int n = o_.Agents;
    const auto start = Clock::now();
    const auto end = start + o_.Duration;
    std::vector<Clock::time_point> next(static_cast<std::size_t>(n));
    // In the clock's own ticks: in whole seconds, the division would start
    // the agents in bursts of n/30 at each full second instead of one by one.
    const Clock::duration period = kBeatPeriod;
    for (int i = 0; i < n; i++) next[static_cast<std::size_t>(i)] = start + period * i / n;
    std::vector<bool> polling(static_cast<std::size_t>(n), false);
    bool running = true;
    Fleet* fleet = nullptr;
    Fleet f(s_, port_, [&](Transfer& t, CURLcode code, long status) {
      const auto took = Clock::now() - t.Started;
      const bool ok = Count(errors_, code, status);
      switch (t.What) {
        case Kind::Heartbeat:
          if (ok) (t.NewConnection ? new_beats_ : kept_beats_).Values.push_back(Millis(took));
          if (ok && t.NewConnection) {
            new_phases_[0].Values.push_back(t.Connected);
            new_phases_[1].Values.push_back(t.Handshaken - t.Connected);
            new_phases_[2].Values.push_back(t.Total - t.Handshaken);
            new_phases_[3].Values.push_back(Millis(took) - t.Total);
          }
          if (ok) beats_.Values.push_back(Millis(took));
          if (running) fleet->Start(Kind::Tasks, t.Agent, "tasks", "", 10s);
          break;
        case Kind::Tasks:
          if (ok) tasks_.Values.push_back(Millis(took));
          break;
        case Kind::Poll:
          polling[static_cast<std::size_t>(t.Agent)] = false;
          if (ok && took > kLatePoll) errors_.LatePolls++;
          if (ok) jobs(*fleet, t);
          break;
        case Kind::Result:
        case Kind::Download:
          break;
      }
    });
    fleet = &f;
    std::size_t cursor = 0;
    bool jobs_started = false, jobs_stopped = false;
    auto drain_until = end;
    f.Run(
        [&] {
          if (running) return false;
          // After the run: the last jobs' reports and task polls end, then the polls are dropped.
          return (f.Live(Kind::Heartbeat) + f.Live(Kind::Tasks) + f.Live(Kind::Result) == 0 && jobs_stopped) ||
                 Clock::now() > drain_until;
        },
        [&] {
          const auto now = Clock::now();
          // Jobs begin once every agent has started, so that each has a poll open.
          if (running && !jobs_started && now >= start + kBeatPeriod) {
            jobs_started = true;
            WriteLine(cmd_fd_, "start-jobs");
          }
          if (running && now >= end) {
            running = false;
            WriteLine(cmd_fd_, "stop-jobs");
            drain_until = now + 45s;
          }
          if (!running && !jobs_stopped && HasReply()) {
            jobs_stopped = true;
            std::string line = Reply("jobs", 1s);
            unsigned long long queued = 0, completed = 0, failed = 0;
            double hb50 = 0, hb99 = 0, t50 = 0, t99 = 0;
            std::sscanf(line.c_str(), "jobs %llu %llu %llu %lf %lf %lf %lf", &queued, &completed, &failed, &hb50, &hb99,
                        &t50, &t99);
            handler_ = {hb50, hb99, t50, t99};
            errors_.Jobs += static_cast<int>(queued - completed);
          }
          // A poll that ended is renewed at once, also while the last jobs drain.
          for (int agent : renew_) {
            polling[static_cast<std::size_t>(agent)] = true;
            f.Start(Kind::Poll, agent, "challenges", "", 35s);
          }
          renew_.clear();
          if (!running) return;
          for (int k = 0; k < n && next[cursor] <= now; k++) {
            const int i = static_cast<int>(cursor);
            if (!polling[cursor]) {
              polling[cursor] = true;
              f.Start(Kind::Poll, i, "challenges", "", 35s);
            }
            f.Start(Kind::Heartbeat, i, "heartbeat", R"({"hostname":"bench","version":"v1.2.3.45+abcdef1"})", 10s);
            next[cursor] += kBeatPeriod;
            cursor = (cursor + 1) % static_cast<std::size_t>(n);
          }
        });
    if (!jobs_stopped) Fail("the server did not report its jobs after the run");
  }

  // The jobs of an answered poll: each delivery is measured and reported,
  // and the poll is renewed.
  void jobs(Fleet& f, const Transfer& t) {
    auto got = nlohmann::json::parse(t.Body, nullptr, false);
    if (!got.is_array()) {
      errors_.HTTP++;
      return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    for (const auto& job : got) {
      const std::string key_auth = job.value("key_auth", "");
      long long queued = 0;
      std::from_chars(key_auth.data(), key_auth.data() + key_auth.size(), queued);
      delivery_.Values.push_back(static_cast<double>(now - queued) / 1e6);
      f.Start(Kind::Result, t.Agent, "challenges/" + job.value("id", "") + "/result", R"({"error":""})", 10s);
    }
    renew_.push_back(t.Agent);
  }

  // Every agent heartbeats at once on a fresh connection: the time until
  // the last one is answered.
  double startStorm() {
    int left = o_.Agents;
    const auto start = Clock::now();
    Clock::time_point last = start;
    Fleet f(s_, port_, [&](Transfer&, CURLcode code, long status) {
      Count(storm_errors_, code, status);
      last = Clock::now();
      left--;
    });
    for (int i = 0; i < o_.Agents; i++) {
      f.Start(Kind::Heartbeat, i, "heartbeat", R"({"hostname":"bench","version":"v1.2.3.45+abcdef1"})", 60s);
    }
    f.Run([&] { return left == 0; }, [] {});
    errors_.HTTP += storm_errors_.HTTP;
    errors_.Transport += storm_errors_.Transport;
    errors_.Timeouts += storm_errors_.Timeouts;
    return std::chrono::duration<double>(last - start).count();
  }

  // Downloads of the program by that many agents at once.
  void downloads() {
    std::this_thread::sleep_for(1s);
    const long before = sampler_.Now().RSSKB;
    sampler_.Reset();
    int left = o_.Downloads;
    const auto start = Clock::now();
    Fleet f(s_, port_, [&](Transfer& t, CURLcode code, long status) {
      if (Count(download_errors_, code, status) && t.Bytes != o_.ProgramBytes) download_errors_.HTTP++;
      left--;
    });
    for (int i = 0; i < o_.Downloads; i++) {
      f.Start(Kind::Download, i, "program?platform=linux-amd64", "", 300s, /*keep_body=*/false);
    }
    f.Run([&] { return left == 0; }, [] {});
    download_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    const Sampler::Figures peak = sampler_.Peak();
    download_peak_kb_ = peak.RSSKB;
    download_threads_ = peak.Threads;
    download_growth_mib_ = static_cast<double>(peak.RSSKB - before) / 1024;
    errors_.HTTP += download_errors_.HTTP;
    errors_.Transport += download_errors_.Transport;
    errors_.Timeouts += download_errors_.Timeouts;
  }

  const Options& o_;
  const Setup& s_;
  int cmd_fd_, reply_fd_;
  std::string replies_;
  Sampler sampler_;
  int port_ = 0;
  Errors errors_, storm_errors_, download_errors_;
  Spread beats_, kept_beats_, new_beats_, tasks_, delivery_;
  // A new connection's heartbeat in parts: TCP connect, TLS handshake, the
  // request and its answer, and the time before libcurl began the transfer.
  std::array<Spread, 4> new_phases_;
  std::array<double, 4> handler_{};
  std::vector<int> renew_;
  double download_seconds_ = 0, download_growth_mib_ = 0;
  long download_peak_kb_ = 0, download_threads_ = 0;
};

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  // Two connections per agent on each side, and more during the storm.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  auto dir = ::quorvane::bench::TempDir("agents-bench");
  const Setup s = Prepare(o, dir.Path());

  int cmd[2], reply[2];
  if (::pipe(cmd) != 0 || ::pipe(reply) != 0) Fail("pipe");
  // No thread exists yet: the child starts from a clean copy.
  const pid_t child = ::fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    ::close(cmd[1]);
    ::close(reply[0]);
    ServeChild(s, cmd[0], reply[1]);
  }
  ::close(cmd[0]);
  ::close(reply[1]);
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Driver d(o, s, child, cmd[1], reply[0]);
    d.Run();
  }
  ::close(cmd[1]);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; i++) std::this_thread::sleep_for(100ms);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace quorvane::agentbench

int main(int argc, char** argv) { return quorvane::agentbench::Main(argc, argv); }
