#include "peers/peer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/context.h"
#include "base/ports_testing.h"
#include "ossl/tls_groups.h"
#include "base/process.h"
#include "base/strings.h"

namespace quorvane::peers {
namespace {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  return base::FindExecutable(name, p + ":/usr/sbin:/sbin");
}

}  // namespace

int FreePort() { return base::testing::FreePort(); }

std::string NginxKeyExchangeGroups() { return std::string("ssl_ecdh_curve ") + ossl::kKeyExchangeGroups + ";"; }

bool WaitTCP(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Result<Process> Process::Start(const ProcessSpec& spec) {
  if (spec.Args.empty()) return Error("start peer: no program");
  std::string program = FindProgram(spec.Args[0]);
  if (program.empty()) return Error("start peer: " + spec.Args[0] + " is not installed");
  int log = ::open(spec.LogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return Error("start peer: open log: " + base::ErrnoText(errno));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                                         {"HOME", spec.Dir.empty() ? "/tmp" : spec.Dir.string()},
                                         {"LANG", "C.UTF-8"}};
  for (const auto& [k, v] : spec.Env) env[k] = v;
  auto pid = base::SpawnInGroup({program, spec.Args, env, spec.Dir, devnull, log, log});
  ::close(log);
  ::close(devnull);
  if (!pid) return Wrap("start peer", pid.error());
  return Process(*pid);
}

Process::Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() { Stop(); }

bool Process::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // whatever the peer left behind in its group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {

// The peers alive now. A program that ends through std::exit (a benchmark
// giving up) skips the destructors of its stack, so their daemons are
// stopped and their folders removed at exit instead of outliving it. Never destroyed: the exit
// handler may run after other statics are gone.
std::mutex& LiveMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<Peer*>& Live() {
  static auto* live = new std::set<Peer*>;
  return *live;
}
void StopLivePeers() {
  std::set<Peer*> peers;
  {
    std::lock_guard lock(LiveMu());
    peers.swap(Live());
  }
  for (Peer* p : peers) {
    p->Stop();
    std::error_code ec;
    std::filesystem::remove_all(p->Dir(), ec);
  }
}

}  // namespace

Peer::Peer(std::string name) : name_(std::move(name)) {
  static const bool handler = std::atexit(StopLivePeers) == 0;
  (void)handler;
  {
    std::lock_guard lock(LiveMu());
    Live().insert(this);
  }
  auto dir = base::TempDir::Make("quorvane-peer-" + name_);
  QV_CHECK(dir.has_value(), "the temporary folder is writable on a test machine");
  dir_.emplace(std::move(*dir));
  ::chmod(dir_->Path().c_str(), 0755);
}

Peer::~Peer() {
  {
    std::lock_guard lock(LiveMu());
    Live().erase(this);
  }
  Stop();
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- log of peer " << name_ << " (" << LogPath().string() << ") ----\n"
              << Log() << "\n---- end of log of peer " << name_ << " ----\n";
  }
}

std::string Peer::Log() const {
  auto data = base::ReadFile(LogPath(), 1 << 20);
  return data ? *data : "";
}

Result<void> Peer::Launch(std::vector<std::string> args, std::map<std::string, std::string> env) {
  ProcessSpec spec{std::move(args), std::move(env), Dir(), LogPath()};
  QV_ASSIGN_OR_RETURN(auto proc, Process::Start(spec));
  proc_.emplace(std::move(proc));
  return Ok();
}

Result<void> Peer::WaitReady(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive()) return Error(name_ + " ended before it was ready; log:\n" + Log());
    if (WaitTCP(port, std::chrono::milliseconds(100))) return Ok();
  }
  return Error(name_ + " does not listen on 127.0.0.1:" + std::to_string(port) + "; log:\n" + Log());
}

void Peer::Stop() {
  if (proc_) proc_->Stop();
  proc_.reset();
  std::vector<int> left = ProcessesUsing(Dir());
  if (left.empty()) return;
  for (int pid : left) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = ProcessesUsing(Dir());
  }
  for (int pid : left) ::kill(pid, SIGKILL);
}

Result<std::filesystem::path> Peer::WriteFile(const std::string& name, std::string_view content) {
  auto path = Dir() / name;
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(path, content, base::FileMode::Public));
  return path;
}

Result<std::string> RunTool(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  base::Command cmd;
  cmd.Args = args;
  cmd.Dir = dir;
  cmd.Timeout = std::chrono::seconds(60);
  QV_ASSIGN_OR_RETURN(auto res, base::RunCommand(base::Context::Background(), cmd));
  if (res.ExitCode != 0) {
    return Error(base::Join(args, " ") + " failed (exit " + std::to_string(res.ExitCode) + "): " + res.Output);
  }
  return res.Output;
}

bool HaveProgram(const std::string& name) { return !FindProgram(name).empty(); }

std::vector<int> ProcessesUsing(const std::filesystem::path& dir) {
  const std::string folder = dir.lexically_normal().string();
  const auto inside = [&](std::string_view path) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/' ||
                                        path[folder.size()] == ' ');
  };
  std::vector<int> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    std::error_code link_ec;
    // A removed folder reads as "<path> (deleted)".
    const std::string cwd = std::filesystem::read_symlink(it->path() / "cwd", link_ec).string();
    bool uses = !link_ec && inside(cwd);
    if (!uses) {
      auto cmdline = base::ReadFile(it->path() / "cmdline", 1 << 16);
      if (cmdline) {
        std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
        for (std::size_t at = cmdline->find(folder); at != std::string::npos && !uses;
             at = cmdline->find(folder, at + 1)) {
          uses = inside(std::string_view(*cmdline).substr(at));
        }
      }
    }
    if (uses) out.push_back(pid);
  }
  return out;
}

}  // namespace quorvane::peers
