// The DNS resolver section of the settings: saving and testing the chosen
// resolvers over HTTP, and the section's data, against a server with a real
// database.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "resolvers/resolvers.h"
#include "web/admin/admin.h"
#include "web/records_testing.h"
#include "web/views/settings.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The resolver settings as the server program keeps them, in memory.
class MemoryDNSConfig final : public DNSConfig {
 public:
  std::vector<resolvers::ProbeResult> Probe(const base::Context&, const std::vector<std::string>& entries) override {
    probed.push_back(entries);
    std::vector<resolvers::ProbeResult> out;
    for (const auto& e : entries) out.push_back({.Entry = e, .OK = true, .Detail = "3ms"});
    return out;
  }
  Result<void> Save(const std::vector<std::string>& entries) override {
    if (fail) return Error("disk full");
    saved.push_back(entries);
    return Ok();
  }
  std::vector<std::string> Selected() override { return saved.empty() ? initial : saved.back(); }

  std::vector<std::string> initial;
  std::vector<std::vector<std::string>> saved;
  std::vector<std::vector<std::string>> probed;
  bool fail = false;
};

class DNSRoutesTest : public ::testing::Test {
 protected:
  MemoryDNSConfig dns_;
  RecordsServer t_{RecordsServerOptions{.DNS = &dns_}};
  TestSession admin_ = t_.Session("ann", "admin");
};

TEST_F(DNSRoutesTest, SaveKeepsPresetOrderThenCustomEntries) {
  const struct {
    std::string_view name;
    Fields fields;
    std::string location;
    std::vector<std::string> saved;
  } kCases[] = {
      {"presets in table order, customs as typed",
       {{"preset", "quad9"}, {"preset", " CLOUDFLARE "}, {"preset", "nosuch"}, {"custom", "192.0.2.53;;[2001:db8::1]:5353"}},
       "/settings?dns=saved",
       {"cloudflare", "quad9", "192.0.2.53", "[2001:db8::1]:5353"}},
      {"separators in any mix", {{"custom", " 192.0.2.1,\r\n192.0.2.2 ;\t192.0.2.3\n\n"}}, "/settings?dns=saved",
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"empty selection", {}, "/settings?dns=saved", {}},
      {"unusable entry", {{"preset", "quad9"}, {"custom", "192.0.2.1 [2001:db8::1"}}, "/settings?dns=invalid", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before = dns_.saved.size();
    auto got = t_.Post(admin_, "/settings/dns", c.fields);
    EXPECT_EQ(got.Status, 303) << got.Body;
    EXPECT_EQ(got.Location, c.location);
    if (c.location.ends_with("invalid")) {
      EXPECT_EQ(dns_.saved.size(), before) << "nothing saved";
    } else {
      ASSERT_EQ(dns_.saved.size(), before + 1);
      EXPECT_EQ(dns_.saved.back(), c.saved);
    }
  }
  auto audit = t_.audit().List(t_.ctx(), 10).value();
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].Action, "dns_resolvers_updated");
  EXPECT_EQ(audit[0].Detail, "") << "the empty list";
  EXPECT_EQ(audit[2].Detail, "cloudflare,quad9,192.0.2.53,[2001:db8::1]:5353");

  dns_.fail = true;
  auto failed = t_.Post(admin_, "/settings/dns", {{"custom", "192.0.2.9"}});
  EXPECT_EQ(failed.Location, "/settings?dns=invalid");
  EXPECT_EQ(t_.audit().List(t_.ctx(), 10).value().size(), 3u);
  EXPECT_EQ(t_.Post(t_.Session("otto", "operator"), "/settings/dns", {}).Status, 403);
}

TEST_F(DNSRoutesTest, SectionShowsTypedPresetsTickedAndResultsByEntry) {
  std::vector<std::string> sel{"192.0.2.1", " Quad9 ", "192.0.2.1", "[2001:DB8::1]:5353", "[2001:db8::1]:5353"};
  std::vector<resolvers::ProbeResult> results{{.Entry = "quad9", .OK = true, .Detail = "4ms"},
                                              {.Entry = "192.0.2.1", .OK = false, .Detail = "no answer"}};
  auto s = t_.server().admin().dnsSettings(&sel, &results);
  ASSERT_TRUE(s.Available);
  EXPECT_FALSE(s.Tested);
  auto quad9 = std::find_if(s.Presets.begin(), s.Presets.end(), [](const auto& p) { return p.Code == "quad9"; });
  ASSERT_NE(quad9, s.Presets.end());
  EXPECT_TRUE(quad9->Selected);
  ASSERT_TRUE(quad9->Probe);
  EXPECT_EQ(quad9->Probe->Detail, "4ms");
  EXPECT_EQ(quad9->Addrs.find(":53"), std::string::npos) << quad9->Addrs;
  EXPECT_EQ(std::count_if(s.Presets.begin(), s.Presets.end(), [](const auto& p) { return p.Selected; }), 1);
  ASSERT_EQ(s.Custom.size(), 2u) << "repeats in other case are shown once";
  EXPECT_EQ(s.Custom[0].Entry, "192.0.2.1");
  ASSERT_TRUE(s.Custom[0].Probe);
  EXPECT_FALSE(s.Custom[0].Probe->OK);
  EXPECT_EQ(s.Custom[1].Entry, "[2001:DB8::1]:5353");
  EXPECT_FALSE(s.Custom[1].Probe);

  // Without a selection the saved one is shown.
  dns_.initial = {"cloudflare"};
  auto saved = t_.server().admin().dnsSettings(nullptr, nullptr);
  EXPECT_TRUE(std::any_of(saved.Presets.begin(), saved.Presets.end(),
                          [](const auto& p) { return p.Code == "cloudflare" && p.Selected; }));
}

TEST_F(DNSRoutesTest, SettingsPageShowsTheOutcomeOfASave) {
  const struct {
    std::string_view query, text;
  } kCases[] = {
      {"?dns=saved", "The DNS servers are saved and apply from the next check on."},
      {"?dns=invalid", "Invalid DNS server: expected an address such as 9.9.9.9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    auto got = t_.Get(admin_, "/settings" + std::string(c.query));
    EXPECT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find(c.text), std::string::npos) << got.Body;
  }
}

TEST_F(DNSRoutesTest, TestProbesTheFormsSelectionWithoutSaving) {
  auto got = t_.Post(admin_, "/settings/dns/test", {{"preset", "quad9"}, {"custom", "192.0.2.7"}});
  EXPECT_EQ(got.Status, 200) << got.Body;
  ASSERT_EQ(dns_.probed.size(), 1u);
  EXPECT_EQ(dns_.probed[0], (std::vector<std::string>{"quad9", "192.0.2.7"}));
  EXPECT_TRUE(dns_.saved.empty());
  EXPECT_TRUE(t_.audit().List(t_.ctx(), 10).value().empty());
  EXPECT_EQ(t_.Post(admin_, "/settings/dns/test", {{"custom", "192.0.2.1:"}}).Location, "/settings?dns=invalid");
  EXPECT_EQ(dns_.probed.size(), 1u);
}

TEST_F(DNSRoutesTest, AnEmptyTestSaysNothingWasTested) {
  dns_.initial = {"cloudflare", "192.0.2.5"};
  auto got = t_.Post(admin_, "/settings/dns/test", {{"custom", " \n "}});
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_TRUE(dns_.probed.empty()) << "nothing to ask";
  EXPECT_TRUE(dns_.saved.empty());
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//input[@name='preset'][@checked]"), 0u) << "the submitted choice, not the saved one";
  EXPECT_EQ(html::XPathString(doc, "//input[@id='dns_custom']/@value"), "");
  EXPECT_EQ(html::XPathCount(doc, "//form[@id='dns-form']/p[.='Nothing selected, nothing tested.']"), 1u);
  EXPECT_EQ(got.Body.find("operating system"), std::string::npos);
}

TEST_F(DNSRoutesTest, HostileResolverListsAreRefusedOrShownEscaped) {
  std::string thousand;
  for (int i = 0; i < 1000; i++) thousand += "192.0.2." + std::to_string(i % 250 + 1) + ",";
  const struct {
    std::string_view name;
    std::string custom;
    bool refused;
  } kCases[] = {
      {"10 KB of one entry", std::string(10 * 1024, 'a'), true},
      {"a host name and an IPv6 address", "ns1.example-dns.test:5353 [2001:db8::1]:53", false},
      {"a thousand entries", thousand, false},
      {"NUL", std::string("192.0.2.1\0x", 11), true},
      {"markup", "<x-evil>a</x-evil>", true},
      {"port out of range", "127.0.0.1:99999", true},
      {"empty port", "127.0.0.1:", true},
      {"empty host", ":53", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string_view path : {"/settings/dns", "/settings/dns/test"}) {
      std::size_t saved = dns_.saved.size();
      auto got = t_.Post(admin_, std::string(path), {{"custom", c.custom}});
      if (c.refused) {
        EXPECT_EQ(got.Location, "/settings?dns=invalid") << path;
        EXPECT_EQ(dns_.saved.size(), saved);
      } else {
        EXPECT_LT(got.Status, 500);
      }
      EXPECT_EQ(got.Body.find("<x-evil>"), std::string::npos);
    }
  }
}

TEST(DNSRoutesAbsentTest, WithoutResolverSettingsBothRoutesAnswer503) {
  RecordsServer t;
  auto admin = t.Session("ann", "admin");
  for (std::string_view path : {"/settings/dns", "/settings/dns/test"}) {
    SCOPED_TRACE(path);
    auto got = t.Post(admin, path, {{"custom", "192.0.2.1"}});
    EXPECT_EQ(got.Status, 503);
    EXPECT_EQ(got.Body, "the DNS resolvers are set in the config file only\n");
  }
  EXPECT_FALSE(t.server().admin().dnsSettings(nullptr, nullptr).Available);
}

}  // namespace
}  // namespace quorvane::web
