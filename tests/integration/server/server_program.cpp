#include "server_program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "peers/peer.h"

namespace quorvane::servertest {
namespace {

std::string ReadAll(const std::filesystem::path& p) {
  auto text = base::ReadFile(p);
  return text ? *text : std::string();
}

}  // namespace

TakenPort::TakenPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
}

void TakenPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int FreePort() { return peers::FreePort(); }

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Result<Running> Running::Start(const RunSpec& spec) {
  QV_ASSIGN_OR_RETURN(auto dir, base::TempDir::Make("server-program-out"));
  std::vector<std::string> args;
  if (spec.AsNobody && ::geteuid() == 0) {
    args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  args.push_back(spec.Program);
  args.insert(args.end(), spec.Args.begin(), spec.Args.end());
  std::map<std::string, std::string> env = spec.Env;
  if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  int out = ::open((dir.Path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((dir.Path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  base::SpawnSpec s{.Program = args[0], .Args = args, .Env = env, .Dir = spec.Dir, .StdinFD = in, .StdoutFD = out,
                    .StderrFD = err};
  auto pid = base::SpawnInGroup(s);
  ::close(out);
  ::close(err);
  ::close(in);
  if (!pid) return Wrap("start " + spec.Program, std::move(pid).error());
  return Running(std::move(dir), *pid);
}

Running::Running(Running&& o) noexcept : dir_(std::move(o.dir_)), pid_(o.pid_) { o.pid_ = -1; }

Running::~Running() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Running::Out() const { return ReadAll(dir_->Path() / "out"); }
std::string Running::Err() const { return ReadAll(dir_->Path() / "err"); }

Result<Outcome> Running::Wait(std::chrono::milliseconds limit) {
  int status = 0;
  bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return Error("the program did not end in time; its errors: " + ReadAll(dir_->Path() / "err"));
  }
  pid_ = -1;
  Outcome o;
  o.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.Out = ReadAll(dir_->Path() / "out");
  o.Err = ReadAll(dir_->Path() / "err");
  return o;
}

Result<Outcome> RunProgram(const RunSpec& spec) {
  QV_ASSIGN_OR_RETURN(auto running, Running::Start(spec));
  return running.Wait();
}

}  // namespace quorvane::servertest
