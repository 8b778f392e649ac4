#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tui/console_testing.h"

namespace quorvane::tui {
namespace {

using testing::baseModel;
using testing::cert;
using testing::key;
using testing::namesOf;
using testing::runCall;
using ::testing::ElementsAre;

model domains(std::vector<Certificate> certs, int cursor = 0) {
  model m = baseModel();
  m.active = tab::Domains;
  m.certs = std::make_shared<const std::vector<Certificate>>(std::move(certs));
  m.cursor = cursor;
  return m;
}

TEST(UpdateTest, InitAndTick) {
  model m = baseModel();
  EXPECT_THAT(namesOf(Init(m)),
              ElementsAre("fetchOverview", "fetchSvcStatus", "fetchSystem", "fetchCerts", "fetchAgents", "tick"));
  const base::Time t = testing::At("2026-03-01T12:00:02Z");
  auto [next, cmd] = Update(m, tickMsg{t});
  EXPECT_EQ(next.lastRefresh, t);
  EXPECT_THAT(namesOf(cmd), ElementsAre("fetchOverview", "fetchSystem", "fetchSvcStatus", "tick"));
  EXPECT_EQ(cmd.batch.back().after, kTickEvery);
}

TEST(UpdateTest, KeyRouting) {
  testing::fakeListen listen;
  const struct {
    std::string_view name;
    tab start;
    bool detail = false;
    bool withURL = false;
    bool withListen = false;
    std::string key;
    tab wantTab;
    bool wantDetail = false;
    std::vector<std::string> wantCmd;
  } kCases[] = {
      {.name = "ctrl+c quits in the detail", .start = tab::Domains, .detail = true, .key = "ctrl+c",
       .wantTab = tab::Domains, .wantDetail = true, .wantCmd = {"quit"}},
      {.name = "q quits", .start = tab::Agents, .key = "q", .wantTab = tab::Agents, .wantCmd = {"quit"}},
      {.name = "esc quits", .start = tab::Logs, .key = "esc", .wantTab = tab::Logs, .wantCmd = {"quit"}},
      {.name = "q closes the detail", .start = tab::Domains, .detail = true, .key = "q", .wantTab = tab::Domains},
      {.name = "backspace closes the detail", .start = tab::Domains, .detail = true, .key = "backspace",
       .wantTab = tab::Domains},
      {.name = "tab ignored in the detail", .start = tab::Domains, .detail = true, .key = "tab",
       .wantTab = tab::Domains, .wantDetail = true},
      {.name = "digit ignored in the detail", .start = tab::Domains, .detail = true, .key = "1",
       .wantTab = tab::Domains, .wantDetail = true},
      {.name = "l ignored in the detail", .start = tab::Domains, .detail = true, .withListen = true, .key = "l",
       .wantTab = tab::Domains, .wantDetail = true},
      {.name = "digit 2 selects Domains", .start = tab::Dashboard, .key = "2", .wantTab = tab::Domains,
       .wantCmd = {"fetchCerts"}},
      {.name = "digit 1 again refreshes", .start = tab::Dashboard, .key = "1", .wantTab = tab::Dashboard,
       .wantCmd = {"fetchOverview", "fetchSystem"}},
      {.name = "digit 7 selects Logs", .start = tab::Dashboard, .key = "7", .wantTab = tab::Logs},
      {.name = "8 does nothing", .start = tab::Agents, .key = "8", .wantTab = tab::Agents},
      {.name = "9 does nothing", .start = tab::Agents, .key = "9", .wantTab = tab::Agents},
      {.name = "right wraps to Dashboard", .start = tab::Logs, .key = "right", .wantTab = tab::Dashboard,
       .wantCmd = {"fetchOverview", "fetchSystem"}},
      {.name = "tab moves on", .start = tab::Domains, .key = "tab", .wantTab = tab::Agents, .wantCmd = {"fetchAgents"}},
      {.name = "left wraps to Logs", .start = tab::Dashboard, .key = "left", .wantTab = tab::Logs},
      {.name = "shift+tab moves back", .start = tab::DNS, .key = "shift+tab", .wantTab = tab::Agents,
       .wantCmd = {"fetchAgents"}},
      {.name = "r refreshes Service", .start = tab::Service, .key = "r", .wantTab = tab::Service,
       .wantCmd = {"fetchSvcStatus"}},
      {.name = "r on Settings does nothing", .start = tab::Settings, .key = "r", .wantTab = tab::Settings},
      {.name = "o opens the browser", .start = tab::Dashboard, .withURL = true, .key = "o", .wantTab = tab::Dashboard,
       .wantCmd = {"openBrowser"}},
      {.name = "w opens the browser", .start = tab::Agents, .withURL = true, .key = "w", .wantTab = tab::Agents,
       .wantCmd = {"openBrowser"}},
      {.name = "o without address falls through", .start = tab::Dashboard, .key = "o", .wantTab = tab::Dashboard},
      {.name = "l switches the listen address", .start = tab::Logs, .withListen = true, .key = "l",
       .wantTab = tab::Logs, .wantCmd = {"toggleListen"}},
      {.name = "l without listen falls through", .start = tab::Logs, .key = "l", .wantTab = tab::Logs},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = domains({cert("a.example", "active")});
    m.active = c.start;
    m.detail = c.detail;
    m.cursor = 3;
    if (c.withURL) m.webURL = "http://localhost:8080";
    if (c.withListen) m.listen = &listen;
    auto [next, cmd] = key(m, c.key);
    EXPECT_EQ(next.active, c.wantTab);
    EXPECT_EQ(next.detail, c.wantDetail);
    EXPECT_EQ(namesOf(cmd), c.wantCmd);
    if (next.active != c.start || (c.key == "1" && !c.detail)) {
      EXPECT_EQ(next.cursor, 0);
    }
  }
}

TEST(UpdateTest, OpenBrowserGetsTheAddress) {
  model m = baseModel();
  m.webURL = "http://localhost:8080/a b;c";
  std::vector<std::string> opened;
  m.openURL = [&](const std::string& url) { opened.push_back(url); };
  auto [next, cmd] = key(m, "o");
  EXPECT_FALSE(runCall(cmd).has_value());
  EXPECT_THAT(opened, ElementsAre("http://localhost:8080/a b;c"));
}

TEST(UpdateTest, DomainsCursorAndDetail) {
  model m = domains({cert("a", "active"), cert("b", "active"), cert("c", "error")});
  m = key(m, "up").first;
  EXPECT_EQ(m.cursor, 0);
  m = key(key(key(key(m, "j").first, "down").first, "j").first, "down").first;
  EXPECT_EQ(m.cursor, 2);
  m = key(m, "k").first;
  EXPECT_EQ(m.cursor, 1);
  m = key(m, "enter").first;
  EXPECT_TRUE(m.detail);
  m = key(m, "esc").first;
  EXPECT_FALSE(m.detail);

  model empty = domains({});
  auto [afterEnter, enterCmd] = key(empty, "enter");
  EXPECT_FALSE(afterEnter.detail);
  auto [afterR, renewCmd] = key(empty, "R");
  EXPECT_FALSE(renewCmd);
  EXPECT_EQ(afterR.status, "Loading...");
}

TEST(UpdateTest, CertificateListClampsTheCursor) {
  const struct {
    std::string_view name;
    int cursor;
    std::size_t count;
    int want;
  } kCases[] = {
      {.name = "shrinks below the cursor", .cursor = 5, .count = 3, .want = 2},
      {.name = "becomes empty", .cursor = 5, .count = 0, .want = 0},
      {.name = "still fits", .cursor = 1, .count = 3, .want = 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    model m = domains({}, c.cursor);
    m.err = Error("earlier");
    std::vector<Certificate> certs(c.count, cert("x", "active"));
    auto [next, cmd] = Update(m, certsMsg{certs});
    EXPECT_EQ(next.cursor, c.want);
    EXPECT_FALSE(next.err.has_value());
    EXPECT_EQ(next.status, fmt::format("{} certificate(s)", c.count));
    EXPECT_FALSE(cmd);
  }
  // An agent list that shrinks leaves the cursor.
  model m = baseModel();
  m.cursor = 4;
  EXPECT_EQ(Update(m, agentsMsg{{}}).first.cursor, 4);
}

TEST(UpdateTest, RenewalRequestAndItsError) {
  testing::fakeAPI api;
  // Displayed order: b (active) first, then a (error).
  model m = domains({cert("a", "error"), cert("b", "active")}, 0);
  m.api = &api;
  auto [asked, cmd] = key(m, "R");
  EXPECT_EQ(asked.status, "Requesting renewal...");
  auto msg = runCall(cmd);
  ASSERT_TRUE(msg.has_value());
  EXPECT_THAT(api.renewed, ElementsAre("id-b"));
  auto [renewed, refetch] = Update(asked, *msg);
  EXPECT_EQ(renewed.status, "Renewal requested; refreshing...");
  EXPECT_THAT(namesOf(refetch), ElementsAre("fetchCerts"));

  // In the detail too; a failure shows as the error line until the next overview.
  api.fail = Error("this certificate is not renewed by Quorvane (imported, or a CA of the local CA)");
  m.detail = true;
  m.cursor = 1;
  auto [asked2, cmd2] = key(m, "R");
  auto failed = runCall(cmd2);
  ASSERT_TRUE(failed.has_value());
  model shown = Update(asked2, *failed).first;
  ASSERT_TRUE(shown.err.has_value());
  EXPECT_EQ(shown.err->Message(), "this certificate is not renewed by Quorvane (imported, or a CA of the local CA)");
  EXPECT_EQ(shown.status, "Requesting renewal...");
  EXPECT_FALSE(Update(shown, overviewMsg{}).first.err.has_value());
  EXPECT_TRUE(Update(shown, sysMsg{}).first.err.has_value());
}

TEST(UpdateTest, FetchesWithAbsentOrFailingInterfaces) {
  testing::fakeAPI api;
  api.fail = Error("database is locked");
  testing::fakeService svc;
  svc.fail = Error("no systemd");
  model m = baseModel();
  m.api = &api;
  const auto msgs = [](const Cmd& init) {
    std::vector<Msg> out;
    for (const auto& c : init.batch) {
      if (c.kind == Cmd::Kind::Call) out.push_back(*c.fn(base::Context::Background()));
    }
    return out;
  };
  // Without service manager and system provider.
  for (const auto& msg : msgs(Init(m))) m = Update(m, msg).first;
  EXPECT_EQ(m.svcStatus, "unavailable");
  EXPECT_EQ(m.sys.Tasks, 0);
  ASSERT_TRUE(m.err.has_value());
  EXPECT_EQ(m.err->Message(), "database is locked");
  // With a failing service manager.
  m.svc = &svc;
  for (const auto& msg : msgs(Init(m))) m = Update(m, msg).first;
  EXPECT_EQ(m.svcStatus, "error: no systemd");
}

TEST(UpdateTest, ServiceActions) {
  const struct {
    std::string_view name;
    std::string key;
    bool fail;
    std::string pending, done;
  } kCases[] = {
      {.name = "install", .key = "i", .fail = false, .pending = "installing...", .done = "install ok"},
      {.name = "uninstall", .key = "u", .fail = false, .pending = "uninstalling...", .done = "uninstall ok"},
      {.name = "start", .key = "S", .fail = false, .pending = "starting...", .done = "start ok"},
      {.name = "failed stop", .key = "x", .fail = true, .pending = "stopping...", .done = "stop failed: access denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::fakeService svc;
    if (c.fail) svc.fail = Error("access denied");
    model m = baseModel();
    m.active = tab::Service;
    m.svc = &svc;
    auto [asked, cmd] = key(m, c.key);
    EXPECT_EQ(asked.svcMsg, c.pending);
    auto msg = runCall(cmd);
    ASSERT_TRUE(msg.has_value());
    auto [done, refetch] = Update(asked, *msg);
    EXPECT_EQ(done.svcMsg, c.done);
    EXPECT_THAT(namesOf(refetch), ElementsAre("fetchSvcStatus"));
  }
  // Without a service manager, or with a key that is no action, nothing happens.
  model none = baseModel();
  none.active = tab::Service;
  auto [same, nothing] = key(none, "i");
  EXPECT_FALSE(nothing);
  EXPECT_EQ(same.svcMsg, "");
}

TEST(UpdateTest, ListenSwitchMessages) {
  model m = baseModel();
  EXPECT_EQ(Update(m, listenMsg{"0.0.0.0:8080", std::nullopt}).first.status,
            "Listen address set to 0.0.0.0:8080 - takes effect after a restart");
  EXPECT_EQ(Update(m, listenMsg{"", Error("write config: read-only")}).first.status,
            "Listen address not changed: write config: read-only");
}

TEST(UpdateTest, LogScrolling) {
  auto logs = NewLogBuffer(500);
  for (int i = 0; i < 500; ++i) logs->Write("l\n");
  model m = baseModel();
  m.active = tab::Logs;
  m.logs = logs;
  for (int i = 0; i < 600; ++i) m = key(m, "up").first;
  EXPECT_EQ(m.logOffset, 489);
  EXPECT_FALSE(m.logTail);
  m = key(m, "j").first;
  EXPECT_EQ(m.logOffset, 488);
  m = key(m, "G").first;
  EXPECT_EQ(m.logOffset, 0);
  EXPECT_TRUE(m.logTail);
  m = key(key(m, "k").first, "down").first;
  EXPECT_EQ(m.logOffset, 0);
  EXPECT_TRUE(m.logTail);
  m = key(key(m, "up").first, "end").first;
  EXPECT_TRUE(m.logTail);
  // Without a buffer nothing scrolls.
  m.logs = nullptr;
  EXPECT_EQ(key(m, "up").first.logOffset, 0);
}

TEST(UpdateTest, PasteActsOnNothing) {
  model m = domains({cert("a", "active")});
  auto [next, cmd] = Update(m, PasteMsg{"qR\r1"});
  EXPECT_FALSE(cmd);
  EXPECT_EQ(next.active, tab::Domains);
  EXPECT_EQ(next.status, m.status);
}

}  // namespace
}  // namespace quorvane::tui
