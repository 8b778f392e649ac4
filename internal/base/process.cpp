#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace quorvane::base {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() { Close(); }
  void Close() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

}  // namespace

std::string FindExecutable(const std::string& name, std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  for (auto dir : Split(path, ":")) {
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Result<int> SpawnInGroup(const SpawnSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.StdinFD >= 0) posix_spawn_file_actions_adddup2(&actions, spec.StdinFD, 0);
  if (spec.StdoutFD >= 0) posix_spawn_file_actions_adddup2(&actions, spec.StdoutFD, 1);
  if (spec.StderrFD >= 0) posix_spawn_file_actions_adddup2(&actions, spec.StderrFD, 2);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.Dir.c_str());
  // Nothing of ours beyond the standard three reaches the child: not the
  // listening sockets, the database or a temporary file, even one opened
  // without close-on-exec by a library.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a timeout or stop reaches the child's children too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : spec.Env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.Args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.Program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("start " + Quote(spec.Args.empty() ? spec.Program : spec.Args[0]) + ": " + ErrnoText(rc));
  return static_cast<int>(pid);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

namespace {

// The command's environment: its own, or only the caller's search path.
std::map<std::string, std::string> commandEnvironment(const Command& cmd) {
  if (cmd.Env) return *cmd.Env;
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

struct runningChild {
  int pid = -1;
  // The child's exit shows on this descriptor, so the deadline holds while
  // it runs on after closing its output.
  int exited_fd = -1;
  int status = 0;
  bool reaped = false;

  void TryReap() {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }
};

// Appends one read of the output, up to the command's bound; false once
// every writer closed it.
bool readOutput(Pipe& out, const Command& cmd, CommandResult& result) {
  char buf[16384];
  ssize_t r = ::read(out.fds[0], buf, sizeof buf);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) {
    ::close(out.fds[0]);
    out.fds[0] = -1;
    return false;
  }
  std::size_t room = cmd.MaxOutput > result.Output.size() ? cmd.MaxOutput - result.Output.size() : 0;
  std::size_t take = std::min(room, static_cast<std::size_t>(r));
  result.Output.append(buf, take);
  if (take < static_cast<std::size_t>(r)) result.OutputTruncated = true;
  return true;
}

// Feeds the input and collects the output until the output is closed and
// the child has exited: its children may hold the output open after it
// exits, and it may run on after closing it. True when the time ran out.
bool pumpChild(const Context& ctx, const Command& cmd, runningChild& child, Pipe& out, Pipe& in,
               CommandResult& result) {
  auto deadline = cmd.Timeout.count() > 0 ? std::optional(std::chrono::steady_clock::now() + cmd.Timeout) : std::nullopt;
  std::size_t stdin_off = 0;
  if (cmd.Stdin.empty()) in.Close();
  else ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
  while (out.fds[0] >= 0 || !child.reaped) {
    pollfd fds[3];
    nfds_t nfds = 0;
    int out_at = -1, in_at = -1, exit_at = -1;
    if (out.fds[0] >= 0) out_at = static_cast<int>(nfds), fds[nfds++] = {out.fds[0], POLLIN, 0};
    if (in.fds[1] >= 0) in_at = static_cast<int>(nfds), fds[nfds++] = {in.fds[1], POLLOUT, 0};
    if (!child.reaped && child.exited_fd >= 0) exit_at = static_cast<int>(nfds), fds[nfds++] = {child.exited_fd, POLLIN, 0};
    // Without a pidfd the exit is only seen by asking now and then.
    int wait_ms = child.exited_fd >= 0 ? 200 : (out.fds[0] >= 0 ? 200 : 10);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      wait_ms = static_cast<int>(std::min<long>(left.count(), wait_ms));
    }
    int n = ::poll(fds, nfds, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (ctx.Done()) break;
    if (child.exited_fd < 0 || (exit_at >= 0 && n > 0 && (fds[exit_at].revents & (POLLIN | POLLHUP | POLLERR)))) {
      child.TryReap();
    }
    if (n <= 0) continue;
    if (in_at >= 0 && (fds[in_at].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fds[1], cmd.Stdin.data() + stdin_off, cmd.Stdin.size() - stdin_off);
      if (w > 0) stdin_off += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) stdin_off = cmd.Stdin.size();
      if (stdin_off >= cmd.Stdin.size()) in.Close();
    }
    if (out_at >= 0 && (fds[out_at].revents & (POLLIN | POLLHUP | POLLERR))) readOutput(out, cmd, result);
  }
  return false;
}

}  // namespace

Result<CommandResult> RunCommand(const Context& ctx, const Command& cmd) {
  if (cmd.Args.empty()) return Error("run command: no program given");
  QV_RETURN_IF_ERROR(ctx.Check());
  std::map<std::string, std::string> env = commandEnvironment(cmd);
  auto path_it = env.find("PATH");
  std::string program = FindExecutable(cmd.Args[0], path_it != env.end() ? path_it->second
                                                                         : "/usr/local/bin:/usr/bin:/bin");
  if (program.empty()) {
    return Error("run " + Quote(cmd.Args[0]) + ": executable file not found in $PATH").Tag(ErrCommandNotFound);
  }

  Pipe out, in;
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(in.fds, O_CLOEXEC) != 0) {
    return Error("run " + Quote(cmd.Args[0]) + ": pipe: " + ErrnoText(errno));
  }
  int null_fd = -1;
  if (cmd.StderrToNull) {
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return Error("run " + Quote(cmd.Args[0]) + ": open /dev/null: " + ErrnoText(errno));
  }
  SpawnSpec spawn{program, cmd.Args, env, cmd.Dir, in.fds[0], out.fds[1], null_fd >= 0 ? null_fd : out.fds[1]};
  auto spawned = SpawnInGroup(spawn);
  if (null_fd >= 0) ::close(null_fd);
  QV_ASSIGN_OR_RETURN(int pid, std::move(spawned));
  ::close(out.fds[1]);
  out.fds[1] = -1;
  ::close(in.fds[0]);
  in.fds[0] = -1;

  // Kill the group from whatever thread ends the context.
  auto reg = ctx.OnDone([pid] { ::kill(-pid, SIGKILL); });
  runningChild child{.pid = pid, .exited_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  CommandResult result;
  bool timed_out = pumpChild(ctx, cmd, child, out, in, result);
  in.Close();
  out.Close();
  // Whatever the group left running goes with it: on a time-out or a
  // cancel, and a child still running when the loop ended.
  if (ctx.Done() || timed_out || !child.reaped) ::kill(-pid, SIGKILL);
  if (!child.reaped) {
    while (::waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
  }
  if (child.exited_fd >= 0) ::close(child.exited_fd);
  reg.Reset();
  if (WIFEXITED(child.status)) {
    result.ExitCode = WEXITSTATUS(child.status);
  } else if (WIFSIGNALED(child.status)) {
    result.Signal = WTERMSIG(child.status);
  }
  if (timed_out) {
    return Error("run " + Quote(cmd.Args[0]) + ": timed out after " + FormatDuration(cmd.Timeout))
        .Tag(ErrCommandTimeout);
  }
  if (auto err = ctx.Err()) return Wrap("run " + Quote(cmd.Args[0]), *err);
  return result;
}

}  // namespace quorvane::base
