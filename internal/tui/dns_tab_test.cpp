#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/console_testing.h"
#include "tui/styles_internal.h"

namespace quorvane::tui {
namespace {

using testing::baseModel;
using testing::delivered;
using testing::fakeDNS;
using testing::key;
using testing::namesOf;
using testing::rowOf;
using testing::screenOf;
using testing::styleOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

model dnsTab(fakeDNS& d) {
  model m = baseModel();
  m.active = tab::DNS;
  m.dns = &d;
  m.dnsRows = loadDNSRows(m);
  return m;
}


struct shownRow {
  std::string entry, name;
  bool selected;
  bool operator==(const shownRow&) const = default;
};
std::vector<shownRow> shown(const model& m) {
  std::vector<shownRow> out;
  for (const auto& r : m.dnsRows) out.push_back({r.entry, r.name, r.selected});
  return out;
}

TEST(DNSTabTest, LoadRows) {
  const struct {
    std::string_view name;
    std::vector<std::string> selected;
    std::vector<shownRow> want;
  } kCases[] = {
      {.name = "nothing configured",
       .selected = {},
       .want = {{"google", "Google", false}, {"quad9", "Quad9", false}}},
      {.name = "a preset code in another case ticks the preset",
       .selected = {" QUAD9 "},
       .want = {{"google", "Google", false}, {"quad9", "Quad9", true}}},
      {.name = "repeated custom entries in any case give one row",
       .selected = {"ns1.corp:53", "NS1.corp:53", "10.0.0.53"},
       .want = {{"google", "Google", false},
                {"quad9", "Quad9", false},
                {"ns1.corp:53", "Custom", true},
                {"10.0.0.53", "Custom", true}}},
      {.name = "blanks are skipped",
       .selected = {"", "  ", " 10.0.0.53 "},
       .want = {{"google", "Google", false}, {"quad9", "Quad9", false}, {"10.0.0.53", "Custom", true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakeDNS d;
    d.selected = c.selected;
    EXPECT_EQ(shown(dnsTab(d)), c.want);
  }
  model none = baseModel();
  EXPECT_TRUE(loadDNSRows(none).empty());
}

TEST(DNSTabTest, ProbeResultMessages) {
  using R = resolvers::ProbeResult;
  const struct {
    std::string_view name;
    std::vector<R> results;
    std::string_view msg;
  } kCases[] = {
      {.name = "none", .results = {}, .msg = "no resolvers tested"},
      {.name = "one of three fails",
       .results = {{.Entry = "a", .OK = true}, {.Entry = "b", .OK = false}, {.Entry = "c", .OK = true}},
       .msg = "1 of 3 resolvers did not answer"},
      {.name = "all answer",
       .results = {{.Entry = "a", .OK = true}, {.Entry = "b", .OK = true}, {.Entry = "c", .OK = true}},
       .msg = "all 3 resolvers answered"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakeDNS d;
    d.presets.clear();
    d.selected = {"a", "b", "c"};
    model m = dnsTab(d);
    m.dnsDirty = true;
    m = applyProbeResults(std::move(m), c.results);
    EXPECT_EQ(m.dnsMsg, c.msg);
    EXPECT_TRUE(m.dnsDirty) << "a test leaves the unsaved flag";
  }
  // Rows without a result keep the one they had.
  fakeDNS d;
  d.presets.clear();
  d.selected = {"a", "b"};
  model m = dnsTab(d);
  m = applyProbeResults(std::move(m), {{.Entry = "a", .OK = false, .Detail = "no answer"}});
  m = applyProbeResults(std::move(m), {{.Entry = "b", .OK = true, .Detail = "3ms"}});
  ASSERT_TRUE(m.dnsRows[0].probe);
  EXPECT_EQ(m.dnsRows[0].probe->Detail, "no answer");
  EXPECT_EQ(m.dnsMsg, "all 1 resolvers answered");
}

TEST(DNSTabTest, TickTestSave) {
  fakeDNS d;
  d.selected = {"127.0.0.1:5300", "127.0.0.1:1"};
  d.failing = {"127.0.0.1:1"};
  model m = dnsTab(d);
  auto [testing, probe] = key(m, "t");
  EXPECT_EQ(testing.dnsMsg, "testing...");
  ASSERT_EQ(namesOf(probe), std::vector<std::string>{"probeDNS"});
  m = delivered(std::move(testing), probe);
  ASSERT_TRUE(d.limit) << "the probe is bounded";
  EXPECT_LE(*d.limit, std::chrono::seconds(20));
  EXPECT_GT(*d.limit, std::chrono::seconds(15));
  EXPECT_EQ(m.dnsMsg, "1 of 2 resolvers did not answer");
  Grid g = screenOf(m);
  EXPECT_EQ(styleOf(g, "✓ 3ms"), styles::Success);
  EXPECT_EQ(styleOf(g, "✗ no answer"), styles::Error);
  EXPECT_EQ(rowOf(g, "✓"), rowOf(g, "127.0.0.1:5300  "));

  // Untick the closed port: the row stays until the save.
  m = key(std::move(m), "down").first;
  m = key(std::move(m), "down").first;
  m = key(std::move(m), "down").first;
  m = key(std::move(m), " ").first;
  EXPECT_TRUE(m.dnsDirty);
  EXPECT_EQ(m.dnsMsg, "unsaved changes - press s to save");
  EXPECT_EQ(m.dnsRows.size(), 4u);
  EXPECT_EQ(styleOf(screenOf(m), "unsaved changes"), styles::Warning);

  auto [saving, save] = key(std::move(m), "s");
  EXPECT_EQ(saving.dnsMsg, "saving...");
  ASSERT_EQ(namesOf(save), std::vector<std::string>{"saveDNS"});
  m = delivered(std::move(saving), save);
  EXPECT_THAT(d.saves.back(), ElementsAre("127.0.0.1:5300"));
  EXPECT_EQ(m.dnsMsg, "saved - takes effect after a restart");
  EXPECT_FALSE(m.dnsDirty);
  EXPECT_EQ(m.dnsRows.size(), 3u) << "the unticked custom row is gone";
  EXPECT_EQ(m.dnsCursor, 2) << "the cursor stays inside the list";
  g = screenOf(m);
  EXPECT_GE(rowOf(g, "✓ 3ms"), 0) << "results survive the save";
  EXPECT_EQ(rowOf(g, "127.0.0.1:1"), -1);

  // Ticks: x and enter flip too.
  m = key(std::move(m), "up").first;
  m = key(std::move(m), "x").first;
  EXPECT_TRUE(m.dnsRows[1].selected);
  m = key(std::move(m), "enter").first;
  EXPECT_FALSE(m.dnsRows[1].selected);
}

TEST(DNSTabTest, NothingSelected) {
  fakeDNS d;
  model m = dnsTab(d);
  auto [next, cmd] = key(m, "t");
  EXPECT_FALSE(cmd);
  EXPECT_EQ(next.dnsMsg, "nothing selected to test");

  auto [saving, save] = key(std::move(next), "s");
  ASSERT_TRUE(save) << "an empty selection is saved too";
  m = delivered(std::move(saving), save);
  EXPECT_TRUE(d.saves.back().empty());
  EXPECT_GE(rowOf(screenOf(m), "Nothing selected: the operating system resolvers are used."), 0);
}

TEST(DNSTabTest, FailedSaveKeepsTicks) {
  fakeDNS d;
  d.saveFails = Error("write config.yaml: read-only file system");
  model m = dnsTab(d);
  m = key(std::move(m), " ").first;
  auto [saving, save] = key(std::move(m), "s");
  m = delivered(std::move(saving), save);
  EXPECT_EQ(m.dnsMsg, "save failed: write config.yaml: read-only file system");
  EXPECT_TRUE(m.dnsDirty);
  EXPECT_TRUE(m.dnsRows[0].selected);
}

TEST(DNSTabTest, Screens) {
  fakeDNS d;
  d.selected = {"quad9"};
  model m = dnsTab(d);
  Grid g = screenOf(m);
  EXPECT_GE(rowOf(g, "DNS-01 resolvers"), 0);
  EXPECT_GE(rowOf(g, "  Recursive nameservers used to find the authoritative zone and to verify"), 0);
  EXPECT_GE(rowOf(g, "  that the challenge TXT record is visible. Select public resolvers when this"), 0);
  EXPECT_GE(rowOf(g, "  host resolves a managed zone differently than the internet does."), 0);
  EXPECT_EQ(g.Line(rowOf(g, "Google")), "> [ ] Google               8.8.8.8:53, 8.8.4.4:53");
  EXPECT_EQ(g.Line(rowOf(g, "Quad9")), "  [x] Quad9                9.9.9.9:53, 149.112.112.112:53");
  EXPECT_EQ(styleOf(g, "Google"), styles::Selected);
  EXPECT_EQ(styleOf(g, "[x]"), styles::Success);
  EXPECT_EQ(rowOf(g, "Nothing selected"), -1);
  EXPECT_THAT(g.Line(rowOf(g, "move")), HasSubstr("space) toggle"));

  fakeDNS empty;
  empty.presets.clear();
  m = dnsTab(empty);
  g = screenOf(m);
  EXPECT_GE(rowOf(g, "  No resolvers available."), 0);
  for (auto k : {"down", "up", " ", "x", "enter"}) {
    auto [next, cmd] = key(m, k);
    EXPECT_FALSE(cmd) << k;
    EXPECT_EQ(next.dnsCursor, 0) << k;
    EXPECT_FALSE(next.dnsDirty) << k;
  }

  model none = baseModel();
  none.active = tab::DNS;
  g = screenOf(none, 120, 40);
  EXPECT_GE(rowOf(g, "Resolver selection is not available; configure server.dns_resolvers in the config file."), 0);
  for (auto k : {"t", "s", " "}) EXPECT_FALSE(key(none, k).second) << k;
}

}  // namespace
}  // namespace quorvane::tui
