#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/layout.h"
#include "web/views/settings.h"
#include "web/views/testing_internal.h"
#include "web/views/update.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::At;
using testing::Lang;
using testing::Render;

constexpr std::string_view kRunning = "v1.0.14.190+b1a2c3d";
constexpr std::string_view kOffered = "v1.0.15.195+c74531c";

// A checked, enabled manager in mode "notify" with a window and nothing offered.
UpdateStatus Base() {
  return UpdateStatus{.Mode = "notify",
                      .Enabled = true,
                      .Window = "02:00-05:30",
                      .Current = std::string(kRunning),
                      .Latest = std::string(kRunning),
                      .Checked = At("2026-03-01T12:30:00Z")};
}

UpdateStatus Offer(std::string mode, std::string blocked, std::string window = "02:00-05:30") {
  UpdateStatus s = Base();
  s.Mode = std::move(mode);
  s.Blocked = std::move(blocked);
  s.Window = std::move(window);
  s.Latest = std::string(kOffered);
  s.Available = true;
  return s;
}

NextMajorNotice TextNotice() {
  return NextMajorNotice{.Version = "2.0.0", .Major = 2, .Current = 1, .Notes = "New storage layout",
                         .InfoURL = "https://example.com/v2"};
}

std::vector<std::string> Texts(const pugi::xml_node& root, const char* xpath) {
  std::vector<std::string> out;
  for (const auto& n : root.select_nodes(xpath)) out.emplace_back(n.node().text().get());
  return out;
}

std::string NoteText(const pugi::xml_node& note) {
  pugi::xpath_query q("string(div)");
  return q.evaluate_string(note);
}

// Every note of the panel as "tone: text", in document order.
std::vector<std::string> NoteList(const pugi::xml_node& root) {
  std::vector<std::string> out;
  for (const auto& n : root.select_nodes("/div[starts-with(@class,'upd-note ')]")) {
    std::string cls = n.node().attribute("class").value();
    out.push_back(cls.substr(cls.rfind('-') + 1) + ": " + NoteText(n.node()));
  }
  return out;
}

const std::string kInstalledText =
    "Version v1.0.15-c74531c is installed. Restart the server to run it; if it fails to start, "
    "\"quorvane-server rollback\" restores the previous version.";
const std::string kMajorText =
    "Quorvane 2.0.0 has been released. Moving from 1.x to 2.x is an upgrade of its own; the 1.x line keeps "
    "receiving updates.New storage layoutDetails and upgrade";

TEST(UpdatePanelTest, WhatEachStateShows) {
  const std::vector<std::string> all_facts = {"Installed version", "Mode", "Maintenance window", "Last checked"};
  struct Case {
    std::string name;
    UpdateStatus status;
    std::vector<std::string> facts;
    bool check = false;
    bool install = false;
    std::vector<std::string> notes;
    std::size_t release_notes = 0;
    std::string mode = "Notify only";
    std::string checked = "2026-03-01 13:30";
  };
  auto with = [](UpdateStatus s, auto change) {
    change(s);
    return s;
  };
  const std::string available = "info: Version v1.0.15-c74531c is available.";
  const Case cases[] = {
      {.name = "container, whatever else is set",
       .status = with(Offer("auto", ""),
                      [](UpdateStatus& s) {
                        s.Container = true;
                        s.Error = "feed down";
                        s.NextMajor = TextNotice();
                        s.Restarting = true;
                        s.Installed = std::string(kOffered);
                      }),
       .facts = {"Installed version"},
       .notes = {"info: Runs in a container. Update it by pulling the new image: "
                 "docker compose pull && docker compose up -d"}},
      {.name = "off: no error, no next major",
       .status = with(Offer("off", ""),
                      [](UpdateStatus& s) {
                        s.Enabled = false;
                        s.Error = "feed down";
                        s.NextMajor = TextNotice();
                      }),
       .facts = {"Installed version", "Mode"},
       .notes = {"info: Automatic updates are off."},
       .mode = "Off"},
      {.name = "offered in notify mode",
       .status = Offer("notify", ""),
       .facts = all_facts,
       .check = true,
       .install = true,
       .notes = {available}},
      {.name = "offered, auto with window",
       .status = Offer("auto", ""),
       .facts = all_facts,
       .check = true,
       .install = true,
       .notes = {available + " It will be installed automatically in the maintenance window 02:00-05:30."},
       .mode = "Install automatically"},
      {.name = "offered, auto without window",
       .status = Offer("auto", "", ""),
       .facts = {"Installed version", "Mode", "Last checked"},
       .check = true,
       .install = true,
       .notes = {available + " It will be installed automatically shortly."},
       .mode = "Install automatically"},
      {.name = "offered, auto, not writable",
       .status = Offer("auto", "not_writable"),
       .facts = all_facts,
       .check = true,
       .notes = {available,
                 "warn: The program folder is not writable for the server (installed by a package manager?). "
                 "Update it through the package manager."},
       .mode = "Install automatically"},
      {.name = "offered, auto, development build",
       .status = Offer("auto", "dev_build"),
       .facts = all_facts,
       .check = true,
       .install = true,
       .notes = {available},
       .mode = "Install automatically"},
      {.name = "offered, auto, no service",
       .status = Offer("auto", "no_service"),
       .facts = all_facts,
       .check = true,
       .install = true,
       .notes = {available,
                 "warn: The server does not run as a service, so nothing would restart it: install it here and "
                 "restart the server."},
       .mode = "Install automatically"},
      {.name = "offered, notify, not writable",
       .status = Offer("notify", "not_writable"),
       .facts = all_facts,
       .check = true,
       .notes = {available,
                 "warn: The program folder is not writable for the server (installed by a package manager?). "
                 "Update it through the package manager."}},
      {.name = "offered with notes, a next major and an error",
       .status = with(Offer("notify", "rolled_back"),
                      [](UpdateStatus& s) {
                        s.Notes = "Fixes:\n- one\n- two";
                        s.NextMajor = TextNotice();
                        s.Error = "download failed";
                      }),
       .facts = all_facts,
       .check = true,
       .install = true,
       .notes = {available,
                 "warn: This version did not start and was rolled back; it is not installed automatically again.",
                 "warn: " + kMajorText, "crit: Error: download failed"},
       .release_notes = 1},
      {.name = "installed, restart by hand",
       .status = with(Offer("notify", ""), [](UpdateStatus& s) { s.Installed = std::string(kOffered); }),
       .facts = all_facts,
       .notes = {"ok: " + kInstalledText}},
      {.name = "installed and restarting",
       .status = with(Offer("notify", ""),
                      [](UpdateStatus& s) {
                        s.Installed = std::string(kOffered);
                        s.Restarting = true;
                        s.NextMajor = TextNotice();
                      }),
       .facts = all_facts,
       .notes = {"info: Version v1.0.15-c74531c is installed; the service is restarting ...", "warn: " + kMajorText}},
      {.name = "done, up to date",
       .status = with(Base(),
                      [](UpdateStatus& s) {
                        s.Current = std::string(kOffered);
                        s.Done = true;
                      }),
       .facts = all_facts,
       .check = true,
       .notes = {"ok: Updated to version v1.0.15-c74531c.", "ok: Latest version installed."}},
      {.name = "never checked", .status = with(Base(), [](UpdateStatus& s) { s.Checked = {}; }), .facts = all_facts,
       .check = true, .checked = "not yet"},
      {.name = "never checked, window empty",
       .status = with(Base(),
                      [](UpdateStatus& s) {
                        s.Checked = {};
                        s.Window = "";
                      }),
       .facts = {"Installed version", "Mode", "Last checked"},
       .check = true,
       .checked = "not yet"},
      {.name = "check failed",
       .status = with(Base(), [](UpdateStatus& s) { s.Error = "feed unreachable"; }),
       .facts = all_facts,
       .check = true,
       .notes = {"crit: Error: feed unreachable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), UpdatePanel(Lang("en"), c.status)), doc));
    EXPECT_EQ(Texts(doc, "/dl[@class='kv']/dt"), c.facts);
    EXPECT_EQ(NoteList(doc), c.notes);
    const XPathCheck checks[] = {
        {.name = "head first", .xpath = "/*[1][self::div][@class='ul-head']/h3[@class='ul-title']", .text = "Software update"},
        {.name = "title icon without class", .xpath = "//h3/*[local-name()='svg']", .attribute = "class", .value = ""},
        {.name = "facts second", .xpath = "/*[2][self::dl]", .count = 1},
        {.name = "version in display form", .xpath = "//dd[1]/span[@class='mono']",
         .text = c.status.Done ? "v1.0.15-c74531c" : "v1.0.14-b1a2c3d"},
        {.name = "check button", .xpath = "//div[@class='ul-actions']/button[1][@class='btn btn-ghost']"
                                          "[@hx-post='/settings/update/check']",
         .count = c.check ? 1u : 0u},
        {.name = "install button", .xpath = "//div[@class='ul-actions']/button[2][@class='btn btn-primary']"
                                            "[@hx-post='/settings/update/apply']",
         .count = c.install ? 1u : 0u},
        {.name = "no actions box without actions", .xpath = "//div[@class='ul-actions']", .count = c.check ? 1u : 0u},
        {.name = "release notes box", .xpath = "/div[@class='upd-notes']", .count = c.release_notes},
    };
    ExpectXPath(doc, checks);
    if (c.facts.size() > 1) {
      EXPECT_EQ(XPathString(doc, "//dt[.='Mode']/following-sibling::dd[1]"), c.mode);
    }
    if (c.facts.size() > 2) {
      EXPECT_EQ(XPathString(doc, "//dt[.='Last checked']/following-sibling::dd[1]"), c.checked);
    }
    if (c.facts.size() == 4) {
      EXPECT_EQ(XPathString(doc, "//dt[.='Maintenance window']/following-sibling::dd[1]"), "02:00-05:30");
    }
  }
}

TEST(UpdatePanelTest, ButtonsNotesAndPollCarryTheirAttributes) {
  UpdateStatus offered = Offer("notify", "");
  offered.Notes = "Fixes:\n- one\n- two";
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), UpdatePanel(Lang("en"), offered)), doc));
  const XPathCheck offered_checks[] = {
      {.name = "check type", .xpath = "//button[1]", .attribute = "type", .value = "button"},
      {.name = "check target", .xpath = "//button[1]", .attribute = "hx-target", .value = "#update-panel"},
      {.name = "check token", .xpath = "//button[1]", .attribute = "hx-include", .value = "[name=csrf_token]"},
      {.name = "check no swap", .xpath = "//button[1]", .attribute = "hx-swap", .value = std::nullopt},
      {.name = "check no confirm", .xpath = "//button[1]", .attribute = "hx-confirm", .value = std::nullopt},
      {.name = "check text", .xpath = "//button[1]", .text = "Check now"},
      {.name = "check icon", .xpath = "//button[1]/*[local-name()='svg']", .attribute = "class", .value = "h-4 w-4"},
      {.name = "install type", .xpath = "//button[2]", .attribute = "type", .value = "button"},
      {.name = "install target", .xpath = "//button[2]", .attribute = "hx-target", .value = "#update-panel"},
      {.name = "install token", .xpath = "//button[2]", .attribute = "hx-include", .value = "[name=csrf_token]"},
      {.name = "install confirm", .xpath = "//button[2]", .attribute = "hx-confirm",
       .value = "Download, verify and install the update now? The service restarts afterwards."},
      {.name = "install text", .xpath = "//button[2]", .text = "Install now"},
      {.name = "install icon", .xpath = "//button[2]/*[local-name()='svg']", .attribute = "class", .value = "h-4 w-4"},
      {.name = "notes keep their lines", .xpath = "/div[@class='upd-notes']", .text = "Fixes:\n- one\n- two"},
      {.name = "notes after the note", .xpath = "/div[@class='upd-notes']/preceding-sibling::div[1]", .attribute = "class",
       .value = "upd-note upd-note-info"},
  };
  ExpectXPath(doc, offered_checks);

  UpdateStatus restarting = Offer("notify", "");
  restarting.Installed = std::string(kOffered);
  restarting.Restarting = true;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), UpdatePanel(Lang("en"), restarting)), doc));
  const XPathCheck restart_checks[] = {
      {.name = "polls the status with the version unchanged",
       .xpath = "/div[@class='upd-note upd-note-info']", .attribute = "hx-get",
       .value = "/settings/update/status?expect=v1.0.15.195%2Bc74531c"},
      {.name = "every 3 s", .xpath = "/div[@hx-get]", .attribute = "hx-trigger", .value = "every 3s"},
      {.name = "into the panel", .xpath = "/div[@hx-get]", .attribute = "hx-target", .value = "#update-panel"},
      {.name = "no swap", .xpath = "/div[@hx-get]", .attribute = "hx-swap", .value = std::nullopt},
      {.name = "spinner", .xpath = "/div[@hx-get]/*[1][local-name()='svg']", .attribute = "class",
       .value = "h-4 w-4 animate-spin"},
      {.name = "one poll", .xpath = "//*[@hx-get]", .count = 1},
  };
  ExpectXPath(doc, restart_checks);

  UpdateStatus latest = Base();
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), UpdatePanel(Lang("en"), latest)), doc));
  EXPECT_EQ(XPathString(doc, "/div[@class='upd-note upd-note-ok']/*[1][local-name()='svg']/@class"), "h-4 w-4");

  UpdateStatus container = Base();
  container.Container = true;
  std::string out = Render(Lang("en"), UpdatePanel(Lang("en"), container));
  EXPECT_NE(out.find("<code class=\"mt-1 block text-xs\">docker compose pull &amp;&amp; docker compose up -d</code>"),
            std::string::npos)
      << out;
}

TEST(UpdatePanelTest, GermanTexts) {
  UpdateStatus offered = Offer("auto", "no_service");
  offered.Error = "Feed nicht erreichbar";
  offered.NextMajor = TextNotice();
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("de"), UpdatePanel(Lang("de"), offered)), doc));
  EXPECT_EQ(Texts(doc, "/dl/dt"),
            (std::vector<std::string>{"Installierte Version", "Modus", "Wartungsfenster", "Zuletzt geprüft"}));
  EXPECT_EQ(Texts(doc, "/dl/dd"),
            (std::vector<std::string>{"", "Automatisch installieren", "02:00-05:30", "01.03.2026, 13:30"}));
  EXPECT_EQ(NoteList(doc),
            (std::vector<std::string>{
                "info: Version v1.0.15-c74531c ist verfügbar.",
                "warn: Der Server läuft nicht als Dienst, also würde ihn nichts neu starten: Installieren Sie ihn "
                "hier und starten Sie den Server neu.",
                "warn: Quorvane 2.0.0 ist erschienen. Der Wechsel von 1.x auf 2.x ist ein eigenes Upgrade; die Linie "
                "1.x erhält weiterhin Updates.New storage layoutDetails und Upgrade",
                "crit: Fehler: Feed nicht erreichbar"}));
  EXPECT_EQ(Texts(doc, "//button"), (std::vector<std::string>{"Jetzt prüfen", "Jetzt installieren"}));
  EXPECT_EQ(XPathString(doc, "//button[2]/@hx-confirm"),
            "Das Update jetzt herunterladen, prüfen und installieren? Der Dienst startet danach neu.");

  UpdateStatus states[] = {Offer("auto", "", ""), Base(), Base(), Base()};
  states[1].Installed = std::string(kOffered);
  states[1].Restarting = true;
  states[2].Current = std::string(kOffered);
  states[2].Done = true;
  states[3].Checked = {};
  const std::vector<std::string> want[] = {
      {"info: Version v1.0.15-c74531c ist verfügbar. Es wird in Kürze automatisch installiert."},
      {"info: Version v1.0.15-c74531c ist installiert; der Dienst startet neu …"},
      {"ok: Auf Version v1.0.15-c74531c aktualisiert.", "ok: Neueste Version installiert."},
      {},
  };
  for (std::size_t i = 0; i < std::size(states); i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ParsePageForTest(Render(Lang("de"), UpdatePanel(Lang("de"), states[i])), doc));
    EXPECT_EQ(NoteList(doc), want[i]);
  }
  EXPECT_EQ(XPathString(doc, "//dt[.='Zuletzt geprüft']/following-sibling::dd[1]"), "noch nicht");
}

TEST(UpdateCardTest, TokenOutsideTheSwapTarget) {
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    User user{.Username = "ann", .Role = "admin", .CSRF = "tok-\"1\"<"};
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang(lang), UpdateCard(Lang(lang), user, Offer("notify", ""))), doc));
    const XPathCheck checks[] = {
        {.name = "one root", .xpath = "/*", .count = 1},
        {.name = "section", .xpath = "/section[@id='update']", .attribute = "class", .value = "ul-card"},
        {.name = "token first", .xpath = "/section/*[1][self::input][@type='hidden'][@name='csrf_token']",
         .attribute = "value", .value = "tok-\"1\"<"},
        {.name = "one token", .xpath = "//input[@name='csrf_token']", .count = 1},
        {.name = "target second and last", .xpath = "/section/*[2][self::div][@id='update-panel'][not(following-sibling::*)]",
         .attribute = "class", .value = "ul-body"},
        {.name = "panel inside", .xpath = "//div[@id='update-panel']/div[1][@class='ul-head']", .count = 1},
        {.name = "buttons inside the target", .xpath = "//div[@id='update-panel']//button", .count = 2},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(UpdateCardTest, StopsAtTheFirstFailure) {
  UpdateStatus status = Offer("auto", "no_service");
  status.NextMajor = TextNotice();
  status.Error = "feed down";
  User user{.Username = "ann", .Role = "admin", .CSRF = "tok"};
  {
    auto [ctx, cancel] = base::WithCancel(Lang("en"));
    cancel();
    std::string out;
    html::StringSink sink(out);
    html::Writer w(sink, ctx);
    UpdateCard(ctx, user, status)(w);
    auto done = w.Finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().Is(base::ErrCanceled));
    EXPECT_EQ(out, "");
  }
  // A sink that fails partway: its error comes back, not a later one.
  testing::FailingSink sink(600);
  html::Writer w(sink, Lang("en"));
  UpdateCard(Lang("en"), user, status)(w);
  auto done = w.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().Message().find("sink closed"), std::string::npos) << done.error().Message();
}

TEST(NextMajorNoteTest, ThreeParagraphs) {
  struct Case {
    std::string name;
    NextMajorNotice notice;
    std::size_t paragraphs;
    std::vector<std::string> links;
    std::vector<std::string> hrefs;
    bool blank = false;  // a blank between the two links
  };
  const Case cases[] = {
      {.name = "text notes",
       .notice = TextNotice(),
       .paragraphs = 3,
       .links = {"Details and upgrade"},
       .hrefs = {"https://example.com/v2"},
},
      {.name = "notes as an address",
       .notice = {.Version = "3.1.0", .Major = 3, .Current = 2, .NotesURL = "https://example.com/notes",
                  .InfoURL = "https://example.com/v3"},
       .paragraphs = 2,
       .links = {"What's new", "Details and upgrade"},
       .hrefs = {"https://example.com/notes", "https://example.com/v3"},
       .blank = true},
      {.name = "unsafe addresses",
       .notice = {.Version = "3.1.0", .Major = 3, .Current = 2, .NotesURL = "javascript:alert(1)",
                  .InfoURL = " data:text/html,<b>x</b>"},
       .paragraphs = 2,
       .links = {"What's new", "Details and upgrade"},
       .hrefs = {"#", "#"},
       .blank = true},
      {.name = "quotes in an address",
       .notice = {.Version = "3.1.0", .Major = 3, .Current = 2, .InfoURL = "https://example.com/\"x'<y>"},
       .paragraphs = 2,
       .links = {"Details and upgrade"},
       .hrefs = {"https://example.com/\"x'<y>"},
},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Render(Lang("en"), NextMajorNote(Lang("en"), c.notice));
    // The parser drops a text node that is only a blank: look for it in the markup.
    EXPECT_EQ(out.find("</a> <a ") != std::string::npos, c.blank);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    EXPECT_EQ(XPathCount(doc, "/p"), c.paragraphs);
    EXPECT_EQ(XPathCount(doc, "/*[not(self::p)]"), 0u);
    EXPECT_EQ(Texts(doc, "/p[last()]/a"), c.links);
    std::vector<std::string> hrefs;
    for (const auto& a : doc.select_nodes("/p[last()]/a")) hrefs.emplace_back(a.node().attribute("href").value());
    EXPECT_EQ(hrefs, c.hrefs);
    const XPathCheck checks[] = {
        {.name = "link row", .xpath = "/p[last()]", .attribute = "class", .value = "mt-1 flex flex-wrap gap-3 text-xs"},
        {.name = "new window", .xpath = "//a[not(@target='_blank')]", .count = 0},
        {.name = "no referrer", .xpath = "//a[not(@rel='noopener noreferrer')]", .count = 0},
        {.name = "underlined", .xpath = "//a[not(@class='underline')]", .count = 0},
        {.name = "notes paragraph", .xpath = "/p[2][@class='mt-1 text-xs']", .count = c.paragraphs == 3 ? 1u : 0u},
    };
    ExpectXPath(doc, checks);
  }
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("de"), NextMajorNote(Lang("de"), TextNotice())), doc));
  EXPECT_EQ(XPathString(doc, "/p[1]"),
            "Quorvane 2.0.0 ist erschienen. Der Wechsel von 1.x auf 2.x ist ein eigenes Upgrade; die Linie 1.x erhält "
            "weiterhin Updates.");
}

TEST(NextMajorNoteTest, BannerAndPanelWriteTheSameNote) {
  NextMajorNotice notice = TextNotice();
  notice.NotesURL = "https://example.com/notes";
  User user{.Username = "ann", .Role = "admin", .CSRF = "tok", .NextMajor = notice};
  UpdateStatus status = Base();
  status.NextMajor = notice;
  std::string page = Render(Lang("en"), Layout(Lang("en"), NavSection::None, "Settings", user, UpdateCard(Lang("en"), user, status)));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  auto markup = [](const pugi::xml_node& n) {
    std::string out;
    for (const auto& child : n.children()) {
      struct Out : pugi::xml_writer {
        std::string* s;
        void write(const void* data, std::size_t size) override { s->append(static_cast<const char*>(data), size); }
      } w;
      w.s = &out;
      child.print(w, "", pugi::format_raw);
    }
    return out;
  };
  pugi::xml_node banner = doc.select_node("//main/div[1]/div[@class='min-w-0']").node();
  pugi::xml_node panel = doc.select_node("//div[@id='update-panel']/div[@class='upd-note upd-note-warn']/div").node();
  ASSERT_TRUE(banner && panel);
  EXPECT_EQ(markup(banner), markup(panel));
  EXPECT_NE(markup(panel).find("What's new"), std::string::npos);
}

// Undoes the query escaping of one value.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

TEST(UpdatePanelTest, HostileValuesStayText) {
  const std::string markup = "<b onclick=\"x()\">'a'</b>&amp;";
  std::string expect(10 * 1024, 'v');
  expect += std::string("<\"'") + '\0' + "\xff\xfe+ &=#" + testing::kBadUTF8;
  std::string notes;
  while (notes.size() < 1024 * 1024) notes += markup + "\n";

  UpdateStatus restarting = Base();
  restarting.Current = markup;
  restarting.Installed = expect;
  restarting.Restarting = true;
  restarting.Window = markup;
  restarting.Error = markup;
  restarting.NextMajor = NextMajorNotice{.Version = markup, .Major = 9, .Current = 1, .Notes = notes,
                                         .NotesURL = "javascript:alert(1)", .InfoURL = "data:text/html,\"x\""};
  UpdateStatus offered = Offer("auto", markup, markup);
  offered.Latest = markup;
  offered.Notes = notes;
  offered.Mode = markup;

  User user{.Username = "ann", .Role = "admin", .CSRF = markup};
  for (const UpdateStatus& s : {restarting, offered}) {
    std::string out = Render(Lang("en"), UpdateCard(Lang("en"), user, s));
    std::size_t input = 2 * notes.size() + expect.size();
    EXPECT_LT(out.size(), 8 * input) << "the page grows with its input only";
    EXPECT_EQ(out.find("<b onclick"), std::string::npos);
    EXPECT_EQ(out.find('\0'), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    EXPECT_EQ(XPathCount(doc, "//b"), 0u);
    EXPECT_EQ(XPathCount(doc, "//*[@onclick]"), 0u);
    EXPECT_EQ(XPathString(doc, "//input[@name='csrf_token']/@value"), markup);
    EXPECT_EQ(XPathCount(doc, "//a[starts-with(@href,'javascript:') or starts-with(@href,'data:')]"), 0u);
  }

  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), UpdatePanel(Lang("en"), restarting)), doc));
  std::string poll = XPathString(doc, "//div[@hx-get]/@hx-get");
  constexpr std::string_view kPrefix = "/settings/update/status?expect=";
  ASSERT_EQ(poll.rfind(kPrefix, 0), 0u) << poll.substr(0, 80);
  EXPECT_EQ(Unescape(poll.substr(kPrefix.size())), expect) << "every byte reaches the route";
  EXPECT_EQ(XPathString(doc, "//dt[.='Maintenance window']/following-sibling::dd[1]"), markup);
  EXPECT_EQ(XPathString(doc, "//div[@class='upd-note upd-note-crit']"), "Error: " + markup);
  EXPECT_EQ(XPathString(doc, "//p[@class='mt-1 text-xs']"), notes);
  EXPECT_EQ(XPathString(doc, "//dd/span[@class='mono']"), markup);
}

}  // namespace
}  // namespace quorvane::web::views
