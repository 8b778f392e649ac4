#include <gtest/gtest.h>

#include "i18n/message.h"
#include "resolvers/resolvers.h"

namespace quorvane::resolvers {
namespace {

using Strings = std::vector<std::string>;

TEST(PresetsTest, TableAndLookup) {
  auto presets = Presets();
  ASSERT_EQ(presets.size(), 10u);
  Strings codes;
  for (const auto& p : presets) {
    codes.emplace_back(p.Code);
    ASSERT_EQ(p.Addrs.size(), 2u) << p.Code;
    for (auto a : p.Addrs) EXPECT_TRUE(a.ends_with(":53")) << a;
  }
  EXPECT_EQ(codes, (Strings{"cloudflare", "google", "quad9", "opendns", "adguard", "dns4eu", "controld", "dnssb",
                            "level3", "verisign"}));
  ASSERT_TRUE(Lookup("QuAd9"));
  EXPECT_EQ(Lookup("QuAd9")->Name, "Quad9");
  EXPECT_FALSE(Lookup("quad10"));
}

TEST(NormalizeTest, Entries) {
  const struct {
    std::string_view name;
    Strings entries, want;
  } kCases[] = {
      {.name = "presets in order without repeats",
       .entries = {"GOOGLE", "google", "cloudflare"},
       .want = {"8.8.8.8:53", "8.8.4.4:53", "1.1.1.1:53", "1.0.0.1:53"}},
      {.name = "own address equal to a preset's", .entries = {"8.8.8.8", "google"}, .want = {"8.8.8.8:53", "8.8.4.4:53"}},
      {.name = "ipv4 gains the port", .entries = {" 192.0.2.1 "}, .want = {"192.0.2.1:53"}},
      {.name = "bare ipv6 gains brackets", .entries = {"2001:db8::1"}, .want = {"[2001:db8::1]:53"}},
      {.name = "bracketed ipv6 without port", .entries = {"[2001:db8::1]"}, .want = {"[2001:db8::1]:53"}},
      {.name = "bracketed ipv6 with port stays", .entries = {"[2001:db8::1]:5353"}, .want = {"[2001:db8::1]:5353"}},
      {.name = "host name gains the port", .entries = {"dns.corp"}, .want = {"dns.corp:53"}},
      {.name = "host with port stays", .entries = {"dns.corp:5353"}, .want = {"dns.corp:5353"}},
      {.name = "port that is no number passes", .entries = {"dns.corp:abc"}, .want = {"dns.corp:abc"}},
      {.name = "port alone gives nothing", .entries = {":53"}, .want = {}},
      {.name = "host without port gives nothing", .entries = {"dns.corp:"}, .want = {}},
      {.name = "empty entries skipped", .entries = {"", "  ", "[]"}, .want = {}},
      {.name = "stray brackets give nothing", .entries = {"clou1]:53", "clou1]", "[::1", "[a[b]:1", "[a]b]"},
       .want = {}},
      {.name = "blanks and control characters inside give nothing",
       .entries = {std::string("\0", 1), "[\v\x94\f]", "dns corp:53", "dns\x7f.corp", "a\tb"},
       .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalize(c.entries), c.want);
  }
}

TEST(ProbeTest, UnusableAndRefusedEntries) {
  auto results = Probe(base::Context::Background(), {"", ":53", "127.0.0.1:1"});
  ASSERT_EQ(results.size(), 3u);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].OK);
    ASSERT_TRUE(results[i].Err);
    EXPECT_EQ(i18n::AsLocalized(*results[i].Err)->Key, "err.dns.unusable_resolver");
    EXPECT_EQ(results[i].Detail, "not a usable address");
  }
  // Nothing listens on port 1: the connected UDP socket learns so at once.
  EXPECT_EQ(results[1].Entry, ":53");
  EXPECT_FALSE(results[2].OK);
  EXPECT_TRUE(results[2].Detail.starts_with("no answer: ")) << results[2].Detail;
}

TEST(ProbeTest, CancelledContextStopsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto results = Probe(ctx, {"127.0.0.1:1", "[::1]:1"});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.Detail.starts_with("no answer: ")) << r.Detail;
  }
}

}  // namespace
}  // namespace quorvane::resolvers
