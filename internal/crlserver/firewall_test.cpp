#include "crlserver/firewall.h"

#include "crlserver/firewall_internal.h"
#include "crlserver/service_testing.h"

namespace quorvane::crlserver {
namespace {

const std::string kDelete = R"(netsh advfirewall firewall delete rule name="Quorvane CRL")";

std::string AddLine(int port) {
  return R"(netsh advfirewall firewall add rule name="Quorvane CRL" dir=in action=allow protocol=TCP localport=)" +
         std::to_string(port) + R"( profile=any description="Quorvane: revocation lists and certificates of the local CA")";
}

TEST(NetshFirewallTest, CommandLines) {
  const struct {
    std::string_view name;
    int port;
    bool open;
    std::vector<std::string> lines;
  } kCases[] = {
      {.name = "open", .port = 8080, .open = true, .lines = {kDelete, AddLine(8080)}},
      {.name = "close", .port = 80, .open = false, .lines = {kDelete}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimNetsh netsh;
    ASSERT_TRUE(netshFirewall(netsh)(base::Context::Background(), c.port, c.open).has_value());
    EXPECT_EQ(netsh.Lines(), c.lines);
  }
}

TEST(NetshFirewallTest, KeepsExactlyOneRuleOfItsName) {
  SimNetsh netsh;
  // Two rules of the name made by hand, and an unrelated one.
  netsh.AddRule({{"name", "Quorvane CRL"}, {"localport", "81"}});
  netsh.AddRule({{"name", "Quorvane CRL"}, {"localport", "82"}});
  netsh.AddRule({{"name", "Web"}, {"localport", "443"}});
  Firewall fw = netshFirewall(netsh);

  ASSERT_TRUE(fw(base::Context::Background(), 8080, true).has_value());
  auto rules = netsh.Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].at("name"), "Web");
  EXPECT_EQ(rules[1], (SimNetsh::Rule{{"name", "Quorvane CRL"},
                                      {"dir", "in"},
                                      {"action", "allow"},
                                      {"protocol", "TCP"},
                                      {"localport", "8080"},
                                      {"profile", "any"},
                                      {"description", "Quorvane: revocation lists and certificates of the local CA"}}));

  // A changed port replaces the rule.
  ASSERT_TRUE(fw(base::Context::Background(), 8081, true).has_value());
  rules = netsh.Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].at("localport"), "8081");

  // Closing removes it; a second close finds nothing and is no error.
  ASSERT_TRUE(fw(base::Context::Background(), 8081, false).has_value());
  ASSERT_TRUE(fw(base::Context::Background(), 8081, false).has_value());
  EXPECT_EQ(netsh.Rules().size(), 1u);
}

TEST(NetshFirewallTest, FailedAddCarriesTheFailureAndTheTrimmedOutput) {
  const struct {
    std::string_view name;
    std::function<void(SimNetsh&)> fail;
    std::string cause;
  } kCases[] = {
      {.name = "non-zero exit",
       .fail = [](SimNetsh& n) { n.FailAdd(1, "\r\nThe requested operation requires elevation (Run as administrator).\r\n\r\n"); },
       .cause = "exit status 1: The requested operation requires elevation (Run as administrator)."},
      {.name = "cannot start",
       .fail = [](SimNetsh& n) { n.FailStart(Error("exec: \"netsh\": executable file not found in %PATH%")); },
       .cause = "exec: \"netsh\": executable file not found in %PATH%: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimNetsh netsh;
    c.fail(netsh);
    auto opened = netshFirewall(netsh)(base::Context::Background(), 80, true);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(KeyOf(opened.error()), "err.crl.firewall");
    ASSERT_NE(opened.error().Cause(), nullptr);
    EXPECT_EQ(opened.error().Cause()->Message(), c.cause);
    EXPECT_EQ(opened.error().Message(), "The firewall rule could not be set up: " + c.cause);
  }
}

TEST(NetshFirewallTest, ThisSystemHasNoFirewallFunction) { EXPECT_FALSE(SystemFirewall()); }

class FirewallServiceTest : public ServiceTest {
 protected:
  Service& MakeWithNetsh() {
    Options o = Opts();
    o.Firewall = netshFirewall(netsh_);
    return Make(std::move(o));
  }
  std::vector<std::string> QuorvaneRulePorts() {
    std::vector<std::string> ports;
    for (const auto& r : netsh_.Rules()) {
      if (r.at("name") == kFirewallRuleName) ports.push_back(r.at("localport"));
    }
    return ports;
  }

  SimNetsh netsh_;
};

TEST_F(FirewallServiceTest, FollowsTheSettings) {
  Service& svc = MakeWithNetsh();
  ASSERT_TRUE(svc.Start(ctx_).has_value());
  EXPECT_EQ(netsh_.Lines(), std::vector<std::string>{kDelete});
  EXPECT_TRUE(QuorvaneRulePorts().empty());

  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_EQ(netsh_.Lines(), (std::vector<std::string>{kDelete, kDelete, AddLine(port_), kDelete, AddLine(port_)}));
  EXPECT_EQ(QuorvaneRulePorts(), std::vector<std::string>{std::to_string(port_)});

  ASSERT_TRUE(svc.Save(ctx_, Off()).has_value());
  EXPECT_EQ(netsh_.Lines().back(), kDelete);
  EXPECT_TRUE(QuorvaneRulePorts().empty());
}

TEST_F(FirewallServiceTest, FailedRuleShowsInStatus) {
  netsh_.FailAdd(1, "Access is denied.\r\n");
  Service& svc = MakeWithNetsh();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ServiceStatus st = svc.Status();
  EXPECT_TRUE(st.Listening);
  EXPECT_TRUE(st.FirewallManaged);
  EXPECT_EQ(KeyOf(st.FirewallErr), "err.crl.firewall");
  EXPECT_EQ(st.FirewallErr->Message(), "The firewall rule could not be set up: exit status 1: Access is denied.");
}

}  // namespace
}  // namespace quorvane::crlserver
