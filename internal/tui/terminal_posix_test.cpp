#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tui/terminal.h"

namespace quorvane::tui {
namespace {

// A pseudo-terminal: the console gets the slave side, the test the master.
class TerminalPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 90;
    ws.ws_row = 30;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  // What the console wrote so far, read without waiting longer than needed.
  std::string drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
};

TEST_F(TerminalPosixTest, RawModeAndScreenAreGivenBack) {
  auto term = NewTerminalOn(slave_, slave_);
  ASSERT_TRUE(term.has_value()) << term.error().Message();
  ASSERT_TRUE((*term)->Enter().has_value());
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  const std::string entered = drain();
  EXPECT_NE(entered.find("\x1b[?2004h"), std::string::npos);
  EXPECT_EQ((*term)->Size(), (TermSize{90, 30}));

  (*term)->Restore();
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_oflag, before_.c_oflag);
  EXPECT_NE(drain().find("\x1b[?2004l"), std::string::npos);
  // A second restore writes nothing more.
  (*term)->Restore();
  EXPECT_EQ(drain(), "");
}

TEST_F(TerminalPosixTest, ReadsInputSizeChangesWakesAndTheEnd) {
  auto made = NewTerminalOn(slave_, slave_);
  ASSERT_TRUE(made.has_value());
  Terminal& term = **made;
  TerminalSession session(term);
  ASSERT_TRUE(term.Enter().has_value());
  drain();

  EXPECT_EQ(term.Read(std::chrono::milliseconds(0)).Status, ReadStatus::Timeout);
  ASSERT_EQ(::write(master_, "q\x1b[A", 4), 4);
  ReadResult r = term.Read(std::chrono::milliseconds(-1));
  EXPECT_EQ(r.Status, ReadStatus::Data);
  EXPECT_EQ(r.Bytes, "q\x1b[A");

  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 40;
  ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  // Without a controlling terminal the kernel tells no one; send the signal as it would.
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  EXPECT_EQ(term.Read(std::chrono::milliseconds(-1)).Status, ReadStatus::Resized);
  EXPECT_EQ(term.Size(), (TermSize{100, 40}));

  term.Wake();
  EXPECT_EQ(term.Read(std::chrono::milliseconds(-1)).Status, ReadStatus::Woken);

  ::close(master_);
  master_ = -1;
  EXPECT_EQ(term.Read(std::chrono::milliseconds(-1)).Status, ReadStatus::Closed);
}

TEST_F(TerminalPosixTest, NoTerminalIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(NewTerminalOn(fds[0], fds[1]).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quorvane::tui
