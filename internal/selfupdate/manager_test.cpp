#include "selfupdate/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <thread>

#include "base/file.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "base/zone_testing.h"
#include "httpd/pki_testing.h"
#include "logging/logging.h"
#include "peers/host_root.h"
#include "peers/nginx.h"
#include "selfupdate/feed_test_support.h"
#include "selfupdate/state_internal.h"
#include "version/version.h"

namespace quorvane::selfupdate {
namespace {

using ::testing::HasSubstr;
using testing::SHA256Hex;
using testing::VersionScript;
using testing::WriteChannel;
using json = nlohmann::json;

using testing::kRunning;

// nginx serves the feed from files written by each case; the manager runs
// on a fake clock that only the case moves.
class ManagerTest : public testing::FeedTest {
 protected:
  std::string Base() const { return NginxBase(); }

  // The manifest of version whose server program for this system answers
  // as that version; the program is written beside it.
  json Publish(std::string_view channel, std::string_view version, json extra = json::object()) const {
    const std::string program = VersionScript(version);
    std::filesystem::create_directories(FeedDir(channel) / "bin");
    EXPECT_TRUE(base::WriteFileAtomic(FeedDir(channel) / "bin" / version, program, base::FileMode::Public));
    const std::string own = std::string(version::OS()) + "/" + std::string(version::Arch()) + "/quorvane-server";
    json m = {{"version", version},
              {"notes", "notes of " + std::string(version)},
              {"binaries", {{own, {{"url", "bin/" + std::string(version)}, {"sha256", SHA256Hex(program)}}}}}};
    m.update(extra);
    WriteChannel(FeedDir(channel), *signer_, m);
    return m;
  }

  Updater Feed(std::string base, FeedClient client) const {
    return Updater({.FeedBase = std::move(base),
                    .Trust = signer_->Trust(),
                    .Client = std::move(client),
                    .Program = program_,
                    .Clock = &clock_});
  }
  FeedClient Client() const { return {.CAPEM = base::ReadFile(pki_->CACert).value(), .Proxy = httpc::Proxy{}}; }

  // A manager of the running version on this case's feed: mode "auto", a
  // service restart, no wait.
  Options Defaults() {
    return Options{.Updater = Feed(Base(), Client()),
                   .Mode = "auto",
                   .Current = std::string(kRunning),
                   .Restart = [this] { restarts_++; },
                   .Audit =
                       [this](const base::Context&, std::string_view from, std::string_view to, bool automatic) {
                         audits_.push_back(std::string(from) + " " + std::string(to) + (automatic ? " auto" : " manual"));
                       },
                   .Logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, log_),
                   .Clock = &clock_};
  }

  int Logged(std::string_view msg) const {
    int n = 0;
    for (const auto& line : log_->Lines()) n += line.find(msg) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string LineWith(std::string_view msg) const {
    for (const auto& line : log_->Lines()) {
      if (line.find(msg) != std::string::npos) return line;
    }
    return "";
  }
  std::string Program() const { return base::ReadFile(program_).value(); }

  // Waits until sleepers threads sleep on the clock, then moves it to the
  // earliest deadline; returns that time.
  base::Time AdvanceToNextWait(int sleepers = 1) {
    EXPECT_TRUE(base::testing::Eventually([&] { return clock_.Sleepers() == sleepers; }, "the loop waits"));
    const base::Time next = clock_.EarliestDeadline().value_or(clock_.Now());
    clock_.Set(next);
    return next;
  }
  // Waits until the loop sleeps again after the time moved to t.
  void WaitPast(base::Time t, int sleepers = 1) {
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return clock_.Sleepers() == sleepers && clock_.EarliestDeadline().value_or(t) > t; },
        "the loop waits for a later time"));
  }

  // Moves the loop from wait to wait until it installed, at the latest by
  // limit; returns once the loop and the delayed restart both wait.
  void TickUntilInstalled(const Manager& m, base::Time limit) {
    while (true) {
      ASSERT_LT(clock_.Now(), limit) << "installed by now";
      const base::Time t = AdvanceToNextWait();
      ASSERT_TRUE(base::testing::Eventually(
          [&] {
            const int sleepers = clock_.Sleepers();
            if (clock_.EarliestDeadline().value_or(t) <= t) return false;
            return sleepers == 2 || (sleepers == 1 && m.Status().Installed.empty());
          },
          "the tick ends"));
      if (!m.Status().Installed.empty()) return;
    }
  }

  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>(10000);
  std::atomic<int> restarts_{0};
  std::vector<std::string> audits_;
  base::Context ctx_ = base::Context::Background();
};

// Runs a manager's loop on a thread of its own until it goes; made after
// the manager, so it ends first.
class Loop {
 public:
  explicit Loop(Manager& m) : thread_([this, &m] { m.Run(ctx_); }) {}
  ~Loop() {
    stop_();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

 private:
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_.first;
  base::CancelFunc stop_ = run_.second;
  std::thread thread_;
};

TEST_F(ManagerTest, AManagerThatDoesNotExistIsOff) {
  const Status s = StatusOf(nullptr);
  EXPECT_EQ(s.Mode, "off");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Current, "");
  EXPECT_EQ(s.Latest, "");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Blocked, "");
  EXPECT_FALSE(s.NextMajor);
}

TEST_F(ManagerTest, WhatHoldsAutomaticInstallsBack) {
  const struct {
    std::string_view name;
    std::string current;
    bool restart;
    bool container;
    std::string want;
    bool enabled = true;
  } kCases[] = {
      {"a release run as a service", std::string(kRunning), true, false, ""},
      {"a container", std::string(kRunning), true, true, "container", false},
      {"a development build with a suffix", "v1.0.0.1-dev", true, false, "dev_build"},
      {"a development build without dots", "dev", true, false, "dev_build"},
      {"the console run", std::string(kRunning), false, false, "no_service"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = Defaults();
    o.Current = c.current;
    if (!c.restart) o.Restart = nullptr;
    o.Container = c.container;
    Manager m(std::move(o));
    EXPECT_EQ(m.Status().Blocked, c.want);
    EXPECT_EQ(m.Status().Enabled, c.enabled);
  }
}

TEST_F(ManagerTest, DisabledManagersNeitherCheckNorRelay) {
  Options off = Defaults();
  off.Mode = "off";
  Options no_feed = Defaults();
  no_feed.Updater.reset();
  Options no_trust = Defaults();
  no_trust.Updater = Updater({.FeedBase = Base(), .Client = Client(), .Program = program_, .Clock = &clock_});
  Publish("", "v1.0.0.2");
  Manager with_mode_off(std::move(off));
  auto checked = with_mode_off.Check(ctx_);
  ASSERT_TRUE(checked.Err);
  EXPECT_EQ(checked.Err->Message(), "self-update is disabled");
  EXPECT_EQ(checked.Status.Latest, "");
  for (Options* o : {&no_feed, &no_trust}) {
    Manager m(std::move(*o));
    EXPECT_FALSE(m.Status().Enabled);
    EXPECT_EQ(m.Signed(ctx_).error().Message(), "the update feed is not configured");
    EXPECT_EQ(m.FetchProgram(ctx_, "linux", "amd64", "quorvane-agent").error().Message(),
              "the update feed is not configured");
    EXPECT_EQ(m.VerifySigned("{}", "x").error().Message(), "the update feed is not configured");
  }
}

TEST_F(ManagerTest, NotifyModeChecksAndInstallsOnlyByHand) {
  Publish("", "v1.0.0.2");
  Options o = Defaults();
  o.Mode = "notify";
  Manager m(std::move(o));
  Loop loop(m);
  const base::Time first = AdvanceToNextWait();
  EXPECT_EQ(first, updatesig::testing::kTestNow + std::chrono::seconds(60));
  WaitPast(first);
  Status s = m.Status();
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.Latest, "v1.0.0.2");
  EXPECT_EQ(s.Notes, "notes of v1.0.0.2");
  EXPECT_EQ(s.Checked, first);
  EXPECT_EQ(s.Installed, "");
  EXPECT_EQ(Program(), VersionScript(kRunning));
  EXPECT_THAT(LineWith("a newer release is available"), HasSubstr("mode=notify"));

  auto installed = m.Install(ctx_);
  ASSERT_FALSE(installed.Err) << installed.Err->Message();
  EXPECT_EQ(installed.Status.Installed, "v1.0.0.2");
  EXPECT_TRUE(installed.Status.Restarting);
  EXPECT_EQ(Program(), VersionScript("v1.0.0.2"));
  EXPECT_EQ(base::ReadFile(program_.string() + ".bak").value(), VersionScript(kRunning));
  EXPECT_EQ(audits_, std::vector<std::string>{"v1.0.0.1 v1.0.0.2 manual"});
  auto state = loadState(Installation{.Program = program_});
  ASSERT_TRUE(state && state->Pending);
  EXPECT_EQ(state->Pending->To, "v1.0.0.2");
}

TEST_F(ManagerTest, TheConsoleRunInstallsByHandWithoutARestart) {
  Publish("", "v1.0.0.2");
  Options o = Defaults();
  o.Restart = nullptr;
  Manager m(std::move(o));
  Loop loop(m);
  WaitPast(AdvanceToNextWait());
  EXPECT_EQ(m.Status().Blocked, "no_service");
  EXPECT_EQ(Logged("self-update: automatic install held back"), 1);
  EXPECT_THAT(LineWith("automatic install held back"), HasSubstr("reason=no_service"));
  EXPECT_EQ(m.Status().Installed, "");

  auto installed = m.Install(ctx_);
  ASSERT_FALSE(installed.Err) << installed.Err->Message();
  EXPECT_EQ(installed.Status.Installed, "v1.0.0.2");
  EXPECT_FALSE(installed.Status.Restarting);
  EXPECT_THAT(LineWith("self-update installed"), HasSubstr("restart=false"));
}

TEST_F(ManagerTest, AReleaseOfAnotherMajorOnTheRunningChannelIsNotOffered) {
  const json first = Publish("", "v1.0.0.2");
  Manager m(Defaults());
  ASSERT_FALSE(m.Check(ctx_).Err);
  const std::string kept = m.Signed(ctx_).value().Raw;
  EXPECT_EQ(kept, first.dump());

  Publish("", "v2.0.0.1");
  for (int i = 0; i < 2; i++) {
    auto checked = m.Check(ctx_);
    ASSERT_FALSE(checked.Err) << checked.Err->Message();
    EXPECT_EQ(checked.Status.Latest, "");
    EXPECT_EQ(checked.Status.Notes, "");
    EXPECT_FALSE(checked.Status.Available);
  }
  EXPECT_EQ(Logged("the feed offers a release of another major version; it is not installed"), 1);
  EXPECT_THAT(LineWith("another major version; it is not installed"), HasSubstr("offered=v2.0.0.1"));
  EXPECT_EQ(m.Signed(ctx_).value().Raw, kept) << "the agents keep the release of their major";
  // Nothing is offered, so an install does nothing.
  auto installed = m.Install(ctx_);
  EXPECT_FALSE(installed.Err);
  EXPECT_EQ(installed.Status.Installed, "");
  EXPECT_EQ(Program(), VersionScript(kRunning));
}

TEST_F(ManagerTest, ANewerMajorChannelIsOfferedAndInstalled) {
  Publish("", "v1.0.0.2", {{"next_major", {{"version", "v2.0.0.1"}, {"info_url", "https://example.test/v2"}}}});
  Publish("v2", "v2.0.0.1");
  Manager m(Defaults());
  for (int i = 0; i < 2; i++) {
    auto checked = m.Check(ctx_);
    ASSERT_FALSE(checked.Err) << checked.Err->Message();
    EXPECT_TRUE(checked.Status.Available);
    EXPECT_EQ(checked.Status.Latest, "v2.0.0.1");
    EXPECT_FALSE(checked.Status.NextMajor);
  }
  EXPECT_EQ(Logged("a new major version is available; it is installed like any update"), 1);
  EXPECT_EQ(Logged("it is not installed automatically"), 0);

  auto installed = m.Install(ctx_);
  ASSERT_FALSE(installed.Err) << installed.Err->Message();
  EXPECT_EQ(installed.Status.Installed, "v2.0.0.1");
  EXPECT_EQ(Program(), VersionScript("v2.0.0.1"));
}

TEST_F(ManagerTest, ANextMajorNoticeIsShownButNotInstalled) {
  const std::string portal = BuiltInPortal();
  const struct {
    std::string_view name;
    json notice;
    std::optional<std::string> want_info;  // nullopt: no notice
  } kCases[] = {
      {"https kept", {{"version", "v2.0.0.1"}, {"info_url", "https://example.test/v2"}}, "https://example.test/v2"},
      {"http kept", {{"version", "v2.0.0.2"}, {"info_url", "http://example.test/v2"}}, "http://example.test/v2"},
      {"ftp replaced", {{"version", "v2.0.0.3"}, {"info_url", "ftp://example.test/v2"}}, portal},
      {"upper-case scheme replaced", {{"version", "v2.0.0.4"}, {"info_url", "HTTPS://example.test/v2"}}, portal},
      {"scheme without slashes replaced", {{"version", "v2.0.0.5"}, {"info_url", "https:example.test"}}, portal},
      {"none given", {{"version", "v3.0.0.1"}}, portal},
      {"a development build", {{"version", "v2.0.0.1-rc1"}}, std::nullopt},
      {"the running major", {{"version", "v1.9.0.1"}}, std::nullopt},
      {"a version of 10 KB", {{"version", "v2." + std::string(10240, '1')}}, std::nullopt},
  };
  Manager m(Defaults());
  int notices = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Publish("", "v1.0.0.1", {{"next_major", c.notice}});
    for (int i = 0; i < 2; i++) {
      auto checked = m.Check(ctx_);
      ASSERT_FALSE(checked.Err) << checked.Err->Message();
      EXPECT_FALSE(checked.Status.Available);
      EXPECT_EQ(checked.Status.Latest, "v1.0.0.1");
      ASSERT_EQ(checked.Status.NextMajor.has_value(), c.want_info.has_value());
      if (c.want_info) {
        EXPECT_EQ(checked.Status.NextMajor->Version, c.notice["version"].get<std::string>());
        EXPECT_EQ(checked.Status.NextMajor->InfoURL, *c.want_info);
      }
    }
    if (c.want_info) notices++;
    EXPECT_EQ(Logged("a new major version is available; it is not installed automatically"), notices)
        << "once per version";
  }
}

TEST_F(ManagerTest, TheFirstCheckWaitsAMinuteAndLaterOnesTheInterval) {
  Publish("", "v1.0.0.1");
  Options o = Defaults();
  o.Interval = std::chrono::minutes(30);
  Manager m(std::move(o));
  Loop loop(m);
  auto manifestRequests = [&] {
    int n = 0;
    auto log = base::ReadFile(nginx_->Dir() / "logs" / "access.log").value();
    for (std::size_t at = log.find("GET " + feed_ + "/latest.json "); at != std::string::npos;
         at = log.find("GET " + feed_ + "/latest.json ", at + 1)) {
      n++;
    }
    return n;
  };
  const base::Time start = updatesig::testing::kTestNow;
  std::vector<std::pair<base::Duration, int>> seen;
  while (clock_.Now() < start + std::chrono::minutes(50)) {
    const base::Time t = AdvanceToNextWait();
    WaitPast(t);
    seen.emplace_back(t - start, manifestRequests());
  }
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<std::pair<base::Duration, int>> want{{seconds(60), 1},  {seconds(120), 1}, {minutes(10), 1},
                                                         {minutes(20), 1},  {minutes(30), 1},  {minutes(40), 2},
                                                         {minutes(50), 2}};
  EXPECT_EQ(seen, want);
}

TEST_F(ManagerTest, TheNewVersionIsConfirmedAfterTwoMinutes) {
  const Installation at{.Program = program_};
  ASSERT_TRUE(markPending(at, "v1.0.0.0", kRunning));
  Options o = Defaults();
  o.Mode = "off";
  Manager m(std::move(o));
  Loop loop(m);
  EXPECT_EQ(AdvanceToNextWait(), updatesig::testing::kTestNow + std::chrono::seconds(120));
  EXPECT_TRUE(base::testing::Eventually([&] { return Logged("self-update completed; the new version runs healthy") == 1; },
                                        "the confirmation"));
  EXPECT_FALSE(loadState(at).value().Pending);
}

TEST_F(ManagerTest, AnAutomaticInstallWaitsUntilTheRunningVersionRanADay) {
  base::testing::ZoneForTest utc("UTC");
  Publish("", "v1.0.0.2");
  const Installation at{.Program = program_, .Clock = &clock_};
  const base::Time since = clock_.Now() - std::chrono::hours(10);
  ASSERT_TRUE(runsSince(at, kRunning, since));
  const base::Time ready = since + std::chrono::hours(24);
  Options o = Defaults();
  o.Delay = std::chrono::hours(24);
  {
    // A restart before the day is over does not reset the wait.
    Options first = o;
    Manager m(std::move(first));
    Loop loop(m);
    for (int i = 0; i < 3; i++) WaitPast(AdvanceToNextWait());
  }
  EXPECT_EQ(Logged("self-update: the new release waits after the last update"), 1);
  EXPECT_THAT(LineWith("waits after the last update"), HasSubstr("until=" + base::FormatRFC3339(ready).substr(0, 19)));

  Manager m(std::move(o));
  Loop loop(m);
  TickUntilInstalled(m, ready + std::chrono::hours(1));
  EXPECT_GE(clock_.Now(), ready);
  EXPECT_LT(clock_.Now(), ready + std::chrono::minutes(10)) << "at the first tick once ready";
  EXPECT_EQ(Logged("self-update: the new release waits after the last update"), 2) << "once per manager";
  EXPECT_EQ(audits_, std::vector<std::string>{"v1.0.0.1 v1.0.0.2 auto"});
  EXPECT_THAT(LineWith("self-update installed"), HasSubstr("automatic=true"));
}

TEST_F(ManagerTest, AClockThatGoesBackMovesTheTimersAndRestartsTheWait) {
  // Late enough that the signer's revocation list is current after the jump.
  clock_.Set(updatesig::testing::kTestNow + std::chrono::hours(48));
  Publish("", "v1.0.0.2");
  const Installation at{.Program = program_, .Clock = &clock_};
  const base::Time start = clock_.Now();
  ASSERT_TRUE(runsSince(at, kRunning, start - std::chrono::hours(10)));
  Options o = Defaults();
  o.Delay = std::chrono::hours(24);
  Manager m(std::move(o));
  Loop loop(m);
  const base::Time first = AdvanceToNextWait();
  WaitPast(first);
  ASSERT_EQ(clock_.EarliestDeadline(), start + std::chrono::seconds(120));

  // Back to before the version was first seen running.
  const base::Time back = first - std::chrono::hours(30);
  clock_.Set(back);
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return clock_.Sleepers() == 1 && clock_.EarliestDeadline() == back + std::chrono::seconds(60); },
      "the confirmation waits as long as before"));
  TickUntilInstalled(m, back + std::chrono::hours(25));
  EXPECT_GE(clock_.Now(), back + std::chrono::hours(24)) << "the wait counts again from the earlier time";
  EXPECT_LT(clock_.Now(), back + std::chrono::hours(24) + std::chrono::minutes(10));
}

TEST_F(ManagerTest, AnAutomaticInstallWaitsForTheWindowAndRestartsTwoSecondsLater) {
  base::testing::ZoneForTest utc("UTC");
  const auto day = std::chrono::floor<std::chrono::days>(updatesig::testing::kTestNow);
  clock_.Set(day + std::chrono::hours(14) + std::chrono::minutes(3));
  Publish("", "v1.0.0.2");
  Options o = Defaults();
  o.Window = ParseWindow("02:00-05:00").value();
  Manager m(std::move(o));
  Loop loop(m);
  TickUntilInstalled(m, day + std::chrono::hours(27));
  const base::Time installed = clock_.Now();
  EXPECT_EQ(installed, day + std::chrono::hours(26) + std::chrono::minutes(3)) << "the first tick after 02:00";
  EXPECT_EQ(restarts_, 0) << "the answer goes out first";
  // The loop and the restart both wait now; the restart is due first.
  EXPECT_EQ(clock_.EarliestDeadline(), installed + std::chrono::seconds(2));
  clock_.Set(installed + std::chrono::seconds(2));
  EXPECT_TRUE(base::testing::Eventually([&] { return restarts_ == 1; }, "the restart"));
}

TEST_F(ManagerTest, InstallsThatArriveTogetherInstallOnce) {
  Publish("", "v1.0.0.2");
  Manager m(Defaults());
  constexpr int kTasks = 8;
  std::latch go(kTasks);
  std::vector<Outcome> outcomes(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; i++) {
      tasks.emplace_back([&, i] {
        go.arrive_and_wait();
        outcomes[static_cast<std::size_t>(i)] = i % 2 == 0 ? m.Install(ctx_) : m.Check(ctx_);
      });
    }
  }
  for (const auto& o : outcomes) EXPECT_FALSE(o.Err) << o.Err->Message();
  EXPECT_EQ(m.Status().Installed, "v1.0.0.2");
  EXPECT_EQ(Logged("self-update installed"), 1);
  EXPECT_EQ(audits_.size(), 1u);
  EXPECT_EQ(base::ReadFile(program_.string() + ".bak").value(), VersionScript(kRunning));
}

TEST_F(ManagerTest, AVersionRolledBackCanBeInstalledByHand) {
  Publish("", "v1.0.0.2");
  const Installation at{.Program = program_};
  auto state = loadState(at).value();
  state.Skip = "v1.0.0.2";
  ASSERT_TRUE(saveState(state));
  Manager m(Defaults());
  auto checked = m.Check(ctx_);
  ASSERT_FALSE(checked.Err);
  EXPECT_EQ(checked.Status.Blocked, "rolled_back");
  auto installed = m.Install(ctx_);
  ASSERT_FALSE(installed.Err) << installed.Err->Message();
  EXPECT_EQ(installed.Status.Installed, "v1.0.0.2");
  EXPECT_EQ(skippedVersion(at), "");
  EXPECT_EQ(m.Status().Blocked, "");
}

TEST_F(ManagerTest, AFailedInstallKeepsTheOldProgramAndCanBeTriedAgain) {
  Publish("", "v1.0.0.2");
  // The program on the feed is not the one the manifest names.
  ASSERT_TRUE(base::WriteFileAtomic(FeedDir("bin") / "v1.0.0.2", "other bytes", base::FileMode::Public));
  Manager m(Defaults());
  auto failed = m.Install(ctx_);
  ASSERT_TRUE(failed.Err);
  EXPECT_THAT(failed.Status.Error, ::testing::StartsWith("install v1.0.0.2: checksum mismatch"));
  EXPECT_EQ(failed.Status.Installed, "");
  EXPECT_EQ(Program(), VersionScript(kRunning));

  Publish("", "v1.0.0.2");
  auto installed = m.Install(ctx_);
  ASSERT_FALSE(installed.Err) << installed.Err->Message();
  EXPECT_EQ(installed.Status.Error, "");
  EXPECT_EQ(installed.Status.Installed, "v1.0.0.2");
}

TEST_F(ManagerTest, ABrokenFeedAnswerKeepsThePreviousOffer) {
  const std::string html = "<html><body>down for maintenance</body></html>";
  const std::string other = Publish("", "v1.0.0.3").dump();
  const struct {
    std::string_view name;
    std::string raw;
    std::string bundle;
    std::string want;  // the start of the error
  } kCases[] = {
      {"an HTML page for both", html, html, "release manifest signature is invalid: "},
      {"empty bodies", "", "", "release manifest signature is invalid: "},
      {"a manifest signed under another product's name", other, signer_->SignAs("other-product-release.json", other),
       "release manifest signature is invalid: "},
      {"a signed HTML page", html, signer_->Sign(html), "decode manifest: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Publish("", "v1.0.0.2");
    Manager m(Defaults());
    ASSERT_FALSE(m.Check(ctx_).Err);
    clock_.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(base::WriteFileAtomic(FeedDir() / "latest.json", c.raw, base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(FeedDir() / "latest.json.casig", c.bundle, base::FileMode::Public));
    auto checked = m.Check(ctx_);
    ASSERT_TRUE(checked.Err);
    EXPECT_THAT(checked.Err->Message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(checked.Status.Error, checked.Err->Message());
    EXPECT_EQ(checked.Status.Checked, clock_.Now());
    EXPECT_EQ(checked.Status.Latest, "v1.0.0.2");
    EXPECT_TRUE(checked.Status.Available);
    // A manual install checks first and so installs nothing.
    auto installed = m.Install(ctx_);
    ASSERT_TRUE(installed.Err);
    EXPECT_EQ(installed.Status.Installed, "");
    EXPECT_EQ(Program(), VersionScript(kRunning));
  }
}

TEST_F(ManagerTest, SignedRepeatsAFailureForTenMinutes) {
  Manager m(Defaults());
  auto failed = m.Signed(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("404 Not Found"));
  const json published = Publish("", "v1.0.0.2");
  clock_.Advance(std::chrono::minutes(9));
  auto again = m.Signed(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), failed.error().Message());
  clock_.Advance(std::chrono::minutes(1));
  auto got = m.Signed(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Raw, published.dump());
}

// A port nothing listens on: bound once, then closed.
int ClosedPort() { return testing::LoopbackListener().Port(); }

TEST_F(ManagerTest, AFailedCheckIsLoggedWithItsClassAndHint) {
  // Takes connections and never answers.
  testing::LoopbackListener silent;
  const int closed = ClosedPort();
  const struct {
    std::string_view name;
    std::string base;
    FeedClient client;
    std::string problem;
    std::string hint;
  } kCases[] = {
      {"connect", "https://127.0.0.1:" + std::to_string(closed) + "/update/quorvane", Client(), "connect",
       "the connection to 127.0.0.1 on port 443 was refused"},
      {"tls", Base(), {.CAPEM = base::ReadFile(pki_->ForeignCACert).value(), .Proxy = httpc::Proxy{}}, "tls",
       "the certificate of 127.0.0.1 is not trusted"},
      {"timeout", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/update/quorvane",
       {.Timeout = std::chrono::milliseconds(200), .CAPEM = "", .Proxy = httpc::Proxy{}}, "timeout",
       "127.0.0.1 did not answer in time"},
      {"proxy", Base(),
       {.CAPEM = base::ReadFile(pki_->CACert).value(),
        .Proxy = httpc::Proxy{.URL = "http://127.0.0.1:" + std::to_string(closed)}},
       "proxy", "the proxy cannot be reached"},
  };
  Publish("", "v1.0.0.2");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<logging::LineBuffer>(100);
    Options o = Defaults();
    o.Updater = Feed(c.base, c.client);
    Manager m(std::move(o));
    base::Time t;
    {
      Loop loop(m);
      t = AdvanceToNextWait();
      WaitPast(t);
    }
    const std::string line = LineWith("self-update check failed");
    EXPECT_THAT(line, HasSubstr("problem=" + c.problem));
    EXPECT_THAT(line, HasSubstr(c.hint));
    EXPECT_THAT(line, HasSubstr("none (direct connection)"));
    EXPECT_NE(m.Status().Error, "");
    EXPECT_EQ(m.Status().Checked, t);
    clock_.Set(updatesig::testing::kTestNow);
  }
}

// A feed host looked up in a network namespace of the test's own whose
// resolver configuration is empty: the lookup fails without a query leaving
// the machine.
TEST(ManagerDnsTest, AHostThatDoesNotResolveIsLoggedAsADnsProblem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto out = peers::RunInHostNamespace("ManagerDnsNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

TEST(ManagerDnsNamespaceTest, NoResolver) {
  if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test's namespace only";
  auto dir = base::TempDir::Make("manager-dns").value();
  const auto empty = dir.Path() / "resolv.conf";
  ASSERT_TRUE(base::WriteFileAtomic(empty, "", base::FileMode::Public));
  ASSERT_EQ(::mount(empty.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  base::FakeClock clock(updatesig::testing::kTestNow);
  auto lines = std::make_shared<logging::LineBuffer>();
  testing::TestSigner signer;
  Manager m({.Updater = Updater({.FeedBase = "https://feed.example.test/update/quorvane",
                                 .Trust = signer.Trust(),
                                 .Client = {.Proxy = httpc::Proxy{}},
                                 .Program = dir.Path() / "quorvane-server",
                                 .Clock = &clock}),
             .Mode = "notify",
             .Current = std::string(kRunning),
             .Logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, lines),
             .Clock = &clock});
  Loop loop(m);
  ASSERT_TRUE(base::testing::Eventually([&] { return clock.Sleepers() == 1; }, "the loop waits"));
  clock.Set(*clock.EarliestDeadline());
  auto failed = [&] {
    for (const auto& line : lines->Lines()) {
      if (line.find("self-update check failed") != std::string::npos) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(base::testing::Eventually([&] { return !failed().empty(); }, "the failed check is logged"));
  EXPECT_THAT(failed(), HasSubstr("problem=dns"));
  EXPECT_THAT(failed(), HasSubstr("the server cannot resolve feed.example.test"));
}

TEST_F(ManagerTest, TheRelayServesTheOfferedRelease) {
  json m2 = Publish("", "v1.0.0.2");
  const std::string agent = "agent program";
  ASSERT_TRUE(base::WriteFileAtomic(FeedDir("bin") / "agent", agent, base::FileMode::Public));
  m2["binaries"]["linux/amd64/quorvane-agent"] = {{"url", "bin/agent"}, {"sha256", SHA256Hex(agent)}};
  WriteChannel(FeedDir(), *signer_, m2);
  Manager m(Defaults());
  auto fetched = m.FetchProgram(ctx_, "linux", "amd64", "quorvane-agent");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->Bytes, agent);
  EXPECT_EQ(fetched->Version, "v1.0.0.2");

  auto kept = m.Signed(ctx_).value();
  auto verified = m.VerifySigned(kept.Raw, kept.Bundle);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->Manifest.Version, "v1.0.0.2");
  std::string changed = kept.Raw;
  changed[changed.size() / 2] ^= 1;
  EXPECT_FALSE(m.VerifySigned(changed, kept.Bundle));

  Manifest wrong = kept.Manifest;
  wrong.Binaries["linux/amd64/quorvane-agent"].SHA256 = std::string(64, '0');
  auto refused = m.FetchFrom(ctx_, "linux", "amd64", "quorvane-agent", wrong);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("checksum mismatch"));
}

}  // namespace
}  // namespace quorvane::selfupdate
