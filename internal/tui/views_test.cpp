#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/zone_testing.h"
#include "tui/console_testing.h"
#include "tui/styles_internal.h"

namespace quorvane::tui {
namespace {

using testing::At;
using testing::baseModel;
using testing::cert;
using testing::linesOf;
using testing::rowOf;
using testing::screenOf;
using testing::styleOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kNow = "2026-03-01T12:00:00Z";

model withCerts(std::vector<Certificate> certs) {
  model m = baseModel();
  m.active = tab::Domains;
  m.certs = std::make_shared<const std::vector<Certificate>>(std::move(certs));
  return m;
}

TEST(ViewTest, StatusBarOnTheLastLine) {
  const struct {
    std::string_view name;
    int width, height, gridHeight;
  } kCases[] = {
      {.name = "24 lines", .width = 80, .height = 24, .gridHeight = 24},
      {.name = "no size known lays out 24 lines", .width = 0, .height = 0, .gridHeight = 24},
      {.name = "40 lines", .width = 120, .height = 40, .gridHeight = 40},
      {.name = "too short for the dashboard", .width = 80, .height = 12, .gridHeight = 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = baseModel();
    m.width = c.width;
    m.height = c.height;
    m.status = "3 certificate(s)";
    const Text t = View(m);
    EXPECT_EQ(t.LineBreaks(), c.gridHeight - 1);
    const Grid g = Grid::Of(t, c.width > 0 ? c.width : 80, c.gridHeight);
    EXPECT_EQ(g.Line(c.gridHeight - 1), "  3 certificate(s)");
    EXPECT_EQ(g.At(c.gridHeight - 1, 0).Attr, styles::StatusBar);
    // The bar's colour reaches the last column.
    EXPECT_EQ(g.At(c.gridHeight - 1, g.Width() - 1).Attr, styles::StatusBar);
  }
}

TEST(ViewTest, StatusBarShowsTheTickTime) {
  base::testing::ZoneForTest zone("UTC");
  model m = baseModel();
  m.status = "ok";
  m.lastRefresh = At("2026-03-01T09:05:07Z");
  const Grid g = screenOf(m);
  EXPECT_EQ(g.Line(23), "  ok" + std::string(80 - 4 - 20, ' ') + "refreshed 09:05:07");
}

TEST(ViewTest, HeaderAndTabBar) {
  model m = baseModel();
  m.active = tab::Agents;
  const Grid g = screenOf(m);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(DisplayWidth(View(m).Lines()[static_cast<std::size_t>(r)].Plain()), 31);
    EXPECT_EQ(g.At(r, 0).Attr, styles::Title);
  }
  EXPECT_EQ(g.Line(3), "certificate manager");
  EXPECT_EQ(g.Line(5), " Dashboard | Domains | Agents | DNS | Service | Settings | Logs");
  EXPECT_EQ(styleOf(g, " Agents "), styles::ActiveTab);
  EXPECT_EQ(styleOf(g, " Domains "), styles::Tab);
  EXPECT_EQ(styleOf(g, "|"), styles::Dim);
}

TEST(ViewTest, ErrorLineAboveTheTab) {
  model m = baseModel();
  m.err = Error("list certificates: database is locked");
  const Grid g = screenOf(m);
  EXPECT_EQ(g.Line(7), "Error: list certificates: database is locked");
  EXPECT_EQ(g.At(7, 0).Attr, styles::Error);
}

TEST(DashboardViewTest, CardWidths) {
  const struct {
    std::string_view name;
    int width;
    int card;
  } kCases[] = {
      {.name = "no width known", .width = 0, .card = 35},
      {.name = "80 columns", .width = 80, .card = 35},
      {.name = "40 columns gives the minimum", .width = 40, .card = 20},
      {.name = "121 columns rounds down", .width = 121, .card = 55},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = baseModel();
    m.width = c.width;
    const Grid g = screenOf(m, 200, 40);
    const int top = rowOf(g, "╭──");
    ASSERT_GE(top, 0);
    const std::string border = "╭" + [&] {
      std::string s;
      for (int i = 0; i < c.card; ++i) s += "─";
      return s;
    }() + "╮";
    // Left card, two columns of margin, right card.
    EXPECT_EQ(g.Line(top), border + "  " + border);
    EXPECT_EQ(g.At(top, 0).Attr, styles::CardBorder);
  }
}

TEST(DashboardViewTest, FiguresRowsAndHints) {
  model m = baseModel();
  m.overview = {.Domains = 5, .DomainsActive = 3, .DomainsPending = 1, .DomainsError = 1,
                .Agents = 2, .AgentsOnline = 1, .AgentsOffline = 1};
  m.sys = {.IP = "", .ListenAddr = "127.0.0.1:8080", .CPUPercent = 12.345, .MemMB = 40.06, .Tasks = 7,
           .Uptime = std::chrono::seconds(61)};
  m.webURL = "http://localhost:8080";
  testing::fakeListen listen;
  listen.addr = "localhost:8080";
  m.listen = &listen;
  testing::fakeService svc;
  m.svc = &svc;
  m.svcStatus = "running";
  m.height = 30;
  const Grid g = screenOf(m, 120, 30);
  const auto lines = linesOf(g);
  const auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("│ Active      3"));
  EXPECT_TRUE(has("│ URL         http://localhost:8080"));
  EXPECT_TRUE(has("│ IP          -"));
  EXPECT_TRUE(has("│ CPU         12.3 %"));
  EXPECT_TRUE(has("│ Memory      40.1 MiB"));
  EXPECT_TRUE(has("│ Tasks       7"));
  EXPECT_TRUE(has("│ Uptime      1m 1s"));
  EXPECT_TRUE(has("│ Platform    linux-systemd"));
  EXPECT_EQ(styleOf(g, "3   "), styles::Success);
  EXPECT_EQ(styleOf(g, "running"), styles::Success);
  EXPECT_EQ(styleOf(g, "Active "), styles::Dim);
  EXPECT_EQ(styleOf(g, "Domains    "), styles::Title);
  const int help = rowOf(g, "1-7/←/→) tabs");
  ASSERT_GT(help, 0);
  EXPECT_EQ(g.Line(help), "1-7/←/→) tabs  │  o) web  │  l) listen → all interfaces  │  r) refresh  │  q) quit");
  EXPECT_EQ(g.Line(help - 1), "");
  EXPECT_EQ(g.At(help, 0).Attr, styles::Key.Over(styles::Help));
  EXPECT_EQ(styleOf(g, "tabs"), styles::Help);
}

TEST(DashboardViewTest, WhatAbsentPartsLeaveOut) {
  const struct {
    std::string_view name;
    std::string webURL;
    std::string listenAddr;  // empty: no listen configuration
    std::string want_help;
  } kCases[] = {
      {.name = "nothing optional", .webURL = "", .listenAddr = "", .want_help = "1-7/←/→) tabs  │  r) refresh  │  q) quit"},
      {.name = "all interfaces offers localhost",
       .webURL = "",
       .listenAddr = ":8080",
       .want_help = "1-7/←/→) tabs  │  l) listen → localhost only  │  r) refresh  │  q) quit"},
      {.name = "ipv6 loopback offers all interfaces",
       .webURL = "",
       .listenAddr = "[::1]:8080",
       .want_help = "1-7/←/→) tabs  │  l) listen → all interfaces  │  r) refresh  │  q) quit"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = baseModel();
    m.webURL = c.webURL;
    testing::fakeListen listen;
    listen.addr = c.listenAddr;
    if (!c.listenAddr.empty()) m.listen = &listen;
    m.height = 30;
    const Grid g = screenOf(m, 120, 30);
    EXPECT_EQ(rowOf(g, "URL"), -1);
    EXPECT_EQ(rowOf(g, "Platform"), -1);
    EXPECT_GE(rowOf(g, "│ Status      unknown"), 0);
    EXPECT_GE(rowOf(g, "│ Uptime      -"), 0);
    EXPECT_GE(rowOf(g, c.want_help), 0);
  }
}

TEST(DashboardViewTest, NoticeFunctionWins) {
  model m = baseModel();
  m.notice = "fixed notice";
  Grid g = screenOf(m);
  EXPECT_EQ(g.Line(7), "fixed notice");
  EXPECT_EQ(g.At(7, 0).Attr, styles::Warning.MadeBold());
  EXPECT_EQ(g.Line(9).substr(0, 3), "╭");
  m.noticeFunc = [] { return std::string(); };
  g = screenOf(m);
  EXPECT_EQ(rowOf(g, "fixed notice"), -1);
}

TEST(DomainsViewTest, GroupsCountsAndSelection) {
  model m = withCerts({cert("e.example", "error"), cert("a1.example", "active"), cert("p.example", "pending"),
                       cert("r.example", "revoked"), cert("a2.example", "active")});
  m.cursor = 1;
  EXPECT_THAT(sortedCertIndices(m), ElementsAre(1, 4, 2, 0, 3));
  EXPECT_EQ(selectedCertIdx(m), 4);
  const Grid g = screenOf(m);
  const auto lines = linesOf(g);
  const std::vector<std::string> want{
      "Active  (2)",
      "  a1.example                     active       -",
      "> a2.example                     active       -",
      "",
      "Pending  (1)",
      "  p.example                      pending      -",
      "",
      "Error  (1)",
      "  e.example                      error        -",
      "",
      "Other  (1)",
      "  r.example                      revoked      -",
      "",
      "",
      "↑/↓) move  │  enter) details  │  R) renew  │  ←/→) tabs  │  q) quit",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.begin() + 7 + static_cast<long>(want.size())), want);
  EXPECT_EQ(g.At(7, 0).Attr, styles::Success.MadeBold());
  EXPECT_EQ(g.At(11, 0).Attr, styles::Warning.MadeBold());
  EXPECT_EQ(g.At(14, 0).Attr, styles::Error.MadeBold());
  EXPECT_EQ(g.At(17, 0).Attr, styles::Dim.MadeBold());
  // The selected row is in selected style, its status keeps its colour.
  EXPECT_EQ(g.At(9, 0).Attr, styles::Selected);
  EXPECT_EQ(g.At(9, 2).Attr, styles::Selected);
  EXPECT_EQ(g.At(9, 33).Attr, styles::Success.Over(styles::Selected));
  EXPECT_EQ(g.At(8, 33).Attr, styles::Success);
  EXPECT_EQ(g.At(8, 2).Attr, Style{});
}

TEST(DomainsViewTest, EmptyList) {
  model m = withCerts({});
  const Grid g = screenOf(m);
  EXPECT_EQ(g.Line(7), "No certificates yet.");
  EXPECT_EQ(g.Line(9), "←/→) tabs  │  r) refresh  │  q) quit");
}

TEST(DomainsViewTest, NameCutsOnCharacterBoundaries) {
  const struct {
    std::string_view name;
    std::string commonName;
    std::string want;  // the name's cell text, padded to 30
  } kCases[] = {
      {.name = "30 bytes whole", .commonName = std::string(30, 'a'), .want = std::string(30, 'a')},
      {.name = "31 bytes cut to 29", .commonName = std::string(31, 'b'), .want = std::string(29, 'b') + "…"},
      // 28 ASCII bytes then "é" (2 bytes) at bytes 28-29: the cut at 29 would split it.
      {.name = "multi-byte at the cut",
       .commonName = std::string(28, 'c') + "é" + "xyz",
       .want = std::string(28, 'c') + "…" + " "},
      {.name = "10 KB name", .commonName = std::string(10240, 'd'), .want = std::string(29, 'd') + "…"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = withCerts({cert(c.commonName, "active")});
    m.cursor = 5;  // no row selected
    const Grid g = screenOf(m);
    EXPECT_EQ(g.Line(8).substr(0, 2 + c.want.size()), "  " + c.want);
    EXPECT_THAT(g.Line(8), HasSubstr(" active"));
  }
}

TEST(DomainsViewTest, ControlCharactersNeverReachTheTerminal) {
  const std::string names[] = {
      "evil\x1b]0;owned\x07.example",  // OSC title change with BEL
      "csi\x1b[2J.example",
      "c1\xc2\x9b" "2J.example",  // C1 CSI as UTF-8
      "raw\x9b" "2J\xff\xfe.example",  // C1 byte and invalid UTF-8
      "del\x7f\r\n.example",
  };
  std::vector<Certificate> certs;
  for (const auto& n : names) certs.push_back(cert(n, "active"));
  model m = withCerts(certs);
  m.err = Error("renew \x1b[31mred\x1b[0m: failed\x07");
  Renderer r;
  const std::string out = r.Frame(screenOf(m));
  // Only the renderer's own sequences: CSI with SGR, cursor moves and erases.
  for (std::size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) {
    ASSERT_LT(i + 1, out.size());
    ASSERT_EQ(out[i + 1], '[') << "at " << i;
    std::size_t j = i + 2;
    while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
    ASSERT_LT(j, out.size());
    EXPECT_NE(std::string_view("mHJK").find(out[j]), std::string_view::npos) << "final " << out[j];
  }
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find('\x7f'), std::string::npos);
  EXPECT_EQ(out.find('\x9b'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_THAT(out, HasSubstr("evil\xEF\xBF\xBD]0;owned\xEF\xBF\xBD.example"));
}

TEST(DomainsViewTest, LongListScrollsToTheCursor) {
  std::vector<Certificate> certs;
  for (int i = 0; i < 200; ++i) certs.push_back(cert(fmt::format("host{:03}.example", i), "active"));
  const struct {
    std::string_view name;
    int cursor;
    std::string_view first_row;  // the first list line on screen
  } kCases[] = {
      {.name = "cursor at the top", .cursor = 0, .first_row = "Active  (200)"},
      {.name = "cursor on the last", .cursor = 199, .first_row = "  host186.example"},
      {.name = "cursor in the middle", .cursor = 100, .first_row = "  host087.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = withCerts(certs);
    m.cursor = c.cursor;
    m.status = "200 certificate(s)";
    const Grid g = screenOf(m);
    EXPECT_EQ(g.Line(7).substr(0, c.first_row.size()), c.first_row);
    EXPECT_EQ(g.Line(23), "  200 certificate(s)");
    EXPECT_EQ(g.Line(22), "↑/↓) move  │  enter) details  │  R) renew  │  ←/→) tabs  │  q) quit");
    const int selected = rowOf(g, fmt::format("> host{:03}.example", c.cursor));
    EXPECT_GE(selected, 7);
    EXPECT_LT(selected, 21);
  }
}

TEST(DomainsViewTest, TinyTerminalKeepsTheStatusBar) {
  model m = withCerts({cert("a.example", "active")});
  m.width = 1;
  m.height = 1;
  m.status = "s";
  const Text t = View(m);
  EXPECT_EQ(t.LineBreaks(), 0);
  const Grid g = Grid::Of(t, 1, 1);
  EXPECT_EQ(g.Line(0), "");  // the status bar's two blanks
  EXPECT_EQ(g.At(0, 0).Attr, styles::StatusBar);
}

TEST(DetailViewTest, RowsOfTheSelectedCertificate) {
  Certificate c = cert("a.example", "active", At("2026-03-21T12:00:00Z"));
  c.SANs = {"a.example", "www.a.example"};
  c.KeyType = "ec256";
  c.Challenge = "http-01";
  c.AccountEmail = "ops@example.com";
  c.LastRenewedAt = At("2026-01-20T08:30:00Z");
  c.LastError = "rate limited";
  model m = withCerts({cert("b.example", "error"), c});
  m.detail = true;
  const Grid g = screenOf(m);
  const auto lines = linesOf(g);
  const std::vector<std::string> want{
      "Certificate detail",
      "",
      "  Common name      a.example",
      "  SANs             a.example, www.a.example",
      "  Status           active",
      "  Key type         ec256",
      "  Challenge        http-01",
      "  Account          ops@example.com",
      "  Expires          2026-03-21 (20d)",
      "  Last renewed     2026-01-20 08:30",
      "  Last error       rate limited",
      "",
      "",
      "R) renew  │  esc) back",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.begin() + 7 + static_cast<long>(want.size())), want);
  EXPECT_EQ(g.At(7, 0).Attr, styles::Heading);
  EXPECT_EQ(g.At(9, 2).Attr, styles::Dim);
  EXPECT_EQ(styleOf(g, "rate limited"), styles::Error);
  // Without optional fields their rows are left out.
  m = withCerts({cert("z.example", "pending")});
  m.detail = true;
  const Grid bare = screenOf(m);
  EXPECT_EQ(rowOf(bare, "SANs"), -1);
  EXPECT_EQ(rowOf(bare, "Last renewed"), -1);
  EXPECT_EQ(rowOf(bare, "Last error"), -1);
  EXPECT_EQ(bare.Line(14), "  Expires          -");
}

TEST(FormatterTest, ExpiryText) {
  const base::Time now = At(kNow);
  const struct {
    std::string_view name;
    std::optional<base::Time> at;
    std::string want;
    Style style;
  } kCases[] = {
      {.name = "none", .at = std::nullopt, .want = "-", .style = styles::Dim},
      {.name = "20 days ahead", .at = now + std::chrono::hours(24 * 20), .want = "2026-03-21 (20d)", .style = {}},
      {.name = "14 days ahead", .at = now + std::chrono::hours(24 * 14), .want = "2026-03-15 (14d)", .style = {}},
      {.name = "13 days ahead", .at = now + std::chrono::hours(24 * 13), .want = "2026-03-14 (13d)",
       .style = styles::Warning},
      {.name = "30 hours ago", .at = now - std::chrono::hours(30), .want = "2026-02-28 (expired)",
       .style = styles::Error},
      {.name = "10 hours ago", .at = now - std::chrono::hours(10), .want = "2026-03-01 (0d)", .style = styles::Warning},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Text t = expiryText(c.at, now);
    ASSERT_EQ(t.Spans().size(), 1u);
    EXPECT_EQ(t.Plain(), c.want);
    EXPECT_EQ(t.Spans()[0].Attr, c.style);
  }
}

TEST(FormatterTest, UptimeText) {
  using namespace std::chrono_literals;
  const struct {
    std::string_view name;
    base::Duration d;
    std::string want;
  } kCases[] = {
      {.name = "zero", .d = 0s, .want = "-"},
      {.name = "negative", .d = -5s, .want = "-"},
      {.name = "hours round the seconds", .d = 3h + 4min + 59600ms, .want = "3h 5m"},
      {.name = "seconds round down", .d = 59400ms, .want = "59s"},
      {.name = "a minute and a second", .d = 61s, .want = "1m 1s"},
      {.name = "59.6 s rounds to a minute", .d = 59600ms, .want = "1m 0s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uptimeText(c.d).Plain(), c.want);
  }
}

TEST(FormatterTest, StatusStyles) {
  const struct {
    std::string_view name;
    Text got;
    Style want;
  } kCases[] = {
      {.name = "issued", .got = statusText("issued"), .want = styles::Success},
      {.name = "renewing", .got = statusText("renewing"), .want = styles::Warning},
      {.name = "failed", .got = statusText("failed"), .want = styles::Error},
      {.name = "revoked", .got = statusText("revoked"), .want = {}},
      {.name = "online", .got = agentStatusText("online"), .want = styles::Success},
      {.name = "offline", .got = agentStatusText("offline"), .want = styles::Dim},
      {.name = "agent other", .got = agentStatusText("updating"), .want = {}},
      {.name = "running", .got = svcStatusText("running"), .want = styles::Success},
      {.name = "not installed", .got = svcStatusText("not installed"), .want = styles::Warning},
      {.name = "unavailable", .got = svcStatusText("unavailable"), .want = styles::Dim},
      {.name = "error text", .got = svcStatusText("error: no systemd"), .want = styles::Error},
      {.name = "service other", .got = svcStatusText("starting"), .want = {}},
      {.name = "log error", .got = logLineStyle("time=x LEVEL=ERROR msg=y"), .want = styles::Error},
      {.name = "log json warn", .got = logLineStyle(R"({"level":"warn","msg":"x"})"), .want = styles::Warning},
      {.name = "log info", .got = logLineStyle("level=INFO msg=x"), .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.got.Spans().size(), 1u);
    EXPECT_EQ(c.got.Spans()[0].Attr, c.want);
  }
}

TEST(AgentsViewTest, RowsAndCursor) {
  model m = baseModel();
  m.active = tab::Agents;
  m.agents = std::make_shared<const std::vector<Agent>>(std::vector<Agent>{
      {.ID = "a1", .Name = "web-1", .Hostname = "web1.lan", .Status = "online", .LastSeen = At("2026-03-01T11:58:00Z")},
      {.ID = "a2", .Name = "", .Hostname = "db.lan", .Status = "offline", .LastSeen = std::nullopt},
      {.ID = "a3", .Name = "", .Hostname = "", .Status = "pending", .LastSeen = std::nullopt},
  });
  m.cursor = 1;
  const Grid g = screenOf(m);
  const auto lines = linesOf(g);
  const std::vector<std::string> want{
      "Agents",
      "",
      "  NAME/HOST                      STATUS       LAST SEEN",
      "  web-1                          online       2026-03-01 11:58",
      "> db.lan                         offline      -",
      "  a3                             pending      -",
      "",
      "3 agent(s)",
      "",
      "↑/↓) move  │  ←/→) tabs  │  r) refresh  │  q) quit",
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.begin() + 7 + static_cast<long>(want.size())), want);
  EXPECT_EQ(g.At(9, 2).Attr, styles::Heading);
  EXPECT_EQ(g.At(11, 0).Attr, styles::Selected);
  EXPECT_EQ(g.At(11, 33).Attr, styles::Dim.Over(styles::Selected));
  // A cursor past a shrunk list marks no row.
  m.cursor = 7;
  EXPECT_EQ(rowOf(screenOf(m), ">"), -1);
}

TEST(AgentsViewTest, ManyAgentsFitTheScreen) {
  model m = baseModel();
  m.active = tab::Agents;
  std::vector<Agent> agents;
  for (int i = 0; i < 5000; ++i) agents.push_back({.ID = fmt::format("agent-{}", i), .Status = "online"});
  m.agents = std::make_shared<const std::vector<Agent>>(std::move(agents));
  m.cursor = 4999;
  m.status = "s";
  const Grid g = screenOf(m);
  EXPECT_GE(rowOf(g, "> agent-4999"), 0);
  EXPECT_GE(rowOf(g, "5000 agent(s)"), 0);
  EXPECT_EQ(g.Line(23), "  s");
  EXPECT_EQ(View(m).LineBreaks(), 23);
}

TEST(AgentsViewTest, Empty) {
  model m = baseModel();
  m.active = tab::Agents;
  const Grid g = screenOf(m);
  EXPECT_EQ(g.Line(9), "No agents enrolled yet.");
  EXPECT_EQ(g.Line(12), "←/→) tabs  │  r) refresh  │  q) quit");
}

TEST(ServiceViewTest, WithAndWithoutAManager) {
  model m = baseModel();
  m.active = tab::Service;
  m.svcStatus = "unavailable";
  Grid g = screenOf(m);
  EXPECT_EQ(g.Line(7), "Service management");
  EXPECT_EQ(g.Line(9), "  Status       unavailable");
  EXPECT_EQ(g.Line(11), "Service management is not available.");
  EXPECT_EQ(g.Line(14), "←/→) tabs  │  q) quit");

  testing::fakeService svc;
  m.svc = &svc;
  m.svcStatus = "stopped";
  m.svcMsg = "stop failed: access denied";
  g = screenOf(m);
  EXPECT_EQ(g.Line(10), "  Platform     linux-systemd");
  EXPECT_EQ(g.Line(12), "  stop failed: access denied");
  EXPECT_EQ(g.At(12, 2).Attr, styles::Dim);
  EXPECT_EQ(styleOf(g, "stopped"), styles::Warning);
  EXPECT_EQ(g.Line(15), "i) install  │  u) uninstall  │  s) start  │  x) stop  │  ←/→) tabs  │  q) quit");
}

TEST(LogsViewTest, WindowOfTheBuffer) {
  auto logs = NewLogBuffer(500);
  for (int i = 0; i < 500; ++i) logs->Write(fmt::format("line {:03}\n", i));
  const struct {
    std::string_view name;
    int height, offset;
    bool tail;
    std::string heading, first, last;
  } kCases[] = {
      {.name = "following, 11 lines", .height = 24, .offset = 0, .tail = true, .heading = "Live logs",
       .first = "line 489", .last = "line 499"},
      {.name = "scrolled to the top", .height = 24, .offset = 489, .tail = false,
       .heading = "Live logs  (scrolled +489)", .first = "line 000", .last = "line 010"},
      {.name = "16 lines high holds 3", .height = 16, .offset = 0, .tail = true, .heading = "Live logs",
       .first = "line 497", .last = "line 499"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = baseModel();
    m.active = tab::Logs;
    m.logs = logs;
    m.height = c.height;
    m.logOffset = c.offset;
    m.logTail = c.tail;
    const Grid g = screenOf(m, 80, c.height);
    const Text whole = View(m);
    const auto lines = whole.Lines();
    EXPECT_EQ(lines[7].Plain(), c.heading);
    EXPECT_EQ(lines[9].Plain(), c.first);
    EXPECT_EQ(lines[9 + logCapacity(m) - 1].Plain(), c.last);
    EXPECT_EQ(lines[9 + logCapacity(m) + 1].Plain(), "");
    EXPECT_EQ(lines[9 + logCapacity(m) + 2].Plain(), "↑/↓) scroll  │  end) follow  │  ←/→) tabs  │  q) quit");
  }
  model m = baseModel();
  m.height = 10;
  EXPECT_EQ(logCapacity(m), 3);
  m.height = 0;
  EXPECT_EQ(logCapacity(m), 11);
}

TEST(LogsViewTest, LongLinesCutAndLevelsColoured) {
  auto logs = NewLogBuffer(10);
  logs->Write("level=ERROR msg=\"" + std::string(100, 'x') + "\"\nlevel=WARN msg=w\n");
  model m = baseModel();
  m.active = tab::Logs;
  m.logs = logs;
  m.width = 40;
  const Grid g = screenOf(m, 40, 24);
  EXPECT_EQ(g.Line(9), "level=ERROR msg=\"" + std::string(22, 'x') + "…");
  EXPECT_EQ(g.At(9, 0).Attr, styles::Error);
  EXPECT_EQ(g.At(10, 0).Attr, styles::Warning);

  m.logs = NewLogBuffer(10);
  EXPECT_EQ(screenOf(m).Line(9), "No log output yet.");
  m.logs = nullptr;
  EXPECT_EQ(screenOf(m).Line(9), "Live logging is not available.");
}

TEST(ViewTest, TabsOfLaterForms) {
  model m = baseModel();
  m.active = tab::DNS;
  Grid g = screenOf(m, 120, 24);
  EXPECT_EQ(g.Line(7), "DNS-01 resolvers");
  EXPECT_EQ(g.Line(9), "Resolver selection is not available; configure server.dns_resolvers in the config file.");
  m.active = tab::Settings;
  g = screenOf(m, 120, 24);
  EXPECT_EQ(g.Line(7), "Settings");
  EXPECT_EQ(g.Line(9), "Settings are not available here; set server.http_addr and proxy.url in the config file.");
}

}  // namespace
}  // namespace quorvane::tui
