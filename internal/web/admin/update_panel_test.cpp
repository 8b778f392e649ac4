// The update panel's routes and the next-major banner against a server over a
// real database, with an update source whose status, check and install the
// test scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "base/mutex.h"
#include "html/testing.h"
#include "selfupdate/updates.h"
#include "store/settings_repo.h"
#include "web/admin/session_request_testing.h"
#include "web/records_testing.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;

constexpr std::string_view kRunning = "v1.2.3.45+abcdef1";

// What the manager would report, with a check and an install that change it
// as the test says.
class scriptedUpdates final : public selfupdate::Updates {
 public:
  selfupdate::Status Status() const override {
    base::MutexLock l(mu_);
    return status_;
  }
  selfupdate::Outcome Check(const base::Context&) override {
    base::MutexLock l(mu_);
    ++checks;
    status_.Checked = base::Time(std::chrono::seconds(1767225600));
    if (checkFinds) {
      status_.Latest = *checkFinds;
      status_.Available = true;
    }
    return {status_, std::nullopt};
  }
  selfupdate::Outcome Install(const base::Context&) override {
    base::MutexLock l(mu_);
    ++installs;
    if (!status_.Installed.empty() || !status_.Available) return {status_, std::nullopt};
    if (installFails) {
      status_.Error = "install " + status_.Latest + ": disk full";
      return {status_, Error("disk full")};
    }
    status_.Installed = status_.Latest;
    status_.Restarting = true;
    return {status_, std::nullopt};
  }
  Result<selfupdate::SignedManifest> Signed(const base::Context&) override { return Error("no feed"); }
  Result<selfupdate::SignedManifest> VerifySigned(std::string_view, std::string_view) override {
    return Error("no feed");
  }
  Result<std::string> FetchFrom(const base::Context&, std::string_view, std::string_view, std::string_view,
                                const selfupdate::Manifest&) override {
    return Error("no feed");
  }
  Result<selfupdate::FetchedProgram> FetchProgram(const base::Context&, std::string_view, std::string_view,
                                                  std::string_view) override {
    return Error("no feed");
  }

  void Set(selfupdate::Status s) {
    base::MutexLock l(mu_);
    status_ = std::move(s);
  }

  std::optional<std::string> checkFinds;
  bool installFails = false;
  int checks = 0;
  int installs = 0;

 private:
  mutable base::Mutex mu_;
  selfupdate::Status status_;
};

selfupdate::Status enabledStatus() {
  selfupdate::Status s;
  s.Mode = "notify";
  s.Enabled = true;
  s.Current = std::string(kRunning);
  s.Major = 1;
  return s;
}

selfupdate::Status announcing(std::string version, std::string notes) {
  selfupdate::Status s = enabledStatus();
  s.NextMajor = selfupdate::NextMajor{
      .Version = std::move(version), .Notes = std::move(notes), .InfoURL = "https://portal.example.test/upgrade"};
  return s;
}

struct answer {
  int Status = 0;
  std::string Location;
  std::string ContentType;
  std::string Body;
};

class UpdatePanelTest : public ::testing::Test {
 protected:
  UpdatePanelTest() { updates_.Set(enabledStatus()); }

  answer serve(const TestSession& session, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> fields = {}, std::string lang = "en",
               std::string referer = "") {
    auto got = testing::ServeAs(t_.Handler(), t_.CookieName(), session,
                                {.Method = std::move(method), .Target = std::move(target), .Fields = std::move(fields),
                                 .Lang = std::move(lang), .Referer = std::move(referer)});
    return {.Status = got.Status,
            .Location = std::string(got.Header.Get("Location")),
            .ContentType = std::string(got.Header.Get("Content-Type")),
            .Body = got.Body};
  }

  std::optional<std::string> storedMajor() {
    return t_.server().DepsForTest().settings->Get(t_.ctx(), store::kSettingUpdateDismissedMajor).value();
  }
  void storeMajor(std::string_view v) {
    ASSERT_TRUE(t_.server().DepsForTest().settings->Set(t_.ctx(), store::kSettingUpdateDismissedMajor, v));
  }
  // The dismiss forms of a page's header.
  std::size_t bannerForms(const TestSession& session) {
    auto page = serve(session, "GET", "/settings?s=account");
    EXPECT_EQ(page.Status, 200);
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(page.Body, doc));
    return html::XPathCount(doc, "//form[@action='/settings/update/dismiss']");
  }

  scriptedUpdates updates_;
  RecordsServer t_{RecordsServerOptions{.Adjust = [this](ServerOptions& o) {
    o.updates = &updates_;
    o.version = std::string(kRunning);
  }}};
  TestSession admin_ = t_.Session("ann", "admin");
};

TEST_F(UpdatePanelTest, NoticeTakesNotesAsLinkOnlyForHTTPSOfEightCharacters) {
  const struct {
    std::string_view name;
    std::string version, notes;
    std::string_view shown;  // the notice's first line
    std::optional<std::string_view> notesURL;
    std::optional<std::string_view> notesText;
  } kCases[] = {
      {.name = "https link",
       .version = "v3.0.0.7",
       .notes = "https://example.test/n",
       .shown = "Quorvane 3.0.0.7 has been released. Moving from 1.x to 3.x",
       .notesURL = "https://example.test/n"},
      {.name = "the bare prefix is eight characters",
       .version = "3.1.0",
       .notes = "https://",
       .shown = "Quorvane 3.1.0 has been released.",
       .notesURL = "https://"},
      {.name = "plain http",
       .version = "v4.0.0",
       .notes = "http://example.test/notes",
       .shown = "Quorvane 4.0.0 has been released. Moving from 1.x to 4.x",
       .notesText = "http://example.test/notes"},
      {.name = "prefix in capitals",
       .version = "v3.0.0",
       .notes = "HTTPS://example.test/n",
       .shown = "Quorvane 3.0.0",
       .notesText = "HTTPS://example.test/n"},
      {.name = "shorter than the prefix", .version = "v3.0.0", .notes = "https:/", .shown = "Quorvane 3.0.0",
       .notesText = "https:/"},
      {.name = "plain words", .version = "v3.0.0", .notes = "Faster renewals.", .shown = "Quorvane 3.0.0",
       .notesText = "Faster renewals."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    updates_.Set(announcing(c.version, c.notes));
    auto got = serve(admin_, "GET", "/settings/update/status");
    ASSERT_EQ(got.Status, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    EXPECT_TRUE(html::XPathString(doc, "//div[contains(@class,'upd-note-warn')]//p[1]").starts_with(c.shown))
        << got.Body;
    auto link = html::XPathAttribute(doc, "//a[.=\"What's new\"]", "href");
    EXPECT_EQ(link, c.notesURL ? std::optional<std::string>(*c.notesURL) : std::nullopt);
    EXPECT_EQ(html::XPathCount(doc, "//p[@class='mt-1 text-xs' and .=$n]", {{"n", c.notesText.value_or("")}}),
              c.notesText ? 1u : 0u);
    EXPECT_EQ(html::XPathAttribute(doc, "//a[.='Details and upgrade']", "href"), "https://portal.example.test/upgrade");
  }
}

TEST_F(UpdatePanelTest, PanelShowsTheManagersStatusInTheRequestsLanguage) {
  selfupdate::Status s = enabledStatus();
  s.Current = "v1.0.0.1";  // the manager's copy; the panel shows the build's own
  s.Window = "02:00-04:00";
  s.Latest = "v1.3.0.2";
  s.Available = true;
  s.Notes = "Fixes.";
  s.Error = "fetch feed: refused";
  s.Checked = base::Time(std::chrono::seconds(1767225600));
  updates_.Set(s);
  const struct {
    std::string_view name, lang, error, available;
  } kCases[] = {
      {"english", "en", "Error: fetch feed: refused", "Version v1.3.0-2 is available."},
      {"german", "de", "Fehler: fetch feed: refused", "v1.3.0-2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = serve(admin_, "GET", "/settings/update/status", {}, std::string(c.lang));
    ASSERT_EQ(got.Status, 200);
    EXPECT_EQ(got.ContentType, "text/html; charset=utf-8");
    EXPECT_EQ(got.Body.find("<html"), std::string::npos) << "only the panel's content";
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    const html::XPathCheck checks[] = {
        {.name = "running version", .xpath = "//dd/span[@class='mono']", .text = "v1.2.3-abcdef1"},
        {.name = "window", .xpath = "//dd[.='02:00-04:00']", .count = 1},
        {.name = "notes", .xpath = "//div[@class='upd-notes']", .text = "Fixes."},
        {.name = "error line", .xpath = "//div[contains(@class,'upd-note-crit')]", .text = c.error},
        {.name = "install button", .xpath = "//button[@hx-post='/settings/update/apply']", .count = 1},
    };
    html::ExpectXPath(doc, checks);
    EXPECT_NE(got.Body.find(c.available), std::string::npos);
  }
  // The settings dialog's update section shows the same status.
  auto page = serve(admin_, "GET", "/settings?s=update");
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("Error: fetch feed: refused"), std::string::npos);
}

TEST_F(UpdatePanelTest, StatusIsDoneOnlyWhenExpectIsTheRunningVersion) {
  selfupdate::Status s = enabledStatus();
  updates_.Set(s);
  const struct {
    std::string_view name;
    std::string target;
    bool done;
  } kCases[] = {
      {"running version", "/settings/update/status?expect=v1.2.3.45%2Babcdef1", true},
      {"plus as a blank", "/settings/update/status?expect=v1.2.3.45+abcdef1", false},
      {"display form", "/settings/update/status?expect=1.2.3.45%2Babcdef1", false},
      {"empty", "/settings/update/status?expect=", false},
      {"missing", "/settings/update/status", false},
      {"100 KB", "/settings/update/status?expect=" + std::string(100 * 1024, 'v'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = serve(admin_, "GET", c.target);
    ASSERT_EQ(got.Status, 200);
    EXPECT_EQ(got.Body.find("Updated to version v1.2.3-abcdef1.") != std::string::npos, c.done);
  }
}

TEST_F(UpdatePanelTest, CheckAndApplyAnswerThePanelAndAuditOneManualInstall) {
  updates_.checkFinds = "v1.2.4.1";
  auto checked = serve(admin_, "POST", "/settings/update/check");
  EXPECT_EQ(checked.Status, 200);
  EXPECT_EQ(updates_.checks, 1);
  EXPECT_NE(checked.Body.find("Version v1.2.4-1 is available."), std::string::npos) << checked.Body;

  auto applied = serve(admin_, "POST", "/settings/update/apply");
  EXPECT_EQ(applied.Status, 200);
  EXPECT_NE(applied.Body.find("expect=v1.2.4.1"), std::string::npos) << "the panel polls for the new version";
  auto again = serve(admin_, "POST", "/settings/update/apply");
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(updates_.installs, 2);

  auto audit = t_.audit().List(t_.ctx(), 10).value();
  ASSERT_EQ(audit.size(), 1u) << "the apply while the installed version waits records nothing";
  EXPECT_EQ(audit[0].Action, "self_update");
  EXPECT_EQ(audit[0].Actor, "ann");
  EXPECT_EQ(audit[0].Target, "quorvane-server");
  EXPECT_EQ(audit[0].Detail, "v1.2.3-abcdef1 -> v1.2.4-1");
}

TEST_F(UpdatePanelTest, FailedInstallIsThePanelsErrorLineWithoutAudit) {
  selfupdate::Status s = enabledStatus();
  s.Latest = "v1.2.4.1";
  s.Available = true;
  updates_.Set(s);
  updates_.installFails = true;
  for (std::string_view lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    auto got = serve(admin_, "POST", "/settings/update/apply", {}, std::string(lang));
    EXPECT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find("install v1.2.4.1: disk full"), std::string::npos) << got.Body;
  }
  EXPECT_TRUE(t_.audit().List(t_.ctx(), 10).value().empty());
}

TEST_F(UpdatePanelTest, WithoutManagerThePanelReadsOff) {
  RecordsServer bare{RecordsServerOptions{.Adjust = [](ServerOptions& o) { o.version = std::string(kRunning); }}};
  TestSession admin = bare.Session("ann", "admin");
  for (std::string_view path : {"/settings/update/check", "/settings/update/apply"}) {
    SCOPED_TRACE(path);
    auto got = bare.Post(admin, path, {});
    EXPECT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find("Automatic updates are off."), std::string::npos) << got.Body;
  }
  EXPECT_EQ(bare.Get(admin, "/settings/update/status").Status, 200);
  EXPECT_TRUE(bare.audit().List(bare.ctx(), 10).value().empty());
}

TEST_F(UpdatePanelTest, BannerFollowsTheDismissedMajor) {
  updates_.Set(announcing("v3.0.0.1", "https://example.test/notes"));
  const struct {
    std::string_view name;
    std::optional<std::string_view> stored;
    std::size_t banner;
  } kCases[] = {
      {.name = "nothing stored", .stored = std::nullopt, .banner = 1},
      {.name = "an older major", .stored = "2", .banner = 1},
      {.name = "no number", .stored = "three", .banner = 1},
      {.name = "this major", .stored = "3", .banner = 0},
      {.name = "a later major", .stored = "4", .banner = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.stored) storeMajor(*c.stored);
    EXPECT_EQ(bannerForms(admin_), c.banner);
    // The panel shows the notice whether or not it was dismissed.
    EXPECT_NE(serve(admin_, "GET", "/settings/update/status").Body.find("Quorvane 3.0.0.1 has been released"),
              std::string::npos);
  }
}

TEST_F(UpdatePanelTest, DismissRaisesTheStoredMajorOnlyAndReturnsToThePage) {
  updates_.Set(announcing("v3.0.0.1", ""));
  storeMajor("2");
  EXPECT_EQ(bannerForms(admin_), 1u);
  auto dismissed = serve(admin_, "POST", "/settings/update/dismiss", {{"major", "3"}}, "en",
                         "http://certs.example.test/certificates?q=a");
  EXPECT_EQ(dismissed.Status, 303);
  EXPECT_EQ(dismissed.Location, "/certificates?q=a");
  EXPECT_EQ(storedMajor(), "3");
  EXPECT_EQ(bannerForms(admin_), 0u);

  auto lower = serve(admin_, "POST", "/settings/update/dismiss", {{"major", "1"}}, "en", "http://elsewhere.test/x");
  EXPECT_EQ(lower.Status, 303);
  EXPECT_EQ(lower.Location, "/") << "a foreign referrer";
  EXPECT_EQ(storedMajor(), "3");

  updates_.Set(announcing("v4.0.0.1", ""));
  EXPECT_EQ(bannerForms(admin_), 1u) << "a later major shows again";
}

TEST_F(UpdatePanelTest, DismissWithoutAnnouncementStillStores) {
  EXPECT_EQ(bannerForms(admin_), 0u);
  EXPECT_EQ(serve(admin_, "POST", "/settings/update/status").Status, 405);
  auto got = serve(admin_, "POST", "/settings/update/dismiss", {{"major", "3"}});
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Location, "/");
  EXPECT_EQ(storedMajor(), "3");
}

TEST_F(UpdatePanelTest, DismissRefusesAMajorThatIsNoPositiveNumber) {
  const struct {
    std::string_view name;
    std::string major;
  } kCases[] = {
      {"missing", ""}, {"words", "three"}, {"zero", "0"}, {"negative", "-1"},
      {"exponent", "1e3"}, {"fraction", "3.0"}, {"10 KB of digits", std::string(10 * 1024, '9')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto [lang, text] : {std::pair{"en", "invalid major version"}, std::pair{"de", "ungültige Hauptversion"}}) {
      auto got = serve(admin_, "POST", "/settings/update/dismiss", {{"major", c.major}}, lang);
      EXPECT_EQ(got.Status, 400);
      EXPECT_NE(got.Body.find(text), std::string::npos) << got.Body;
    }
  }
  EXPECT_EQ(storedMajor(), std::nullopt);
}

TEST_F(UpdatePanelTest, DismissWithoutSettingsOrFailingStoreAnswers500) {
  RecordsServer bare{RecordsServerOptions{.Adjust = [](ServerOptions& o) { o.settings = nullptr; }}};
  TestSession admin = bare.Session("ann", "admin");
  auto got = bare.Post(admin, "/settings/update/dismiss", {{"major", "3"}});
  EXPECT_EQ(got.Status, 500);
  EXPECT_NE(got.Body.find("settings unavailable"), std::string::npos);

  ASSERT_TRUE(t_.db().db().Exec(t_.ctx(), "DROP TABLE app_settings"));
  auto failed = serve(admin_, "POST", "/settings/update/dismiss", {{"major", "3"}}, "de");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_NE(failed.Body.find("interner Fehler"), std::string::npos) << failed.Body;
  auto lines = t_.LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("save dismissed major version") != std::string::npos; }));
}

TEST_F(UpdatePanelTest, ConcurrentDismissalsLeaveTheHighest) {
  std::vector<int> majors(40);
  for (int i = 0; i < 40; ++i) majors[static_cast<std::size_t>(i)] = i + 1;
  std::shuffle(majors.begin(), majors.end(), std::mt19937(7));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (std::size_t i = next++; i < majors.size(); i = next++) {
        EXPECT_EQ(serve(admin_, "POST", "/settings/update/dismiss", {{"major", std::to_string(majors[i])}}).Status,
                  303);
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(storedMajor(), "40");
}

TEST_F(UpdatePanelTest, OnlyAdministratorsReachTheRoutes) {
  for (std::string_view role : {"operator", "viewer"}) {
    SCOPED_TRACE(role);
    TestSession s = t_.Session(std::string(role) + "-user", role);
    EXPECT_EQ(serve(s, "GET", "/settings/update/status").Status, 403);
    EXPECT_EQ(serve(s, "POST", "/settings/update/check").Status, 403);
    EXPECT_EQ(serve(s, "POST", "/settings/update/apply").Status, 403);
    EXPECT_EQ(serve(s, "POST", "/settings/update/dismiss", {{"major", "9"}}).Status, 403);
  }
  EXPECT_EQ(updates_.checks + updates_.installs, 0);
  EXPECT_EQ(storedMajor(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::web
