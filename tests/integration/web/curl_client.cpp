#include "curl_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/context.h"

namespace quorvane::web {

namespace {

std::vector<std::string> CurlArgs(std::vector<std::string> extra) {
  std::vector<std::string> args{"curl", "-q", "-sS", "--noproxy", "*", "--max-time", "10"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

base::CommandResult Curl(std::vector<std::string> args) {
  auto r = base::RunCommand(base::Context::Background(),
                            base::Command{.Args = CurlArgs(std::move(args)), .Timeout = std::chrono::seconds(30)});
  if (!r) return base::CommandResult{.ExitCode = -1, .Output = r.error().Message()};
  return *r;
}

CurlStream::CurlStream(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const char* path = std::getenv("PATH");
  std::string program = base::FindExecutable("curl", path ? path : "/usr/bin:/bin");
  std::vector<std::string> full{"curl", "-q", "-sS", "-N", "--noproxy", "*", "--max-time", "60"};
  full.insert(full.end(), args.begin(), args.end());
  auto pid = base::SpawnInGroup({.Program = program,
                                 .Args = full,
                                 .Env = {{"PATH", path ? path : "/usr/bin:/bin"}},
                                 .StdoutFD = fds[1],
                                 .StderrFD = fds[1]});
  close(fds[1]);
  fd_ = fds[0];
  if (pid) pid_ = *pid;
}

CurlStream::~CurlStream() {
  Kill();
  if (fd_ >= 0) close(fd_);
}

bool CurlStream::ReadSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  out_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string CurlStream::ReadUntil(std::string_view want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(want) == std::string::npos && fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ReadSome(left);
  }
  return out_;
}

int CurlStream::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pipe closes when curl exits: read to its end, then reap.
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    ReadSome(left);
  }
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  return status_;
}

void CurlStream::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace quorvane::web
