#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "sshrun/sshrun.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {
namespace {

using std::chrono::seconds;

// A listening loopback socket; its port is taken until the listener ends.
class listener {
 public:
  listener() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~listener() { ::closesocket(fd_); }
  std::string Address() const { return "127.0.0.1:" + port_; }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  std::string port_;
};

TEST(SSHRunWinTest, WakeSocketEndsAPoll) {
  auto wake = WakeFD::Make();
  ASSERT_TRUE(wake) << wake.error().Message();
  pollfd fds[1] = {{wake->Get(), POLLIN, 0}};
  EXPECT_EQ(PollSockets(fds, 1, 0), 0) << "nothing raised yet";
  std::thread raiser([fd = wake->Get()] { WakeFD::Notify(fd); });
  EXPECT_EQ(PollSockets(fds, 1, 10'000), 1);
  raiser.join();
  wake->Drain();
  fds[0].revents = 0;
  EXPECT_EQ(PollSockets(fds, 1, 0), 0) << "drained";
}

TEST(SSHRunWinTest, DialReachesAListenerAndNamesARefusal) {
  std::string gone;
  {
    listener l;
    auto conn = Dial(base::Context::Background(), l.Address(), seconds(5));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_GE(conn->Get(), 0);
    gone = l.Address();
  }
  auto refused = Dial(base::Context::Background(), gone, seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("dial tcp " + gone + ": connect: ")) << refused.error().Message();
  EXPECT_FALSE(Dial(base::Context::Background(), "no port", seconds(1)));
}

TEST(SSHRunWinTest, EndedContextStopsTheDial) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  listener l;
  auto conn = Dial(ctx, l.Address(), seconds(5));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), ctx.Err()->Message());
}

}  // namespace
}  // namespace quorvane::sshrun
