#include <gtest/gtest.h>

#include "netproxy/discovery.h"

namespace quorvane::netproxy {
namespace {

TEST(ParseWindowsProxyTest, ProxyStrings) {
  const struct {
    std::string_view name, proxy;
    std::string want;  // empty: unusable
  } kCases[] = {
      {.name = "https field wins", .proxy = "http=proxy1:8080;https=proxy2:8443", .want = "http://proxy2:8443"},
      {.name = "later field of a scheme wins", .proxy = "http=a:1 http=b:2", .want = "http://b:2"},
      {.name = "scheme names ignore case", .proxy = "HTTPS=p:1", .want = "http://p:1"},
      {.name = "other schemes ignored", .proxy = "ftp=f:21;socks=s:1080;bare:3128", .want = "http://bare:3128"},
      {.name = "first bare address counts", .proxy = "one:1 two:2", .want = "http://one:1"},
      {.name = "bare name gets port 80", .proxy = "proxy3", .want = "http://proxy3:80"},
      {.name = "ipv6 gets brackets and port 80", .proxy = "fd00::1", .want = "http://[fd00::1]:80"},
      {.name = "bracketed ipv6 without port", .proxy = "[fd00::1]", .want = "http://[fd00::1]:80"},
      {.name = "scheme prefix and slashes dropped", .proxy = "https=https://p.corp:8443//", .want = "http://p.corp:8443"},
      {.name = "invalid https field makes it unusable", .proxy = "http=good:8080;https=bad:99999", .want = ""},
      {.name = "empty", .proxy = "", .want = ""},
      {.name = "only a scheme", .proxy = "http://", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseWindowsProxy(c.proxy, "");
    EXPECT_EQ(got.Usable, !c.want.empty());
    EXPECT_EQ(got.Address, c.want);
  }
}

TEST(ParseWindowsProxyTest, BypassLists) {
  auto got = ParseWindowsProxy("p:1", "<local>;*.corp;10.*;intranet");
  EXPECT_FALSE(got.BypassAll);
  EXPECT_EQ(got.Exceptions, (std::vector<std::string>{"*.corp", "10.0.0.0/8", "intranet"}));

  auto wild = ParseWindowsProxy("p:1", "192.168.* 172.16.5.*, 10.*.0.1;web*.corp\thttp://files.corp\n<LOCAL>");
  EXPECT_EQ(wild.Exceptions, (std::vector<std::string>{"192.168.0.0/16", "172.16.5.0/24", "files.corp"}));

  auto all = ParseWindowsProxy("p:1", "a.corp;*;b.corp");
  EXPECT_TRUE(all.Usable);
  EXPECT_TRUE(all.BypassAll);
  EXPECT_TRUE(all.Exceptions.empty());
}

TEST(DefaultChoiceTest, Sources) {
  SimWinHTTP sim;
  sim.Default = WinHTTP::DefaultConfig{.AccessType = 3, .Proxy = u"winhttp:8080", .Bypass = u"<local>;*.corp"};
  sim.User = WinHTTP::UserConfig{.Proxy = u"ie:3128", .Bypass = u""};

  EXPECT_EQ(Default(Capture({{"HTTPS_PROXY", " http://env:1 "}}), sim),
            (Choice{.URL = "http://env:1", .Source = "environment (HTTPS_PROXY)"}));
  EXPECT_EQ(Default(Capture({{"HTTP_PROXY", "http://plain:2"}}), sim).Source, "environment (HTTPS_PROXY)");

  EXPECT_EQ(Default(Capture({{"HTTPS_PROXY", ""}, {"HTTP_PROXY", ""}}), sim),
            (Choice{.URL = "http://winhttp:8080", .Exceptions = {"*.corp"}, .Source = "Windows WinHTTP"}));

  sim.Default->AccessType = 1;  // direct access: the user's settings are next
  EXPECT_EQ(Default(Captured{}, sim).Source, "Windows Internet Options");

  sim.Default.reset();  // the call fails
  sim.User->Proxy = u"ie:99999";  // unusable
  EXPECT_EQ(Default(Captured{}, sim), Choice{});

  sim.User->Proxy = u"ie:3128";
  sim.User->Bypass = u"*";
  EXPECT_EQ(Default(Captured{}, sim), (Choice{.Source = "Windows Internet Options", .BypassAll = true}));

  int before = sim.Calls();
  (void)Default(Captured{}, sim);
  EXPECT_GT(sim.Calls(), before);  // asked anew every time
}

TEST(DefaultChoiceTest, NonASCIISystemStringsAndLinux) {
  SimWinHTTP sim;
  sim.User = WinHTTP::UserConfig{.Proxy = u"proxy:3128", .Bypass = u"b\u00fcro.corp;\xD800x.corp"};
  auto settings = QuerySystemProxies(sim);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].Bypass, "b\xC3\xBCro.corp;\xEF\xBF\xBDx.corp");
  EXPECT_TRUE(QuerySystemProxies(*NewWinHTTP()).empty());
}

TEST(CaptureTest, ReadsTheProxyVariables) {
  auto c = Capture({{"https_proxy", "a"}, {"HTTP_PROXY", ""}, {"http_proxy", "b"}, {"no_proxy", "n"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(c.HTTPSProxy, "a");
  EXPECT_EQ(c.HTTPProxy, "b");
  EXPECT_EQ(c.NoProxy, "n");
  EXPECT_EQ(c.NoProxyValues, std::vector<std::string>{"n"});
  EXPECT_TRUE(c.CGI);
}

TEST(ResolveTest, ConfiguredWins) {
  EXPECT_EQ(Resolve(" http://conf:1 ", {"a"}), (Choice{.URL = "http://conf:1", .Exceptions = {"a"}, .Source = "config.yaml"}));
}

}  // namespace
}  // namespace quorvane::netproxy
