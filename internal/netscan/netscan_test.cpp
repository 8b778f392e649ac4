#include "netscan/netscan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "netscan/netscan_internal.h"
#include "netscan/netscan_testing.h"

namespace quorvane::netscan {
namespace {

const std::vector<int> kDefault = DefaultPorts();

TableResolver Names() {
  TableResolver r;
  r.Hosts["web01"] = {"127.0.0.5"};
  return r;
}

Result<Expansion> ExpandLines(const std::vector<std::string>& lines, int max_hosts = kDefaultMaxHosts) {
  return Expand(base::Context::Background(), lines, kDefault, max_hosts, Names());
}

TEST(ExpandTest, BlocksAndLiterals) {
  const struct {
    std::string_view name;
    std::vector<std::string> lines;
    std::vector<target> want;
  } kCases[] = {
      {.name = "slash 30 drops network and broadcast",
       .lines = {"10.0.0.0/30"},
       .want = {{"10.0.0.1", kDefault}, {"10.0.0.2", kDefault}}},
      {.name = "slash 31 keeps both", .lines = {"10.0.0.4/31"}, .want = {{"10.0.0.4", kDefault}, {"10.0.0.5", kDefault}}},
      {.name = "slash 32 keeps its one", .lines = {"10.0.0.7/32"}, .want = {{"10.0.0.7", kDefault}}},
      {.name = "host bits set start at the network", .lines = {"10.0.0.6/30:443"},
       .want = {{"10.0.0.5", {443}}, {"10.0.0.6", {443}}}},
      {.name = "IPv6 blocks keep every address",
       .lines = {"2001:db8::/127"},
       .want = {{"2001:db8::", kDefault}, {"2001:db8::1", kDefault}}},
      {.name = "bare IPv6 takes the default ports", .lines = {"::1"}, .want = {{"::1", kDefault}}},
      {.name = "bracketed IPv6 alone", .lines = {"[::1]"}, .want = {{"::1", kDefault}}},
      {.name = "bracketed IPv6 with port", .lines = {"[::1]:8443"}, .want = {{"::1", {8443}}}},
      {.name = "bracket then port without colon", .lines = {"[2001:db8::5]8443"}, .want = {{"2001:db8::5", {8443}}}},
      {.name = "IPv6 with a trailing group is no port", .lines = {"2001:db8::1:8443"},
       .want = {{"2001:db8::1:8443", kDefault}}},
      {.name = "name with two ports merges",
       .lines = {"web01:443", "web01:8443"},
       .want = {{"web01", {443, 8443}}}},
      {.name = "merged ports are sorted without repeats",
       .lines = {"web01", "web01:9999", "web01:443"},
       .want = {{"web01", {443, 444, 1616, 4443, 5001, 7443, 8172, 8443, 8444, 8531, 9443, 9999, 10443}}}},
      {.name = "comments, blanks and white space",
       .lines = {"  # office", "", "   ", " 10.0.0.7: 443 "},
       .want = {{"10.0.0.7", {443}}}},
      {.name = "only comments give nothing", .lines = {"# a", "#b"}, .want = {}},
      {.name = "hosts compare as text",
       .lines = {"2001:DB8::1:443", "[2001:DB8::1]:443", "2001:db8::/127"},
       .want = {{"2001:DB8::1:443", kDefault}, {"2001:DB8::1", {443}}, {"2001:db8::", kDefault},
                {"2001:db8::1", kDefault}}},
      {.name = "first appearance keeps its place",
       .lines = {"10.0.0.2:443", "10.0.0.0/30"},
       .want = {{"10.0.0.2", {443, 444, 1616, 4443, 5001, 7443, 8172, 8443, 8444, 8531, 9443, 10443}},
                {"10.0.0.1", kDefault}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ExpandLines(c.lines);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Targets, c.want);
    EXPECT_EQ(got->Skipped, 0);
  }
}

TEST(ExpandTest, ErrorsEndTheWholeExpansion) {
  const struct {
    std::string_view name;
    std::vector<std::string> lines;
    std::string_view want;
  } kCases[] = {
      {.name = "port zero", .lines = {"10.0.0.1:0"}, .want = "invalid port \"0\""},
      {.name = "port too large", .lines = {"10.0.0.1:65536"}, .want = "invalid port \"65536\""},
      {.name = "port of letters", .lines = {"10.0.0.1:https"}, .want = "invalid port \"https\""},
      {.name = "port with a sign", .lines = {"10.0.0.1:+443"}, .want = "invalid port \"+443\""},
      {.name = "empty port after bracket", .lines = {"[::1]:"}, .want = "invalid port \"\""},
      {.name = "open bracket", .lines = {"["}, .want = "unbalanced brackets in \"[\""},
      {.name = "open bracket with host", .lines = {"[::1:443"}, .want = "unbalanced brackets in \"[::1:443\""},
      {.name = "IPv4 block over /16", .lines = {"192.168.0.0/15"},
       .want = "range 192.168.0.0/15 is larger than /16; split it into smaller ranges"},
      {.name = "ten slash eight", .lines = {"10.0.0.0/8"},
       .want = "range 10.0.0.0/8 is larger than /16; split it into smaller ranges"},
      {.name = "IPv6 block over /112", .lines = {"2001:db8::/111"},
       .want = "range 2001:db8::/111 is larger than /112; split it into smaller ranges"},
      {.name = "everything", .lines = {"::/0"}, .want = "range ::/0 is larger than /112; split it into smaller ranges"},
      {.name = "bad block", .lines = {"10.0.0.300/24"}, .want = "invalid CIDR address: 10.0.0.300/24"},
      {.name = "prefix too long", .lines = {"10.0.0.0/33"}, .want = "invalid CIDR address: 10.0.0.0/33"},
      {.name = "unknown name among good entries", .lines = {"10.0.0.1", "nowhere.invalid", "web01"},
       .want = "cannot resolve \"nowhere.invalid\": lookup nowhere.invalid: no such host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ExpandLines(c.lines);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ExpandTest, HostLimitIsTestedFirst) {
  auto big = ExpandLines({"192.168.0.0/16"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Targets.size(), 4096u);
  EXPECT_EQ(big->Skipped, 61438);
  EXPECT_EQ(big->Targets.front().host, "192.168.0.1");
  EXPECT_EQ(big->Targets.back().host, "192.168.16.0");

  auto v6 = ExpandLines({"2001:db8::/112"}, 100000);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Targets.size(), 65536u);

  // Once full, a repeat of a listed host is skipped too, its port not merged.
  auto full = ExpandLines({"10.0.0.1:443", "10.0.0.2:443", "10.0.0.1:8443"}, 2);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Targets, (std::vector<target>{{"10.0.0.1", {443}}, {"10.0.0.2", {443}}}));
  EXPECT_EQ(full->Skipped, 1);
}

TEST(ExpandTest, TenThousandLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; i++) lines.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  auto got = ExpandLines(lines);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Targets.size(), 4096u);
  EXPECT_EQ(got->Skipped, 10000 - 4096);
}

TEST(LessHostTest, AddressesByBytesNamesByText) {
  const struct {
    std::string_view name, a, b;
    bool want;
  } kCases[] = {
      {.name = "ninth before tenth", .a = "10.0.0.9", .b = "10.0.0.10", .want = true},
      {.name = "tenth after ninth", .a = "10.0.0.10", .b = "10.0.0.9", .want = false},
      {.name = "IPv4 before global IPv6", .a = "192.168.1.1", .b = "2001:db8::1", .want = true},
      {.name = "loopback v6 before v4", .a = "::1", .b = "10.0.0.1", .want = true},
      {.name = "name against address by text", .a = "10.0.0.10", .b = "alpha", .want = true},
      {.name = "names by text", .a = "web10", .b = "web9", .want = true},
      {.name = "equal is not less", .a = "10.0.0.1", .b = "10.0.0.1", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lessHost(c.a, c.b), c.want);
  }
}

TEST(OptionsTest, DefaultsFillZeroAndNegative) {
  EXPECT_EQ(DefaultPorts(), (std::vector<int>{443, 8443, 10443, 4443, 9443, 444, 8444, 7443, 5001, 1616, 8172, 8531}));
  Options o = withDefaults(Options{.Ports = {}, .Concurrency = -1, .Timeout = {}, .MaxHosts = 0});
  EXPECT_EQ(o.Ports, DefaultPorts());
  EXPECT_EQ(o.Concurrency, 48);
  EXPECT_EQ(o.Timeout, std::chrono::seconds(4));
  EXPECT_EQ(o.MaxHosts, 4096);
  Options kept = withDefaults(Options{.Ports = {443}, .Concurrency = 3, .Timeout = std::chrono::seconds(1), .MaxHosts = 7});
  EXPECT_EQ(kept.Ports, std::vector<int>{443});
  EXPECT_EQ(kept.Concurrency, 3);
  EXPECT_EQ(kept.MaxHosts, 7);
}

TEST(ScanTest, ExpansionErrorProbesNothing) {
  LoopbackDialer dialer;
  TableResolver resolver = Names();
  auto got = Scan(base::Context::Background(), {"127.0.0.1", "unknown.invalid"}, Options{},
                  Network{.Dial = &dialer, .Resolve = &resolver, .Clock = nullptr});
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Message(), "cannot resolve \"unknown.invalid\": lookup unknown.invalid: no such host");
  EXPECT_TRUE(got.Findings.empty());
  EXPECT_EQ(got.Skipped, 0);
  EXPECT_EQ(dialer.Dials(), 0);
}

TEST(ScanTest, EndedContextStartsNoProbe) {
  LoopbackDialer dialer;
  TableResolver resolver = Names();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = Scan(ctx, {"127.0.0.0/24"}, Options{}, Network{.Dial = &dialer, .Resolve = &resolver, .Clock = nullptr});
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->Is(base::ErrCanceled));
  EXPECT_EQ(dialer.Dials(), 0);
}

TEST(LoopbackDialerTest, RefusesEverythingOutsideLoopback) {
  LoopbackDialer dialer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (std::string_view ip : {"10.0.0.1", "192.168.1.1", "2001:db8::1", "::ffff:10.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(ip);
    EXPECT_FALSE(dialer.Dial(base::Context::Background(), ip, 443, deadline));
  }
  EXPECT_EQ(dialer.Refused().size(), 6u);
  EXPECT_TRUE(IsLoopback("127.77.0.1"));
  EXPECT_TRUE(IsLoopback("::1"));
}

}  // namespace
}  // namespace quorvane::netscan
