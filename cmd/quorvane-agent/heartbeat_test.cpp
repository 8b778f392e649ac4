#include <nlohmann/json.hpp>

#include "agent_testing.h"
#include "base/timefmt.h"
#include "version/version.h"

namespace quorvane::agentcmd {
namespace {

using testing::Answer;
using testing::ScriptedServer;

TEST(HostFactsTest, IsVirtual) {
  const struct {
    std::string name;
    bool want;
  } kCases[] = {{"docker0", true}, {"DOCKER0", true}, {"br-1a2b", true}, {"veth1a2b", true}, {"virbr0", true},
                {"cni0", true},    {"flannel.1", true}, {"cali123", true}, {"vxlan.calico", true}, {"kube-ipvs0", true},
                {"lxcbr0", true},  {"podman0", true},  {"eth0", false},    {"ens3", false},     {"wlan0", false},
                {"bridge0", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isVirtual(c.name), c.want);
  }
}

TEST(HostFactsTest, CollectAddresses) {
  auto up = [](std::string name, std::string addr) {
    return interfaceAddr{.Name = std::move(name), .Up = true, .Loopback = false, .Addr = std::move(addr)};
  };
  std::vector<interfaceAddr> ten;
  for (int i = 1; i <= 10; i++) ten.push_back(up("eth0", "10.0.0." + std::to_string(i)));
  const struct {
    std::string name;
    std::optional<std::string> probe;
    std::vector<interfaceAddr> ifs;
    std::vector<std::string> want;
  } kCases[] = {
      {"virtual interfaces left out", "192.0.2.9",
       {up("docker0", "172.17.0.1"), up("veth1a2b", "172.18.0.1"), up("eth0", "192.0.2.10")},
       {"192.0.2.9", "192.0.2.10"}},
      {"ten addresses give eight, probe first", "192.0.2.99", ten,
       {"192.0.2.99", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}},
      {"probe not repeated", "10.0.0.2", {up("eth0", "10.0.0.1"), up("eth0", "10.0.0.2")}, {"10.0.0.2", "10.0.0.1"}},
      {"IPv4 before IPv6, mapped in IPv4 form", std::nullopt,
       {up("eth0", "2001:db8::1"), up("eth0", "::ffff:192.0.2.5"), up("eth1", "192.0.2.6")},
       {"192.0.2.5", "192.0.2.6", "2001:db8::1"}},
      {"loopback, link-local and multicast skipped", std::nullopt,
       {up("eth0", "127.0.0.5"), up("eth0", "169.254.1.1"), up("eth0", "fe80::1"), up("eth0", "224.0.0.1"),
        up("eth0", "ff02::1"), up("eth0", "::1"), up("eth0", "198.51.100.1")},
       {"198.51.100.1"}},
      {"down and loopback interfaces skipped", std::nullopt,
       {{.Name = "eth0", .Up = false, .Loopback = false, .Addr = "192.0.2.1"},
        {.Name = "lo", .Up = true, .Loopback = true, .Addr = "192.0.2.2"}},
       {}},
      {"nothing at all", std::nullopt, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collectAddresses(c.probe, c.ifs), c.want);
  }
}

TEST(HostFactsTest, ProbeAddressAndPort) {
  std::vector<std::string> asked;
  hostFacts facts = testing::FakeFacts();
  facts.Probe = [&](std::string_view hp) {
    asked.emplace_back(hp);
    return std::optional<std::string>(hp.starts_with("[") ? "::1" : "192.0.2.7");
  };
  EXPECT_EQ(localAddresses(facts, "https://q.example"), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(localAddresses(facts, "https://[2001:db8::5]:8443/"), std::vector<std::string>{}) << "loopback probe";
  EXPECT_EQ(localAddresses(facts, "not a url"), std::vector<std::string>{});
  EXPECT_EQ(asked, (std::vector<std::string>{"q.example:443", "[2001:db8::5]:8443"}));
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Agent cfg;
    cfg.ServerURL = server_.URL();
    cfg.DataDir = (dir_.Path() / "data").string();
    a_ = testing::MakeAgent(cfg, clock_, log_);
    a_->setIdentity("a/1", base::Secret(std::string("sec")));
    a_->facts.Interfaces = [this] {
      interfaces_++;
      return std::vector<interfaceAddr>{{.Name = "eth0", .Up = true, .Loopback = false, .Addr = "192.0.2.1"}};
    };
  }
  nlohmann::json LastBody() const { return nlohmann::json::parse(server_.Requests().back().Body); }

  base::TempDir dir_ = base::TempDir::Make("agent-heartbeat").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  ScriptedServer server_;
  std::unique_ptr<agent> a_;
  int interfaces_ = 0;
  base::Context ctx_ = base::Context::Background();
  const std::string path_ = "/api/v1/agents/a/1/heartbeat";
};

TEST_F(HeartbeatTest, BodiesAndAnswers) {
  server_.Script(path_, {200, R"({"status":"ok","scan":true,"other":[1]})"});
  auto got = a_->heartbeat(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Scan);
  EXPECT_FALSE(got->Remove || got->Update || got->Restart) << "missing keys are false";
  EXPECT_EQ(server_.Requests().back().RawPath, "/api/v1/agents/a%2F1/heartbeat");
  auto body = LastBody();
  EXPECT_EQ(body["hostname"], "host.example");
  EXPECT_EQ(body["version"], version::Version);
  EXPECT_EQ(body["platform"], version::Platform());
  EXPECT_EQ(body["addresses"], nlohmann::json::array({"192.0.2.1"}));
  EXPECT_EQ(body["os"], "TestOS 1");
  EXPECT_EQ(body["capabilities"].back(), "remove");

  // No os key for an empty name; the address list is reused for 10 minutes.
  a_->facts.OSName = [] { return std::string(); };
  clock_.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(a_->heartbeat(ctx_));
  EXPECT_FALSE(LastBody().contains("os"));
  EXPECT_EQ(interfaces_, 1);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(a_->heartbeat(ctx_));
  EXPECT_EQ(interfaces_, 2);

  const struct {
    std::string name;
    Answer answer;
    std::string want_error;
  } kCases[] = {
      {"wrong type", {200, R"({"remove":"yes"})"}, "decode the server's answer: \"remove\" is not true or false"},
      {"not JSON", {200, "<html>"}, "decode the server's answer: invalid JSON"},
      {"unknown agent", {404, R"({"error":"unknown agent"})"}, "server returned 404: {\"error\":\"unknown agent\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Script(path_, c.answer);
    auto r = a_->heartbeat(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want_error);
  }
}

TEST_F(HeartbeatTest, FallsBackToTheBasicForm) {
  // The status tells, not the text: another refusal that quotes a 400 keeps the full form.
  server_.Script(path_, {500, R"({"error":"server returned 400"})"});
  ASSERT_FALSE(a_->heartbeat(ctx_));
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_FALSE(a_->basicHeartbeat);
  server_.Clear();

  server_.Script(path_, {400, R"({"error":"invalid request body"})"});
  auto r = a_->heartbeat(ctx_);
  ASSERT_FALSE(r) << "the basic form failed too";
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u) << "the basic form goes at once";
  auto basic = nlohmann::json::parse(seen[1].Body);
  EXPECT_EQ(basic.size(), 2u);
  EXPECT_TRUE(basic.contains("hostname") && basic.contains("capabilities"));
  EXPECT_TRUE(a_->basicHeartbeat);
  EXPECT_NE(testing::Joined(*log_).find("the server does not know the extended heartbeat yet"), std::string::npos);

  server_.Script(path_, {200, R"({"remove":true,"update":true})"});
  server_.Clear();
  auto ok = a_->heartbeat(ctx_);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Remove && ok->Update);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(LastBody().size(), 2u) << "basic from then on";
}

}  // namespace
}  // namespace quorvane::agentcmd
