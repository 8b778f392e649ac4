#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tui/console_testing.h"
#include "tui/input.h"
#include "tui/styles_internal.h"

namespace quorvane::tui {
namespace {

using testing::baseModel;
using testing::delivered;
using testing::fakeService;
using testing::fakeSettings;
using testing::key;
using testing::linesOf;
using testing::namesOf;
using testing::rowOf;
using testing::screenOf;
using testing::styleOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kPortError = "the port must be a number from 1 to 65535";

// The Settings tab over s, loaded as the console does at start.
model settingsTab(fakeSettings& s) {
  model m = baseModel();
  m.active = tab::Settings;
  m.settings = &s;
  loadSettings(m);
  return m;
}

model keys(model m, std::initializer_list<std::string_view> ks) {
  for (auto k : ks) m = key(std::move(m), std::string(k)).first;
  return m;
}

// Types text one key per code point, as the decoder delivers it.
model typed(model m, std::string_view text) {
  ForEachGlyph(text, [&](const Glyph& g) { m = key(std::move(m), g.Bytes).first; });
  return m;
}

// Edits row: moves there, replaces its text with text, confirms.
model edit(model m, int row, std::string_view text) {
  for (int i = 0; i < kSettingsRows; ++i) m = key(std::move(m), "up").first;
  for (int i = 0; i < row; ++i) m = key(std::move(m), "down").first;
  m = key(std::move(m), "enter").first;
  m.set.input.clear();
  m = typed(std::move(m), text);
  return key(std::move(m), "enter").first;
}


TEST(SettingsTabTest, CheckPort) {
  const struct {
    std::string_view name, text;
    int want;  // 0: refused
  } kCases[] = {
      {.name = "blanks and a leading zero", .text = " 0443 ", .want = 443},
      {.name = "lowest", .text = "1", .want = 1},
      {.name = "highest", .text = "65535", .want = 65535},
      {.name = "zero", .text = "0", .want = 0},
      {.name = "above the range", .text = "65536", .want = 0},
      {.name = "negative", .text = "-1", .want = 0},
      {.name = "plus sign", .text = "+80", .want = 0},
      {.name = "minus zero", .text = "-0", .want = 0},
      {.name = "letters", .text = "abc", .want = 0},
      {.name = "empty", .text = "", .want = 0},
      {.name = "exponent", .text = "1e3", .want = 0},
      {.name = "huge", .text = "99999999999999999999999", .want = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = checkPort(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), kPortError);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SettingsTabTest, ValidateField) {
  const struct {
    std::string_view name;
    int row;
    std::string_view text, want, err;  // err: a part of the refusal's text
  } kCases[] = {
      {.name = "port normalized", .row = kPortRow, .text = " 0443 ", .want = "443"},
      {.name = "port refused", .row = kPortRow, .text = "65536", .err = kPortError},
      {.name = "proxy trimmed", .row = kProxyRow, .text = "  http://proxy.corp:3128 ", .want = "http://proxy.corp:3128"},
      {.name = "no proxy", .row = kProxyRow, .text = "   ", .want = ""},
      {.name = "proxy scheme", .row = kProxyRow, .text = "ftp://proxy.corp:21", .err = "ftp"},
      {.name = "exceptions split", .row = kExceptionsRow, .text = "intranet; 10.1.0.0/16 printer",
       .want = "intranet, 10.1.0.0/16, printer"},
      {.name = "exceptions over lines", .row = kExceptionsRow, .text = "a.corp\n\tb.corp,,", .want = "a.corp, b.corp"},
      {.name = "invalid CIDR", .row = kExceptionsRow, .text = "intranet 10.1.0.0/33", .err = "10.1.0.0/33"},
      {.name = "other row", .row = 7, .text = " as is ", .want = "as is"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = validateField(c.row, c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(std::string(c.err)));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SettingsTabTest, LoadAndFormChanged) {
  fakeSettings s;
  s.values.ProxyURL = "http://proxy.corp:3128";
  s.values.NoProxy = {"intranet", "10.1.0.0/16"};
  model m = settingsTab(s);
  EXPECT_THAT(m.set.form, ElementsAre("8443", "http://proxy.corp:3128", "intranet, 10.1.0.0/16"));
  EXPECT_FALSE(formChanged(m.set));

  m = edit(std::move(m), kPortRow, "9443");
  EXPECT_TRUE(m.set.dirty);
  EXPECT_EQ(m.set.msg, "unsaved changes - press s to save");
  m = edit(std::move(m), kPortRow, "08443");
  EXPECT_FALSE(m.set.dirty) << "back to the loaded value";
  EXPECT_EQ(m.set.msg, "");

  m = edit(std::move(m), kExceptionsRow, "intranet;10.1.0.0/16");
  EXPECT_FALSE(m.set.dirty) << "the same entries written otherwise";
  m.set.form[kProxyRow] = " http://proxy.corp:3128 ";
  EXPECT_FALSE(formChanged(m.set));
  m.set.form[kProxyRow] = "";
  EXPECT_TRUE(formChanged(m.set));

  fakeSettings bare;
  bare.values.HTTPAddr = "no port here";
  EXPECT_EQ(settingsTab(bare).set.form[kPortRow], "");
}

TEST(SettingsTabTest, EditKeys) {
  const struct {
    std::string_view name;
    int row;
    std::vector<std::string_view> keys;  // after "enter" on row with the input cleared
    bool editing;
    std::string_view input, form, msg;
  } kCases[] = {
      {.name = "q, r and digits are text", .row = kProxyRow, .keys = {"q", "r", "1", "9", " ", "x"}, .editing = true,
       .input = "qr19 x", .form = ""},
      {.name = "named keys are not text", .row = kProxyRow, .keys = {"a", "left", "f1", "tab", "ctrl+a", "b"},
       .editing = true, .input = "ab", .form = ""},
      {.name = "esc keeps the old value", .row = kPortRow, .keys = {"9", "esc"}, .editing = false, .input = "",
       .form = "8443"},
      {.name = "backspace removes one code point", .row = kExceptionsRow, .keys = {"m", "ü", "backspace"},
       .editing = true, .input = "m", .form = ""},
      {.name = "backspace on an empty buffer", .row = kExceptionsRow, .keys = {"backspace", "backspace"},
       .editing = true, .input = "", .form = ""},
      {.name = "bad port keeps editing", .row = kPortRow, .keys = {"0", "enter"}, .editing = true, .input = "0",
       .form = "8443", .msg = kPortError},
      {.name = "port confirmed", .row = kPortRow, .keys = {" ", "0", "4", "4", "3", " ", "enter"}, .editing = false,
       .input = "", .form = "443", .msg = "unsaved changes - press s to save"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakeSettings s;
    model m = settingsTab(s);
    for (int i = 0; i < c.row; ++i) m = key(std::move(m), "down").first;
    m = key(std::move(m), "enter").first;
    ASSERT_TRUE(m.set.editing);
    m.set.input.clear();
    for (auto k : c.keys) {
      auto [next, cmd] = key(std::move(m), std::string(k));
      EXPECT_FALSE(cmd) << k;
      m = std::move(next);
    }
    EXPECT_EQ(m.set.editing, c.editing);
    EXPECT_EQ(m.set.input, c.input);
    EXPECT_EQ(m.set.form[static_cast<std::size_t>(c.row)], c.form);
    EXPECT_EQ(m.set.msg, c.msg);
    EXPECT_EQ(m.active, tab::Settings) << "no key left the tab";
  }

  fakeSettings s;
  model m = keys(settingsTab(s), {"enter"});
  EXPECT_EQ(key(m, "ctrl+c").second.kind, Cmd::Kind::Quit) << "ctrl+c still quits";
  // A paste goes into the buffer only while editing.
  m = Update(std::move(m), PasteMsg{"x:1"}).first;
  EXPECT_EQ(m.set.input, "8443x:1");
  m = keys(std::move(m), {"esc"});
  m = Update(std::move(m), PasteMsg{"ignored"}).first;
  EXPECT_EQ(m.set.input, "");
}

TEST(SettingsTabTest, EnvironmentRowIsReadOnly) {
  fakeSettings s;
  s.values.HTTPAddrEnv = "QUORVANE_HTTP_ADDR";
  model m = keys(settingsTab(s), {"enter"});
  EXPECT_FALSE(m.set.editing);
  EXPECT_EQ(m.set.msg, "set by the environment variable QUORVANE_HTTP_ADDR; change it there");
  EXPECT_TRUE(m.set.msgErr);
  const Grid g = screenOf(m, 120, 40);
  EXPECT_THAT(g.Line(rowOf(g, "Web port")), HasSubstr("set by QUORVANE_HTTP_ADDR (read-only)"));
  EXPECT_EQ(styleOf(g, "set by QUORVANE_HTTP_ADDR (read-only)"), styles::Warning);
  // The other rows still edit.
  m = keys(std::move(m), {"down", "enter"});
  EXPECT_TRUE(m.set.editing);
}

TEST(SettingsTabTest, PortInUseAfterConfirm) {
  fakeSettings s;
  s.values.HTTPAddr = "127.0.0.1:9443";  // saved, the server still runs on 8443
  s.taken = {8443, 9000};
  model m = edit(settingsTab(s), kPortRow, "8443");
  EXPECT_THAT(s.asked, IsEmpty()) << "the running port is not asked about";
  EXPECT_EQ(m.set.msg, "unsaved changes - press s to save");

  m = edit(std::move(m), kPortRow, "9000");
  EXPECT_THAT(s.asked, ElementsAre(9000));
  EXPECT_EQ(m.set.form[kPortRow], "9000") << "the taken port stays in the form";
  EXPECT_EQ(m.set.msg, "port 9000 is already in use on this machine; the web interface cannot start there");
  EXPECT_TRUE(m.set.msgErr);
  auto [saving, cmd] = key(std::move(m), "s");
  ASSERT_EQ(namesOf(cmd), std::vector<std::string>{"saveSettings"}) << "and can still be saved";
  delivered(std::move(saving), cmd);
  EXPECT_EQ(s.saves.at(0).Port, 9000);
}

TEST(SettingsTabTest, SaveChecksInOrder) {
  const struct {
    std::string_view name;
    std::array<std::string_view, 3> form;
    std::string_view msg;  // a part of it
  } kCases[] = {
      {.name = "port first", .form = {"0", "ftp://x:1", "10.0.0.0/99"}, .msg = "not saved: the port must be"},
      {.name = "then the proxy", .form = {"443", "ftp://x:1", "10.0.0.0/99"}, .msg = "not saved: "},
      {.name = "then the exceptions", .form = {"443", "http://x:1", "ok 10.0.0.0/99"}, .msg = "10.0.0.0/99"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakeSettings s;
    model m = settingsTab(s);
    m.set.form = {std::string(c.form[0]), std::string(c.form[1]), std::string(c.form[2])};
    auto [next, cmd] = key(std::move(m), "s");
    EXPECT_FALSE(cmd);
    EXPECT_TRUE(next.set.msgErr);
    EXPECT_THAT(next.set.msg, ::testing::StartsWith("not saved: "));
    EXPECT_THAT(next.set.msg, HasSubstr(std::string(c.msg)));
  }
  // The proxy is judged before the exceptions: its text, not theirs.
  fakeSettings s;
  model m = settingsTab(s);
  m.set.form = {"443", "ftp://x:1", "10.0.0.0/99"};
  EXPECT_THAT(key(m, "s").first.set.msg, ::testing::Not(HasSubstr("10.0.0.0/99")));
}

TEST(SettingsTabTest, SaveAndRestart) {
  fakeSettings s;
  fakeService svc;
  model m = settingsTab(s);
  m.svc = &svc;
  m.svcStatus = "running";
  EXPECT_FALSE(key(m, "R").second) << "no restart before a save";

  m = edit(std::move(m), kExceptionsRow, "intranet; 10.1.0.0/16 printer");
  m = edit(std::move(m), kProxyRow, " http://bob:pw@proxy.corp:3128 ");
  m.svcMsg = "start ok";
  auto [saving, cmd] = key(std::move(m), "s");
  EXPECT_EQ(saving.set.msg, "saving...");
  ASSERT_EQ(namesOf(cmd), std::vector<std::string>{"saveSettings"});
  m = delivered(std::move(saving), cmd);
  ASSERT_EQ(s.saves.size(), 1u);
  EXPECT_EQ(s.saves[0].Port, 8443);
  EXPECT_EQ(s.saves[0].ProxyURL, "http://bob:pw@proxy.corp:3128");
  EXPECT_THAT(s.saves[0].NoProxy, ElementsAre("intranet", "10.1.0.0/16", "printer"));
  EXPECT_TRUE(m.set.saved);
  EXPECT_FALSE(m.set.dirty);
  EXPECT_EQ(m.set.msg, "Saved - takes effect after a restart");
  EXPECT_EQ(m.svcMsg, "");
  EXPECT_EQ(m.set.form[kExceptionsRow], "intranet, 10.1.0.0/16, printer") << "reloaded";
  Grid g = screenOf(m, 120, 40);
  EXPECT_GE(rowOf(g, "Press R to restart the service now."), 0);
  EXPECT_GE(rowOf(g, "R) restart service"), 0);
  EXPECT_EQ(styleOf(g, "Saved - takes effect"), styles::Success);

  auto [restarting, restart] = key(m, "R");
  EXPECT_EQ(restarting.svcMsg, "restarting the service...");
  ASSERT_EQ(namesOf(restart), std::vector<std::string>{"svcAction restart"});
  m = delivered(std::move(restarting), restart);
  EXPECT_THAT(svc.calls, ElementsAre("restart"));
  EXPECT_EQ(m.svcMsg, "restart ok");
  EXPECT_GE(rowOf(screenOf(m), "restart ok"), 0);

  m.svcStatus = "stopped";
  EXPECT_FALSE(key(m, "R").second) << "only while running";
  g = screenOf(m, 120, 40);
  EXPECT_GE(rowOf(g, "Restart quorvane-server to apply: quit with q and start it again, or restart the service."), 0);
  EXPECT_EQ(rowOf(g, "restart service"), -1);
  m.svc = nullptr;
  m.svcStatus = "running";
  EXPECT_FALSE(key(m, "R").second) << "not without a service manager";
}

TEST(SettingsTabTest, FailedSaveKeepsTheForm) {
  fakeSettings s;
  s.saveFails = Error("write config.yaml: permission denied");
  model m = edit(settingsTab(s), kPortRow, "9443");
  auto [saving, cmd] = key(std::move(m), "s");
  m = delivered(std::move(saving), cmd);
  EXPECT_EQ(m.set.msg, "save failed: write config.yaml: permission denied");
  EXPECT_TRUE(m.set.msgErr);
  EXPECT_EQ(m.set.form[kPortRow], "9443");
  EXPECT_TRUE(m.set.dirty);
  EXPECT_FALSE(m.set.saved);
  EXPECT_EQ(styleOf(screenOf(m), "save failed"), styles::Error);
}

TEST(SettingsTabTest, ProxyTest) {
  fakeSettings s;
  model m = settingsTab(s);
  m.set.form[kProxyRow] = "ftp://x:1";
  auto [refused, none] = key(m, "t");
  EXPECT_FALSE(none);
  EXPECT_FALSE(refused.set.testing);
  EXPECT_THAT(refused.set.msg, ::testing::Not(::testing::StartsWith("not saved")));
  EXPECT_TRUE(refused.set.msgErr);

  m.set.form[kProxyRow] = " http://127.0.0.1:3128 ";
  m.set.form[kExceptionsRow] = "a.corp b.corp";
  m.set.test = ProxyTestResult{.OK = false, .Detail = "old"};
  auto [testing, cmd] = key(std::move(m), "t");
  EXPECT_TRUE(testing.set.testing);
  EXPECT_FALSE(testing.set.test) << "the last result goes when a test starts";
  EXPECT_EQ(testing.set.msg, "testing the connection to check.example...");
  ASSERT_EQ(namesOf(cmd), std::vector<std::string>{"testProxy"});
  EXPECT_FALSE(key(testing, "t").second) << "a second t during a test does nothing";

  m = delivered(std::move(testing), cmd);
  ASSERT_EQ(s.tests.size(), 1u);
  ASSERT_TRUE(s.limit) << "the test is bounded";
  EXPECT_LE(*s.limit, std::chrono::seconds(15));
  EXPECT_GT(*s.limit, std::chrono::seconds(10));
  EXPECT_EQ(s.tests[0].first, "http://127.0.0.1:3128");
  EXPECT_THAT(s.tests[0].second, ElementsAre("a.corp", "b.corp"));
  EXPECT_FALSE(m.set.testing);
  EXPECT_EQ(m.set.msg, "");
  const Grid g = screenOf(m);
  EXPECT_EQ(styleOf(g, "Connection OK: HTTP 200 in 12ms"), styles::Success);

  m = Update(std::move(m), settingsTestMsg{{.OK = false,
                                           .Detail = "connect to 127.0.0.1:3128 refused",
                                           .Problem = "proxy unreachable",
                                           .Hint = "check that the proxy runs"}})
          .first;
  const Grid failed = screenOf(m);
  EXPECT_EQ(styleOf(failed, "Connection failed (proxy unreachable): connect to 127.0.0.1:3128 refused"), styles::Error);
  EXPECT_EQ(styleOf(failed, "check that the proxy runs"), styles::Warning);
}

TEST(SettingsTabTest, PasswordStaysMasked) {
  fakeSettings s;
  model m = keys(settingsTab(s), {"down", "enter"});
  m = typed(std::move(m), "http://bob:s3cr3t@proxy.corp:3128");
  Grid g = screenOf(m);
  EXPECT_EQ(rowOf(g, "s3cr3t"), -1) << "while typing";
  EXPECT_THAT(g.Line(rowOf(g, "Proxy URL")), HasSubstr("http://bob:xxxxx@proxy.corp:3128_"));
  m = key(std::move(m), "enter").first;
  g = screenOf(m);
  EXPECT_EQ(rowOf(g, "s3cr3t"), -1) << "after confirming";
  EXPECT_THAT(g.Line(rowOf(g, "Proxy URL")), HasSubstr("http://bob:xxxxx@proxy.corp:3128"));
  s.values.ActiveProxy = "http://bob:s3cr3t@proxy.corp:3128";
  loadSettings(m);
  EXPECT_EQ(rowOf(screenOf(m), "s3cr3t"), -1) << "in use";
}

TEST(SettingsTabTest, Screens) {
  fakeSettings s;
  s.values.HTTPAddr = "[::1]:9443";
  s.values.RunningAddr = "[::1]:8443";
  model m = settingsTab(s);
  Grid g = screenOf(m, 120, 40);
  const int top = rowOf(g, "Settings ");
  ASSERT_GE(top, 0);
  std::vector<std::string> lines = linesOf(g);
  EXPECT_EQ(lines[static_cast<std::size_t>(rowOf(g, "Web port"))],
            "> Web port       9443  listens on [::1]:9443, now running on port 8443");
  EXPECT_EQ(styleOf(g, "> "), styles::Selected);
  EXPECT_EQ(styleOf(g, "Web port"), styles::Selected);
  EXPECT_EQ(lines[static_cast<std::size_t>(rowOf(g, "Proxy URL"))],
            "  Proxy URL      not set - HTTPS_PROXY or the Windows proxy applies");
  EXPECT_EQ(lines[static_cast<std::size_t>(rowOf(g, "Exceptions"))], "  Exceptions     none");
  EXPECT_EQ(lines[static_cast<std::size_t>(rowOf(g, "Always direct"))],
            "  Always direct  localhost, 127.0.0.1, ::1, .local, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16");
  EXPECT_EQ(lines[static_cast<std::size_t>(rowOf(g, "Proxy in use"))], "  Proxy in use   none - direct connections");
  EXPECT_THAT(g.Line(rowOf(g, "move")), HasSubstr("enter) edit"));
  EXPECT_THAT(g.Line(rowOf(g, "move")), HasSubstr("t) test connection"));

  s.values.ActiveProxy = "http://proxy.corp:3128";
  s.values.ActiveSource = "HTTPS_PROXY";
  loadSettings(m);
  m = keys(std::move(m), {"down", "enter"});
  g = screenOf(m);
  EXPECT_THAT(g.Line(rowOf(g, "Proxy in use")), HasSubstr("http://proxy.corp:3128 (from HTTPS_PROXY)"));
  EXPECT_THAT(g.Line(rowOf(g, "Proxy URL")), HasSubstr("_"));
  EXPECT_EQ(styleOf(g, "_"), styles::Key);
  EXPECT_GE(rowOf(g, "enter) confirm"), 0);
  EXPECT_GE(rowOf(g, "esc) cancel"), 0);
  EXPECT_GE(rowOf(g, "backspace) delete"), 0);

  // The listen switch's address gives the host.
  testing::fakeListen listen;
  listen.addr = "0.0.0.0:9443";
  m = settingsTab(s);
  m.listen = &listen;
  EXPECT_THAT(screenOf(m).Line(rowOf(screenOf(m), "Web port")), HasSubstr("listens on 0.0.0.0:9443"));

  model none = baseModel();
  none.active = tab::Settings;
  g = screenOf(none, 120, 40);
  EXPECT_GE(rowOf(g, "Settings are not available here; set server.http_addr and proxy.url in the config file."), 0);
  EXPECT_EQ(rowOf(g, "Web port"), -1);
  for (auto k : {"enter", "s", "t", "R", "down"}) {
    auto [next, cmd] = key(none, k);
    EXPECT_FALSE(cmd) << k;
    EXPECT_FALSE(next.set.editing) << k;
  }
}

TEST(SettingsTabTest, MessagesWrap) {
  const std::string word = "wordy";
  std::string long_msg;
  for (int i = 0; i < 30; ++i) long_msg += word + " ";
  for (int width : {20, 80, 120}) {
    SCOPED_TRACE(width);
    fakeSettings s;
    s.saveFails = Error(long_msg);
    model m = settingsTab(s);
    m.width = width;
    m.height = 40;
    auto [saving, cmd] = key(std::move(m), "s");
    m = delivered(std::move(saving), cmd);
    const int room = std::max(40, width - 6);
    const auto lines = View(m).Lines();
    int shown = 0;
    for (const auto& line : lines) {
      const auto plain = line.Plain();
      if (plain.find(word) == std::string::npos) continue;
      ++shown;
      EXPECT_LE(DisplayWidth(plain), room) << plain;
      EXPECT_TRUE(plain.starts_with("  ")) << plain;
    }
    EXPECT_GT(shown, 1);
  }
}

TEST(SettingsTabTest, BadInput) {
  fakeSettings s;
  model m = keys(settingsTab(s), {"down", "enter"});
  m.set.input.clear();
  // Pastes beyond the buffer's size are cut, at a character boundary.
  m = Update(std::move(m), PasteMsg{std::string(10 * 1024, 'a')}).first;
  EXPECT_EQ(m.set.input.size(), 10u * 1024);
  for (int i = 0; i < 20; ++i) m = Update(std::move(m), PasteMsg{std::string(64 * 1024, 'b')}).first;
  EXPECT_EQ(m.set.input.size(), Decoder::kMaxPaste);
  m = key(std::move(m), "enter").first;
  EXPECT_TRUE(m.set.editing) << "refused by Validate";
  EXPECT_TRUE(m.set.msgErr);

  // Control characters and invalid UTF-8 are shown replaced and refused.
  m.set.input.clear();
  m = Update(std::move(m), PasteMsg{"http://p\x1b[2J\n\xff:1"}).first;
  const Grid g = screenOf(m);
  const std::string line = g.Line(rowOf(g, "Proxy URL"));
  EXPECT_THAT(line, HasSubstr("http://p\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd:1_"));
  m = key(std::move(m), "enter").first;
  EXPECT_TRUE(m.set.editing);

  // A 4 KB password stays hidden and the address is accepted.
  m.set.input = "http://bob:" + std::string(4096, 'p') + "@proxy.corp:3128";
  m = key(std::move(m), "enter").first;
  EXPECT_FALSE(m.set.editing) << m.set.msg;
  EXPECT_EQ(rowOf(screenOf(m), "pppp"), -1);

  // 10,000 exceptions.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "h" + std::to_string(i) + ".corp,";
  m = keys(std::move(m), {"down", "enter"});
  m.set.input = many;
  m = key(std::move(m), "enter").first;
  EXPECT_FALSE(m.set.editing) << m.set.msg;
  auto [saving, cmd] = key(std::move(m), "s");
  delivered(std::move(saving), cmd);
  ASSERT_EQ(s.saves.size(), 1u);
  EXPECT_EQ(s.saves[0].NoProxy.size(), 10000u);
}

}  // namespace
}  // namespace quorvane::tui
