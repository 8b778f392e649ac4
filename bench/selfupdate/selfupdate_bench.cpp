// A real self-update of the feed-test server, with the end-to-end test's
// set-up (a namespace of its own, nginx publishing the feed, the server as
// "service run" under the test supervisor):
// - the downtime of the automatic update, from the old process's end to the
//   new version's first /health 200 (its start counted by the recovery),
//   beside a plain "service restart" of the same installation;
// - the install of a release carrying a stripped server by the update
//   manager (check, download, checksum, smoke run, swap) beside curl -o and
//   sha256sum of the same file from the same nginx;
// - the server's peak memory from 20 s before its first check through the
//   install, beside its idle memory before that check, in program sizes.
// The release is the built server; the installation a copy whose version
// text says one build earlier.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e.h"
#include "ossl/ossl.h"
#include "median.h"
#include "small.h"
#include "temp_dir.h"
#include "selfupdate/manager.h"
#include "selfupdate/updater.h"
#include "updatesig/updatesig.h"

namespace {

using namespace quorvane;
using namespace quorvane::selfupdate::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Thrown, so that the peers and the service on the stack stop on the way out.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using ::quorvane::bench::Median;

// GET /health over a fresh connection: whether it answered 200.
bool Healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[64] = {};
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n >= 12 && std::string_view(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// The time of the first /health 200 at port, polled every millisecond.
Clock::time_point FirstHealthy(int port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (Healthy(port)) return Clock::now();
    std::this_thread::sleep_for(1ms);
  }
  Fail("no /health 200 on port " + std::to_string(port));
}

// A field of /proc/<pid>/status in KiB, 0 when unknown.
long StatusKiB(int pid, std::string_view field) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  for (auto line : base::Split(*text, "\n")) {
    if (line.starts_with(field)) return std::atol(std::string(line.substr(field.size())).c_str());
  }
  return 0;
}

// Sets the process's peak resident memory (VmHWM) to what it holds now.
bool ResetPeak(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

bool Wait(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The manager's manual install of v2 over a fresh copy of v1, and curl with
// sha256sum over the same file, in ms.
std::pair<double, double> InstallTimes(const fs::path& dir, const Programs& programs, const Feed& feed, int runs) {
  auto root = base::ReadFile(fs::path(QV_FEEDTEST_SIGNER_DIR) / "root.pem");
  if (!root) Fail("read the feed-test root");
  std::vector<std::string> ders;
  for (auto& block : ossl::DecodePEMBlocks(*root)) ders.emplace_back(block.Bytes.View());
  std::vector<double> manager, plain;
  for (int i = 0; i < runs; i++) {
    const fs::path at = dir / ("install-" + std::to_string(i));
    fs::create_directories(at);
    const fs::path program = at / "quorvane-server";
    fs::copy_file(programs.File(programs.V1), program);
    auto m = selfupdate::NewManager(
        {.Updater = selfupdate::Updater({.FeedBase = feed.BaseURL(),
                                          .Trust = updatesig::NewTrust(ders).value(),
                                          .Client = {.Timeout = 60s},
                                          .Program = program}),
         .Mode = "notify",
         .Program = "quorvane-server",
         .Current = programs.V1});
    auto t0 = Clock::now();
    auto out = m->Install(base::Context::Background());
    auto t1 = Clock::now();
    if (out.Err || out.Status.Installed != programs.V2) {
      Fail("install of " + programs.V2 + " over " + programs.V1 + " (offered " + out.Status.Latest +
           "): " + (out.Err ? out.Err->Message() : "nothing installed"));
    }
    manager.push_back(Millis(t1 - t0));

    const std::string file = (at / "download").string();
    t0 = Clock::now();
    auto got = base::RunCommand(base::Context::Background(),
                                {.Args = {"sh", "-c", "curl -sf -o '" + file + "' '" + feed.ProgramURL(programs.V2) +
                                                          "' && sha256sum '" + file + "'"},
                                 .Env = base::CurrentEnvironment(),
                                 .Timeout = 5min});
    t1 = Clock::now();
    if (!got || got->ExitCode != 0) Fail("curl: " + (got ? got->Output : got.error().Message()));
    plain.push_back(Millis(t1 - t0));
    fs::remove_all(at);
  }
  return {Median(manager), Median(plain)};
}

// "v1.0.0.520+105f2c7" gives "v1.0.0.519+105f2c7", a text of equal length.
std::string PreviousBuild(std::string v) {
  auto i = std::min(v.find('+'), v.size());
  while (i > 0 && v[i - 1] >= '0' && v[i - 1] <= '9') {
    i--;
    if (v[i] != '0') {
      v[i]--;
      return v;
    }
    v[i] = '9';
  }
  Fail("no build number to lower in " + v);
}

// The stripped feed-test server as it was built (V2, the release), and a
// copy whose version text says one build earlier (V1, the installation).
// An optimised build keeps a second copy of the text inside the code that
// prints it, so the earlier copy runs as V1 but still prints V2: only the
// release's own smoke run reads that.
Programs MakePrograms(const fs::path& dir) {
  Programs p{.Dir = dir};
  fs::create_directories(dir);
  const fs::path stripped = dir / "stripped";
  auto r = base::RunCommand(base::Context::Background(),
                            {.Args = {"strip", "-o", stripped.string(), QV_FEEDTEST_SERVER}, .Timeout = 2min});
  if (!r || r->ExitCode != 0) Fail("strip the feed-test server");
  p.V2 = Service::VersionOf(stripped);
  p.V1 = PreviousBuild(p.V2);
  auto bytes = base::ReadFile(stripped, 1u << 30);
  if (!bytes) Fail("read the stripped server");
  std::size_t replaced = 0;
  for (auto at = bytes->find(p.V2); at != std::string::npos; at = bytes->find(p.V2, at)) {
    bytes->replace(at, p.V2.size(), p.V1);
    replaced++;
  }
  if (replaced == 0) Fail("no version text in the server");
  if (!base::WriteFileAtomic(p.File(p.V1), *bytes, base::FileMode::Executable)) Fail("write " + p.V1);
  fs::rename(stripped, p.File(p.V2));
  return p;
}

int Inside(const fs::path& dir) {
  std::optional<Programs> programs = MakePrograms(dir / "programs");
  auto feed = Feed::Start(dir);
  if (!feed) Fail(feed.error().Message());
  if (auto p = (*feed)->Publish(*programs, programs->V2); !p) Fail(p.error().Message());
  const double program_mib = static_cast<double>(fs::file_size(programs->File(programs->V2))) / (1 << 20);

  auto [install_ms, curl_ms] = InstallTimes(dir, *programs, **feed, quorvane::bench::Size(3, 1));

  // Each run's end, and the memory of the first run, sampled until it ends.
  std::mutex mu;
  std::vector<Clock::time_point> ended;
  auto service = Service::Start(dir / "service", *programs, programs->V1,
                                {.AfterRun = [&](int, int) {
                                  std::lock_guard lock(mu);
                                  ended.push_back(Clock::now());
                                }});
  if (!service) Fail(service.error().Message());
  Service& s = **service;
  auto ends = [&] {
    std::lock_guard lock(mu);
    return ended.size();
  };
  if (!Wait([&] { return Count(s.Log(), "msg=\"http server listening\"") == 1; }, 120s)) Fail("v1 does not listen");
  const int pid = s.Unit().Pid();
  long idle_kib = 0, peak_kib = 0;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    // The start-up's own peak is no part of the install: the peak counts
    // from 40 s after the start, 20 s before the first check.
    const auto from = Clock::now() + 40s;
    bool cleared = false;
    while (sampling && ends() == 0) {
      if (!cleared && Clock::now() >= from) {
        cleared = ResetPeak(pid);
        if (!cleared) return;
      }
      // Idle: the last sample before the first check finds the release.
      if (s.Log().find("a newer release is available") == std::string::npos) idle_kib = StatusKiB(pid, "VmRSS:");
      if (cleared) peak_kib = std::max(peak_kib, StatusKiB(pid, "VmHWM:"));
      std::this_thread::sleep_for(100ms);
    }
  });
  const bool restarted = Wait([&] { return ends() == 1; }, 180s);
  sampling = false;
  sampler.join();
  if (!restarted) Fail("no restart after the first check:\n" + s.Log());
  if (peak_kib == 0) Fail("could not reset or read the server's peak memory");
  Clock::time_point stopped;
  {
    std::lock_guard lock(mu);
    stopped = ended[0];
  }
  const double update_ms = Millis(FirstHealthy(s.Port(), 120s) - stopped);
  if (s.Serving() != programs->V2) Fail("v2 does not serve:\n" + s.Log());

  std::vector<double> restarts;
  for (int i = 0; i < quorvane::bench::Size(3, 1); i++) {
    const std::size_t before = ends();
    std::map<std::string, std::string> env = {{"PATH", (dir / "service" / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto r = base::RunCommand(base::Context::Background(),
                              {.Args = {s.Program().string(), "service", "restart"}, .Env = env, .Timeout = 60s});
    if (!r || r->ExitCode != 0) Fail("service restart: " + (r ? r->Output : r.error().Message()));
    if (!Wait([&] { return ends() == before + 1; }, 60s)) Fail("the plain restart did not stop the service");
    {
      std::lock_guard lock(mu);
      stopped = ended.back();
    }
    restarts.push_back(Millis(FirstHealthy(s.Port(), 120s) - stopped));
  }
  const double restart_ms = Median(restarts);

  std::printf("figure update_downtime: %.1f ms\n", update_ms);
  std::printf("figure plain_restart_downtime: %.1f ms\n", restart_ms);
  std::printf("ratio update_downtime: %.3f\n", update_ms / restart_ms);
  std::printf("figure update_install: %.1f ms\n", install_ms);
  std::printf("figure curl_sha256sum: %.1f ms\n", curl_ms);
  std::printf("ratio update_install: %.3f\n", install_ms / curl_ms);
  std::printf("figure server_idle_memory: %.1f MiB\n", static_cast<double>(idle_kib) / 1024);
  std::printf("figure server_peak_memory: %.1f MiB\n", static_cast<double>(peak_kib) / 1024);
  std::printf("figure update_program_size: %.1f MiB\n", program_mib);
  std::printf("ratio update_memory_over_idle_in_programs: %.3f\n",
              (static_cast<double>(peak_kib - idle_kib) / 1024) / program_mib);
  return 0;
}

int Outside() {
  if (auto why = CannotRun(); !why.empty()) Fail(why);
  base::TempDir dir = quorvane::bench::TempDir("selfupdate-bench");
  if (auto t = MakeTrust(dir.Path()); !t) Fail(t.error().Message());
  auto out = RunInNamespace(dir.Path(), {});
  if (!out) Fail(out.error().Message());
  std::fputs(out->c_str(), stdout);
  return 0;
}

}  // namespace

int main() {
  try {
    if (auto dir = NamespaceDir()) return Inside(*dir);
    return Outside();
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "selfupdate bench: %s\n", e.what());
    return 1;
  }
}
