#include "winsetup/desktop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "winsetup/desktop_testing.h"
#include "winsetup/machine_testing.h"

namespace quorvane::winsetup {
namespace {

using testing::SimDesktop;
using testing::SimFolders;

// A loopback port that listens (open) or refuses (closed), for the test's life.
class loopbackPort {
 public:
  explicit loopbackPort(bool open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (open) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~loopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SingleTest, ASecondInstallerOnTheMachineIsRefusedUntilTheFirstReleases) {
  auto machine = std::make_shared<testing::SimMutexes>();
  SimDesktop first(machine), second(machine);
  auto held = Single(first);
  ASSERT_TRUE(held);
  auto refused = Single(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "another Quorvane setup is running");
  (*held)();
  EXPECT_TRUE(Single(second)) << "released, the name is free again";
}

TEST(WaitWebTest, AnswersAndLimits) {
  loopbackPort open(true), closed(false);
  base::FakeClock clock(base::Time{} + std::chrono::hours(1));
  clock.AutoAdvance(1);
  const base::Time start = clock.Now();
  EXPECT_TRUE(WaitWeb(open.url(), std::chrono::seconds(20), clock));
  EXPECT_TRUE(WaitWeb(open.url("HTTPS"), std::chrono::milliseconds(0), clock));
  EXPECT_EQ(clock.Now(), start) << "an answer at once waits for nothing";

  EXPECT_FALSE(WaitWeb(closed.url(), std::chrono::milliseconds(0), clock));
  EXPECT_EQ(clock.Now(), start) << "a limit of 0 makes one attempt and no pause";
  EXPECT_FALSE(WaitWeb(closed.url(), std::chrono::seconds(1), clock));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(1)) << "200 ms pauses up to the limit";

  for (std::string_view bad : {"", "not an address", "file:///C:/x", "http://"}) {
    EXPECT_FALSE(WaitWeb(bad, std::chrono::milliseconds(0), clock)) << bad;
  }
}

TEST(BrowserAddressTest, OnlyWebAddressesWrittenSafeForTheCommandLine) {
  const struct {
    std::string_view in, want;
  } kGood[] = {
      {"https://localhost:8443/", "https://localhost:8443/"},
      {"HTTP://127.0.0.1/", "http://127.0.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://a\"b:80/\" & calc.exe", "http://a%22b:80/%22%20&%20calc.exe"},
      {"http://host/\t\x7f", "http://host/%09%7F"},
  };
  for (const auto& c : kGood) {
    auto got = browserAddress(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string_view bad : {"file:///C:/Windows/win.ini", "javascript:alert(1)", "no address", "", "http:/x"}) {
    auto got = browserAddress(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "not a web address: \"" + std::string(bad) + "\"");
  }
}

TEST(OpenAsShellUserTest, ExplorerOpensTheQuotedAddress) {
  SimDesktop desktop;
  SimFolders folders;
  folders.Vars["SystemRoot"] = "C:\\Windows";
  ASSERT_TRUE(OpenAsShellUser(desktop, folders, "https://localhost:8443/ x"));
  auto starts = desktop.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].AsShellUser);
  EXPECT_EQ(starts[0].Program, base::UTF8Of(base::PathFromUTF8("C:\\Windows") / "explorer.exe"));
  EXPECT_EQ(starts[0].Args, " \"https://localhost:8443/%20x\"");

  EXPECT_FALSE(OpenAsShellUser(desktop, folders, "file:///etc/passwd"));
  desktop.ShellFails = Error("no shell on this desktop");
  auto failed = OpenAsShellUser(desktop, folders, "http://127.0.0.1/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no shell on this desktop");
  EXPECT_EQ(desktop.Starts().size(), 1u);
}

TEST(ShowLogTest, NotepadWithThePathOrNothing) {
  SimDesktop desktop;
  SimFolders folders;
  folders.KnownDirs[KnownFolder::System] = "C:\\Windows\\System32";
  ShowLog(desktop, folders, "");
  EXPECT_TRUE(desktop.Starts().empty());
  ShowLog(desktop, folders, "C:\\Program Files\\Quorvane\\quorvane-setup.log");
  auto starts = desktop.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].AsShellUser);
  EXPECT_EQ(starts[0].Program, base::UTF8Of(base::PathFromUTF8("C:\\Windows\\System32") / "notepad.exe"));
  EXPECT_EQ(starts[0].Argv, std::vector<std::string>{"C:\\Program Files\\Quorvane\\quorvane-setup.log"});
  EXPECT_EQ(starts[0].Shows, Show::Shown) << "the person who asked for the log sees it";
}

}  // namespace
}  // namespace quorvane::winsetup
