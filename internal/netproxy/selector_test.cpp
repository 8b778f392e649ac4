#include <gtest/gtest.h>

#include "netproxy/discovery.h"
#include "netproxy/proxy.h"

namespace quorvane::netproxy {
namespace {

TEST(SelectorTest, ChoosesPerTarget) {
  auto sel = Selector::Make("http://secure:3128", "plain:8080",
                            "*.corp.example, .only-sub.example,files.example:8080, 10.0.0.0/8,192.0.2.7, [2001:db8::1]:443");
  const struct {
    std::string_view name, url;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "https uses the https proxy", .url = "https://acme.example/dir", .want = "http://secure:3128"},
      {.name = "http proxy without scheme means http", .url = "http://acme.example/", .want = "http://plain:8080"},
      {.name = "other schemes are direct", .url = "ftp://acme.example/", .want = std::nullopt},
      {.name = "localhost is direct", .url = "https://localhost:8443/", .want = std::nullopt},
      {.name = "LOCALHOST is direct", .url = "https://LOCALHOST/", .want = std::nullopt},
      {.name = "any loopback address is direct", .url = "https://127.3.4.5/", .want = std::nullopt},
      {.name = "ipv6 loopback is direct", .url = "https://[::1]:9/", .want = std::nullopt},
      {.name = "star domain does not match the name itself", .url = "https://corp.example/", .want = "http://secure:3128"},
      {.name = "star domain matches subdomains", .url = "https://a.b.corp.example/", .want = std::nullopt},
      {.name = "matching ignores case", .url = "https://A.CORP.example/", .want = std::nullopt},
      {.name = "dot domain does not match itself", .url = "https://only-sub.example/", .want = "http://secure:3128"},
      {.name = "dot domain matches subdomains", .url = "https://x.only-sub.example/", .want = std::nullopt},
      {.name = "suffix must be a label", .url = "https://notcorp.example/", .want = "http://secure:3128"},
      {.name = "name with port, other port", .url = "http://files.example/", .want = "http://plain:8080"},
      {.name = "name with port, same port", .url = "http://files.example:8080/", .want = std::nullopt},
      {.name = "range", .url = "https://10.20.30.40/", .want = std::nullopt},
      {.name = "address", .url = "https://192.0.2.7/", .want = std::nullopt},
      {.name = "other address", .url = "https://192.0.2.8/", .want = "http://secure:3128"},
      {.name = "ipv6 with port matches default port", .url = "https://[2001:db8::1]/", .want = std::nullopt},
      {.name = "ipv6 with port, other port", .url = "https://[2001:db8::1]:8443/", .want = "http://secure:3128"},
      {.name = "not a url", .url = "::", .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sel.ProxyFor(c.url), c.want);
  }
}

TEST(SelectorTest, StarSendsAllDirectAndCGIIgnoresHTTPProxy) {
  auto all = Selector::Make("http://p:1", "http://p:1", "a.example,*");
  EXPECT_EQ(all.ProxyFor("https://acme.example/"), std::nullopt);
  auto cgi = Selector::Make("http://p:1", "http://p:2", "", true);
  EXPECT_EQ(cgi.ProxyFor("http://acme.example/"), std::nullopt);
  EXPECT_EQ(cgi.ProxyFor("https://acme.example/"), "http://p:1");
  EXPECT_EQ(Selector().ProxyFor("https://acme.example/"), std::nullopt);
}

class ProcessProxyTest : public testing::Test {
 protected:
  void TearDown() override { InitProcess({}); }
};

TEST_F(ProcessProxyTest, CapturedEnvironmentUntilApply) {
  InitProcess({{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:3128"}, {"HTTP_PROXY", "http://upper:8080"},
               {"NO_PROXY", "corp.local"}, {"no_proxy", "other.local"}});
  EXPECT_EQ(InUse("https://acme.example/"), "http://lower:3128");
  EXPECT_EQ(InUse("http://acme.example/"), "http://upper:8080");
  EXPECT_EQ(InUse("https://x.corp.local/"), "");
  EXPECT_EQ(InUse("https://other.local/"), "http://lower:3128");  // no_proxy is read only without NO_PROXY

  auto applied = Apply(" http://user:pw@proxy.corp:3128 ", {"files.corp", "10.1.0.0/16"});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->Applied);
  EXPECT_EQ(applied->Proxy, "http://proxy.corp:3128");
  EXPECT_EQ(applied->NoProxy,
            "files.corp,10.1.0.0/16,corp.local,other.local,localhost,127.0.0.1,::1,.local,10.0.0.0/8,172.16.0.0/12,"
            "192.168.0.0/16");
  EXPECT_EQ(ProcessSelector().ProxyFor("http://acme.example/"), "http://user:pw@proxy.corp:3128");
  EXPECT_EQ(InUse("https://acme.example/"), "http://proxy.corp:3128");
  EXPECT_EQ(InUse("https://files.corp/"), "");

  auto child = ChildEnvironment();
  EXPECT_EQ(child["HTTPS_PROXY"], "http://user@proxy.corp:3128");
  EXPECT_EQ(child["http_proxy"], "http://user@proxy.corp:3128");
  EXPECT_EQ(child["NO_PROXY"], applied->NoProxy);
  for (const auto& [name, value] : child) EXPECT_EQ(value.find("pw"), std::string::npos) << name;
}

TEST_F(ProcessProxyTest, ApplyChangesNothingOnEmptyOrInvalidInput) {
  InitProcess({{"HTTPS_PROXY", "http://start:1"}});
  auto empty = Apply("  ", {"x"});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Applied);
  EXPECT_TRUE(empty->Proxy.empty());
  EXPECT_FALSE(Apply("socks5://p:1", {}));
  EXPECT_FALSE(Apply("http://p:1", {"bad@entry"}));
  EXPECT_EQ(InUse("https://acme.example/"), "http://start:1");
}

TEST_F(ProcessProxyTest, TransportWithoutAddressFollowsTheDefaultChoice) {
  auto sim = std::make_unique<SimWinHTTP>();
  sim->Default = WinHTTP::DefaultConfig{.AccessType = 3, .Proxy = u"winproxy:8080", .Bypass = u"*.corp"};
  InitProcess({}, std::move(sim));
  auto sys = Transport("", {});
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->ProxyFor("https://acme.example/"), "http://winproxy:8080");
  EXPECT_EQ(sys->ProxyFor("https://a.corp/"), std::nullopt);
  EXPECT_EQ(sys->ProxyFor("https://192.168.1.1/"), std::nullopt);  // always direct

  InitProcess({{"HTTP_PROXY", "http://envproxy:3128"}, {"NO_PROXY", "corp"}});
  auto env = Transport("", {});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->ProxyFor("http://acme.example/"), "http://envproxy:3128");
  EXPECT_EQ(env->ProxyFor("https://acme.example/"), std::nullopt);  // the environment as it was: no https proxy
  EXPECT_EQ(env->ProxyFor("http://x.corp/"), std::nullopt);

  auto configured = Transport("http://conf:1", {"a.example"});
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->ProxyFor("https://acme.example/"), "http://conf:1");
  EXPECT_EQ(configured->ProxyFor("https://a.example/"), std::nullopt);
  EXPECT_EQ(configured->ProxyFor("http://x.corp/"), "http://conf:1");  // the environment's list is not merged
  EXPECT_FALSE(Transport("http://conf", {}));
}

}  // namespace
}  // namespace quorvane::netproxy
