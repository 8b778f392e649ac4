#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "tui/terminal.h"

// Last: it defines a macro for every capability name.
#include <term.h>

extern char** environ;

namespace quorvane::tui {
namespace {

// The write end of the pipe SIGWINCH reports through; -1 when no console runs.
std::atomic<int> g_winchWrite{-1};

void onWinch(int) {
  const int saved = errno;
  const int fd = g_winchWrite.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

// The terminal description, read once for the process (setupterm is not
// reentrant). Empty strings where it has no entry or there is none.
struct termCaps {
  std::string enterAlt, exitAlt, hideCursor, showCursor;
  std::vector<std::pair<std::string, std::string>> keys;
};

const termCaps& caps(int fd) {
  static const termCaps c = [fd] {
    termCaps out;
    int err = 0;
    if (::setupterm(nullptr, fd, &err) != 0) return out;
    const auto str = [](const char* name) -> std::string {
      char* s = ::tigetstr(name);
      if (s == nullptr || s == reinterpret_cast<char*>(-1)) return "";
      return s;
    };
    out.enterAlt = str("smcup");
    out.exitAlt = str("rmcup");
    out.hideCursor = str("civis");
    out.showCursor = str("cnorm");
    // Keys in the terminal's normal (not keypad-transmit) mode are what it
    // sends here; the description gives the keypad forms, which the decoder
    // knows anyway, so these only add what differs.
    const std::pair<const char*, const char*> keys[] = {
        {"kcuu1", "up"}, {"kcud1", "down"}, {"kcub1", "left"}, {"kcuf1", "right"},
        {"kcbt", "shift+tab"}, {"kend", "end"}, {"khome", "home"},
    };
    for (const auto& [cap, name] : keys) {
      if (auto s = str(cap); !s.empty()) out.keys.emplace_back(std::move(s), name);
    }
    return out;
  }();
  return c;
}

std::string orDefault(const std::string& s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class posixTerminal final : public Terminal {
 public:
  posixTerminal(int in, int out, int winch[2], int wake[2]) : in_(in), out_(out) {
    winch_[0] = winch[0], winch_[1] = winch[1];
    wake_[0] = wake[0], wake_[1] = wake[1];
  }
  ~posixTerminal() override {
    Restore();
    for (int fd : {winch_[0], winch_[1], wake_[0], wake_[1]}) ::close(fd);
  }

  Result<void> Enter() override {
    if (entered_) return Ok();
    if (::tcgetattr(in_, &saved_) != 0) return Error("read terminal mode: " + base::ErrnoText(errno));
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_, TCSAFLUSH, &raw) != 0) return Error("set raw terminal mode: " + base::ErrnoText(errno));
    int expected = -1;
    if (g_winchWrite.compare_exchange_strong(expected, winch_[1])) {
      struct sigaction sa {};
      sa.sa_handler = onWinch;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ownsWinch_ = ::sigaction(SIGWINCH, &sa, &oldWinch_) == 0;
      if (!ownsWinch_) g_winchWrite.store(-1);
    }
    entered_ = true;
    const termCaps& c = caps(out_);
    (void)writeAll(out_, orDefault(c.enterAlt, "\x1b[?1049h") + orDefault(c.hideCursor, "\x1b[?25l") +
                             "\x1b[?2004h\x1b[0m\x1b[2J");
    return Ok();
  }

  void Restore() override {
    if (!entered_) return;
    entered_ = false;
    const termCaps& c = caps(out_);
    (void)writeAll(out_, std::string("\x1b[0m\x1b[?2004l") + orDefault(c.showCursor, "\x1b[?25h") +
                             orDefault(c.exitAlt, "\x1b[?1049l"));
    (void)::tcsetattr(in_, TCSAFLUSH, &saved_);
    if (ownsWinch_) {
      ::sigaction(SIGWINCH, &oldWinch_, nullptr);
      g_winchWrite.store(-1);
      ownsWinch_ = false;
    }
  }

  TermSize Size() override {
    winsize ws{};
    if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_col, ws.ws_row};
  }

  ReadResult Read(std::chrono::milliseconds timeout) override {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {winch_[0], POLLIN, 0}, {in_, POLLIN, 0}};
    int n = 0;
    do {
      n = ::poll(fds, 3, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {ReadStatus::Closed, {}};
    if (n == 0) return {ReadStatus::Timeout, {}};
    char buf[4096];
    if (fds[0].revents != 0) {
      drain(wake_[0]);
      return {ReadStatus::Woken, {}};
    }
    if (fds[1].revents != 0) {
      drain(winch_[0]);
      return {ReadStatus::Resized, {}};
    }
    if ((fds[2].revents & POLLIN) != 0) {
      const ssize_t got = ::read(in_, buf, sizeof buf);
      if (got > 0) return {ReadStatus::Data, std::string(buf, static_cast<std::size_t>(got))};
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return {ReadStatus::Timeout, {}};
      return {ReadStatus::Closed, {}};
    }
    // POLLHUP, POLLERR or POLLNVAL without data: the terminal is gone.
    return {ReadStatus::Closed, {}};
  }

  void Wake() override {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  Result<void> Write(std::string_view bytes) override {
    if (!writeAll(out_, bytes)) return Error("write to the terminal: " + base::ErrnoText(errno));
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> KeyStrings() override { return caps(out_).keys; }

 private:
  static void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }

  const int in_;
  const int out_;
  int winch_[2];
  int wake_[2];
  termios saved_{};
  bool entered_ = false;
  bool ownsWinch_ = false;
  struct sigaction oldWinch_ {};
};

}  // namespace

Result<std::unique_ptr<Terminal>> NewTerminal() { return NewTerminalOn(STDIN_FILENO, STDOUT_FILENO); }

Result<std::unique_ptr<Terminal>> NewTerminalOn(int in_fd, int out_fd) {
  if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1) return Error("standard input and output are not a terminal");
  // A process started in the background would be stopped by the kernel
  // (SIGTTOU) the moment it changed the terminal's mode.
  if (const pid_t fg = ::tcgetpgrp(in_fd); fg >= 0 && fg != ::getpgrp()) {
    return Error("the terminal belongs to another job (started in the background?)");
  }
  int winch[2];
  int wake[2];
  if (::pipe2(winch, O_CLOEXEC | O_NONBLOCK) != 0) return Error("make a pipe: " + base::ErrnoText(errno));
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(winch[0]);
    ::close(winch[1]);
    return Error("make a pipe: " + base::ErrnoText(errno));
  }
  return std::unique_ptr<Terminal>(std::make_unique<posixTerminal>(in_fd, out_fd, winch, wake));
}

void openInBrowser(const std::string& address) {
  // xdg-open gets the address as its one argument, in a session of its
  // own with no standard stream on the console's terminal.
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&files) != 0) return;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&files);
    return;
  }
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &deflt);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string prog = "xdg-open";
  std::string arg = address;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, prog.c_str(), &files, &attr, argv, environ) == 0) {
    // Reaped on a thread of its own so no zombie stays behind; the console does not wait.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&files);
}

}  // namespace quorvane::tui
