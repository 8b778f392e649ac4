// The host's addresses as the agent reports them, read in a network
// namespace the test makes: a bridge "docker0", a veth pair, and "eth0"
// (one end of a veth pair) with ten addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/strings.h"
#include "peers/peer.h"

namespace quorvane::agenttest {
namespace {

TEST(AgentAddressesTest, InANetworkNamespace) {
  if (::geteuid() != 0 || !peers::HaveProgram("unshare") || !peers::HaveProgram("ip")) {
    GTEST_SKIP() << "needs root, unshare and ip";
  }
  std::string setup =
      "set -e; ip link set lo up; "
      "ip link add docker0 type bridge; ip link set docker0 up; ip addr add 172.17.0.1/16 dev docker0; "
      "ip link add veth1a2b type veth peer name veth1a2c; ip link set veth1a2b up; "
      "ip addr add 172.18.0.1/16 dev veth1a2b; "
      "ip link add eth0 type veth peer name wire0; ip link set wire0 up; ip link set eth0 up; "
      "for i in 1 2 3 4 5 6 7 8 9 10; do ip addr add 10.20.0.$i/24 dev eth0; done; "
      "ip addr add 2001:db8::5/64 dev eth0 nodad; ";
  const struct {
    std::string name, server_url;
    std::vector<std::string> want;
  } kCases[] = {
      {"probe first, eight at most, virtual interfaces left out", "https://10.20.0.99:8443",
       {"10.20.0.1", "10.20.0.2", "10.20.0.3", "10.20.0.4", "10.20.0.5", "10.20.0.6", "10.20.0.7", "10.20.0.8"}},
      {"probe through another address of the interface", "https://172.17.0.9",
       {"172.17.0.1", "10.20.0.1", "10.20.0.2", "10.20.0.3", "10.20.0.4", "10.20.0.5", "10.20.0.6", "10.20.0.7"}},
      {"loopback probe left out", "https://127.0.0.1:8443",
       {"10.20.0.1", "10.20.0.2", "10.20.0.3", "10.20.0.4", "10.20.0.5", "10.20.0.6", "10.20.0.7", "10.20.0.8"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = peers::RunTool({"unshare", "-n", "sh", "-c", setup + "exec \"$0\" \"$1\"", QV_ADDRESSES_PROGRAM, c.server_url});
    ASSERT_TRUE(out) << out.error().Message();
    std::vector<std::string> got;
    for (auto line : base::Split(base::TrimSpace(*out), "\n")) got.emplace_back(line);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::agenttest
