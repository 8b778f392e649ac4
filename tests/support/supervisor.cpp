#include "supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file.h"
#include "base/process.h"

namespace quorvane::testsupport {

Result<std::unique_ptr<Supervisor>> Supervisor::Start(UnitSpec spec) {
  if (spec.ExecStart.empty()) return Error("ExecStart is empty");
  std::unique_ptr<Supervisor> s(new Supervisor(std::move(spec)));
  s->thread_ = std::thread([p = s.get()] { p->loop(); });
  return s;
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::loop() {
  for (int n = 1;; n++) {
    if (spec_.BeforeRun) spec_.BeforeRun(n);
    int log = ::open(spec_.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto pid = base::SpawnInGroup({.Program = spec_.ExecStart[0], .Args = spec_.ExecStart, .Env = spec_.Env,
                                   .Dir = spec_.WorkingDirectory, .StdinFD = in, .StdoutFD = log, .StderrFD = log});
    ::close(log);
    ::close(in);
    int status = 0;
    {
      std::unique_lock lock(mu_);
      starts_++;
      if (!pid) {
        ended_.push_back(-1000);
        return;
      }
      pid_ = *pid;
      if (stopping_) ::kill(-pid_, SIGTERM);
    }
    ::waitpid(*pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    {
      std::unique_lock lock(mu_);
      // Whatever the run left in its group goes with it, as systemd's cgroup does.
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      ended_.push_back(code);
    }
    if (spec_.AfterRun) spec_.AfterRun(n, code);
    std::unique_lock lock(mu_);
    cv_.notify_all();
    if (stopping_) return;
    if (restarting_) {
      restarting_ = false;
      continue;
    }
    if (code == 0) return;
    if (cv_.wait_for(lock, spec_.RestartSec, [&] { return stopping_; })) return;
  }
}

std::vector<int> Supervisor::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int Supervisor::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

bool Supervisor::IsActive() const {
  std::lock_guard lock(mu_);
  return pid_ > 0;
}

int Supervisor::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

void Supervisor::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void Supervisor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (pid_ > 0) ::kill(-pid_, SIGTERM);
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Supervisor::Restart() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return;
  restarting_ = true;
  ::kill(-pid_, SIGTERM);
}

std::string Supervisor::Log() const {
  auto text = base::ReadFile(spec_.Log, 256u << 20);
  return text ? *text : "";
}

}  // namespace quorvane::testsupport
