#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/file.h"
#include "i18n/message.h"
#include "selfupdate/feed_test_support.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/state_internal.h"
#include "selfupdate/steps_testing.h"
#include "winacl/sim_fixture_testing.h"
#include "winacl/winacl.h"

namespace quorvane::selfupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SHA256Hex;

constexpr std::string_view kA = "v1.0.0.1";
constexpr std::string_view kB = "v1.1.0.2";

// A program folder with version A installed, then B swapped in over it as
// the updater leaves it: p is B, p.bak is A, and the state is pending.
class StateTest : public ::testing::Test {
 public:
  StateTest() : dir_(base::TempDir::Make("state").value()) {
    at_ = Installation{.Program = dir_.Path() / "quorvane-server", .ServiceAccount = "", .Clock = &clock_};
    Write(at_.Program, "A");
  }

  void Write(const std::filesystem::path& path, std::string_view content) {
    ASSERT_TRUE(base::WriteFileAtomic(path, content, base::FileMode::Executable));
  }
  std::filesystem::path At(std::string_view suffix) const { return at_.Program.string() + std::string(suffix); }
  std::string Content(std::string_view suffix = "") const {
    auto c = base::ReadFile(At(suffix));
    return c ? *c : "-";
  }
  // Installs B as the swap does: the record first, then the swap.
  void InstallB() {
    ASSERT_TRUE(markPending(at_, kA, kB));
    ASSERT_EQ(::rename(at_.Program.c_str(), At(".bak").c_str()), 0);
    Write(at_.Program, "B");
  }
  updateState State() const { return loadState(at_).value(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::TempDir dir_;
  base::FakeClock clock_{base::Time{} + std::chrono::seconds(1780000000)};
  Installation at_;
};

TEST_F(StateTest, FourStartsOfAnUpdateThatNeverGetsHealthy) {
  InstallB();
  EXPECT_EQ(State().Pending->BackupSHA256, SHA256Hex("A"));
  EXPECT_EQ(State().Pending->Attempts, 0);
  for (int start = 1; start <= 3; start++) {
    SCOPED_TRACE(start);
    auto r = Recover(at_, kB);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->RolledBack);
    EXPECT_EQ(r->Attempts, start);
    EXPECT_EQ(r->From, kA);
    EXPECT_EQ(r->To, kB);
    EXPECT_EQ(State().Pending->Attempts, start);
  }
  auto fourth = Recover(at_, kB);
  ASSERT_TRUE(fourth) << fourth.error().Message();
  EXPECT_TRUE(fourth->RolledBack);
  EXPECT_EQ(fourth->Attempts, 4);
  EXPECT_EQ(Content(), "A");
  EXPECT_EQ(Content(".failed"), "B");
  EXPECT_FALSE(State().Pending);
  EXPECT_EQ(State().Skip, kB);
  EXPECT_EQ(RolledBackVersion(at_), kB);
  EXPECT_THAT(Names(), ElementsAre("quorvane-server", "quorvane-server.failed", "quorvane-server.update.json"));

  // The restored version starts with nothing pending, and the operator's
  // rollback is refused.
  auto next = Recover(at_, kA);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Attempts, 0);
  auto refused = Rollback(at_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "nothing to roll back: version v1.1.0.2 failed and was already rolled back "
                                       "automatically, the previous version is installed");
  ASSERT_NE(i18n::AsLocalized(refused.error()), nullptr);
  EXPECT_EQ(Content(), "A");
}

TEST_F(StateTest, Transitions) {
  const struct {
    std::string_view name;
    std::function<void(StateTest&)> run;
  } kCases[] = {
      {.name = "a pending record of another version is dropped and skipped",
       .run =
           [](StateTest& t) {
             t.InstallB();
             auto r = Recover(t.at_, "v1.0.0.9");
             ASSERT_TRUE(r);
             EXPECT_EQ(r->Attempts, 0);
             EXPECT_FALSE(t.State().Pending);
             EXPECT_EQ(t.State().Skip, kB);
             EXPECT_EQ(t.Content(), "B");
           }},
      {.name = "a record whose swap never happened is dropped without a skip",
       .run =
           [](StateTest& t) {
             ASSERT_TRUE(markPending(t.at_, kA, kB));
             auto r = Recover(t.at_, kA);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->Attempts, 0);
             EXPECT_FALSE(t.State().Pending);
             EXPECT_EQ(t.State().Skip, "");
             EXPECT_EQ(t.Content(), "A");
           }},
      {.name = "a program that cannot be read is no backup to record",
       .run =
           [](StateTest& t) {
             ASSERT_EQ(::unlink(t.at_.Program.c_str()), 0);
             auto r = markPending(t.at_, kA, kB);
             ASSERT_FALSE(r);
             EXPECT_THAT(r.error().Message(), StartsWith("hash the program to back up: "));
             EXPECT_FALSE(std::filesystem::exists(t.At(".update.json")));
           }},
      {.name = "a failed load rolls back even at the first start",
       .run =
           [](StateTest& t) {
             t.InstallB();
             ASSERT_EQ(Recover(t.at_, kB)->Attempts, 1);
             auto r = AbortPending(t.at_, kB);
             ASSERT_TRUE(r) << r.error().Message();
             EXPECT_TRUE(r->RolledBack);
             EXPECT_EQ(r->Attempts, 1);
             EXPECT_EQ(t.Content(), "A");
             EXPECT_EQ(t.Content(".failed"), "B");
             EXPECT_EQ(t.State().Skip, kB);
           }},
      {.name = "another version's failed load rolls nothing back",
       .run =
           [](StateTest& t) {
             t.InstallB();
             auto r = AbortPending(t.at_, kA);
             ASSERT_TRUE(r);
             EXPECT_FALSE(r->RolledBack);
             EXPECT_EQ(t.Content(), "B");
             EXPECT_TRUE(t.State().Pending);
           }},
      {.name = "a healthy update is confirmed once",
       .run =
           [](StateTest& t) {
             t.InstallB();
             EXPECT_FALSE(Confirm(t.at_, kA).value());
             EXPECT_TRUE(Confirm(t.at_, kB).value());
             EXPECT_FALSE(Confirm(t.at_, kB).value());
             EXPECT_FALSE(t.State().Pending);
             EXPECT_FALSE(std::filesystem::exists(t.At(".update.json")));
           }},
      {.name = "the rollback command swaps back and forth",
       .run =
           [](StateTest& t) {
             t.InstallB();
             ASSERT_TRUE(Rollback(t.at_));
             EXPECT_EQ(t.Content(), "A");
             EXPECT_EQ(t.Content(".bak"), "B");
             EXPECT_FALSE(t.State().Pending);
             auto again = Rollback(t.at_);
             ASSERT_TRUE(again) << again.error().Message();
             EXPECT_EQ(t.Content(), "B");
             EXPECT_EQ(t.Content(".bak"), "A");
             EXPECT_THAT(t.Names(), ElementsAre("quorvane-server", "quorvane-server.bak"));
           }},
      {.name = "without a backup there is nothing to roll back to",
       .run =
           [](StateTest& t) {
             auto r = Rollback(t.at_);
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().Message(), "no backup to roll back to");
           }},
      {.name = "a backup that is not the noted one changes no file",
       .run =
           [](StateTest& t) {
             t.InstallB();
             t.Write(t.At(".bak"), "X");
             auto r = Rollback(t.at_);
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().Message(), "the backup is not restored: " + t.At(".bak").string() +
                                                " is not the file the update kept (SHA-256 " + SHA256Hex("X") +
                                                ", noted " + SHA256Hex("A") + ")");
             EXPECT_TRUE(r.error().Is(ErrUntrustedBackup));
             EXPECT_EQ(t.Content(), "B");
             EXPECT_EQ(t.Content(".bak"), "X");
             EXPECT_TRUE(t.State().Pending);
           }},
      {.name = "installing the skipped version again clears the skip",
       .run =
           [](StateTest& t) {
             t.InstallB();
             ASSERT_TRUE(Recover(t.at_, "v1.0.0.9"));
             ASSERT_EQ(t.State().Skip, kB);
             ASSERT_TRUE(markPending(t.at_, "v1.0.0.9", kB));
             EXPECT_EQ(t.State().Skip, "");
             EXPECT_EQ(t.State().Pending->To, kB);
           }},
      {.name = "a state of runs_since alone is deleted at the next save",
       .run =
           [](StateTest& t) {
             ASSERT_TRUE(base::WriteFileAtomic(t.At(".update.json"), R"({"runs_since":"2026-01-01T00:00:00Z"})",
                                               base::FileMode::Public));
             t.InstallB();
             ASSERT_TRUE(Confirm(t.at_, kB));
             EXPECT_FALSE(std::filesystem::exists(t.At(".update.json")));
           }},
      {.name = "the running time is measured from the first call and restarts when the clock went back",
       .run =
           [](StateTest& t) {
             const base::Time t0 = t.clock_.Now();
             EXPECT_EQ(runsSince(t.at_, kA, t0).value(), t0);
             EXPECT_EQ(runsSince(t.at_, kA, t0 + std::chrono::hours(5)).value(), t0);
             EXPECT_EQ(runsSince(t.at_, kA, t0 - std::chrono::hours(1)).value(), t0 - std::chrono::hours(1));
             EXPECT_EQ(runsSince(t.at_, kB, t0).value(), t0);
             EXPECT_EQ(t.State().Runs, kB);
           }},
      {.name = "a put-back that fails leaves the new program and the state",
       .run =
           [](StateTest& t) {
             t.InstallB();
             testing::FailAt fail("restore.backup");
             auto r = AbortPending(t.at_, kB);
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().Message(), "roll back v1.1.0.2 to v1.0.0.1: restore backup: stopped at restore.backup");
             EXPECT_EQ(t.Content(), "B");
             EXPECT_EQ(t.Content(".bak"), "A");
             EXPECT_TRUE(t.State().Pending);
             EXPECT_THAT(t.Names(), ElementsAre("quorvane-server", "quorvane-server.bak", "quorvane-server.update.json"));
           }},
      {.name = "a replaced program that cannot be kept stays at .rollback",
       .run =
           [](StateTest& t) {
             t.InstallB();
             testing::FailAt fail("restore.keep");
             auto r = Rollback(t.at_);
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().Message(), "previous version restored, but the replaced binary remains at " +
                                                t.At(".rollback").string() + ": stopped at restore.keep");
             EXPECT_EQ(t.Content(), "A");
             EXPECT_EQ(t.Content(".rollback"), "B");
           }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    Write(at_.Program, "A");
    c.run(*this);
  }
}

TEST_F(StateTest, AnUntrustedBackupIsSetAsideAndNeverStarted) {
  const struct {
    std::string_view name;
    std::function<void(const std::filesystem::path& bak)> spoil;
    std::string want_end;
  } kCases[] = {
      {.name = "group may write",
       .spoil = [](const std::filesystem::path& bak) { ASSERT_EQ(::chmod(bak.c_str(), 0775), 0); },
       .want_end = ": not trusted: the group root (0) may write it"},
      {.name = "foreign owner",
       .spoil = [](const std::filesystem::path& bak) { ASSERT_EQ(::chown(bak.c_str(), 4242, 0), 0); },
       .want_end = ": not trusted: it belongs to 4242, not to root"},
      {.name = "a link to a file the attacker controls",
       .spoil =
           [](const std::filesystem::path& bak) {
             std::filesystem::remove(bak);
             std::filesystem::create_symlink("/bin/sh", bak);
           },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
      {.name = "a folder",
       .spoil =
           [](const std::filesystem::path& bak) {
             std::filesystem::remove(bak);
             std::filesystem::create_directory(bak);
           },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    Write(at_.Program, "A");
    InstallB();
    c.spoil(At(".bak"));
    auto r = AbortPending(at_, kB);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "roll back v1.1.0.2 to v1.0.0.1: the backup is not restored: " + At(".bak").string() + c.want_end);
    EXPECT_TRUE(r.error().Is(ErrUntrustedBackup));
    EXPECT_EQ(Content(), "B");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(At(".bak"))));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(At(".bak.untrusted"))));
    EXPECT_FALSE(State().Pending);
  }
}

// The Windows rules on a simulated machine whose volume is this test's
// folder: the backup's owner and access rules decide, the files are real.
TEST_F(StateTest, TheWindowsRulesSetAnUntrustedBackupAside) {
  using namespace winacl;
  const struct {
    std::string_view name;
    std::string owner;
    std::vector<ACE> extra;
    std::string want_end;
  } kCases[] = {
      {.name = "administrators own it", .owner = std::string(kAdminsSID), .extra = {Allow(kUsersSID, kReadExecute)}},
      {.name = "foreign owner",
       .owner = std::string(kAliceSID),
       .want_end = ": not trusted: it belongs to HOST\\alice (" + std::string(kAliceSID) +
                   "), not to SYSTEM or the Administrators"},
      {.name = "users may write",
       .owner = std::string(kAdminsSID),
       .extra = {Allow(kUsersSID, kModify)},
       .want_end = ": not trusted: BUILTIN\\Users (S-1-5-32-545) may write it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directories(dir_.Path());
    Write(at_.Program, "A");
    InstallB();
    auto sim = std::make_shared<SimSystem>();
    std::vector<std::string> parts;
    for (const auto& part : dir_.Path()) {
      if (part != "/") parts.push_back(part.string());
    }
    sim->AddVolume(parts[0], {.PersistentACLs = true});
    sim->AddAccount({.SID = std::string(kAliceSID), .Name = "alice", .Domain = "HOST"});
    std::string prefix;
    for (const auto& part : parts) {
      prefix += "/" + part;
      sim->AddFolder(prefix, kAdminsSID, ProtectedBase(true), Protection::Protected);
    }
    auto rules = ProtectedBase(false);
    rules.insert(rules.end(), c.extra.begin(), c.extra.end());
    sim->AddFile(At(".bak").string(), c.owner, rules, Protection::Protected);
    base::FakeClock clock(base::Time{});
    auto platform = NewWindowsPlatform(sim, clock);
    Installation windows = at_;
    windows.Platform = platform.get();
    auto r = AbortPending(windows, kB);
    if (c.want_end.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->RolledBack);
      EXPECT_EQ(Content(), "A");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "roll back v1.1.0.2 to v1.0.0.1: the backup is not restored: " + At(".bak").string() + c.want_end);
      EXPECT_EQ(Content(), "B");
      EXPECT_EQ(Content(".bak.untrusted"), "A");
    }
    sim->ReleaseLookups();
  }
}

TEST_F(StateTest, DamagedStatesCountAsNone) {
  const struct {
    std::string_view name;
    std::string text;
  } kCases[] = {
      {.name = "torn write", .text = R"({"pending":{"from":"v1.0.0.1","to":"v1.1)"},
      {.name = "not an object", .text = "[]"},
      {.name = "attempts as text", .text = R"({"pending":{"from":"a","to":"v1.1.0.2","attempts":"3"}})"},
      {.name = "pending as text", .text = R"({"pending":"v1.1.0.2"})"},
      {.name = "unreadable time", .text = R"({"pending":{"to":"v1.1.0.2","installed":"yesterday"}})"},
      {.name = "a time out of range", .text = R"({"pending":{"to":"v1.1.0.2","installed":"0523-05-28T20:26:40.12Z"}})"},
      {.name = "10 MB of JSON", .text = "{\"skip\":\"" + std::string(10u << 20, 'x') + "\"}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(At(".update.json"), c.text, base::FileMode::Public));
    auto r = Recover(at_, kB);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Attempts, 0);
    EXPECT_EQ(Content(), "A");
  }
  // A pending "to" of 100 KB is just another version.
  const std::string huge(100u << 10, '9');
  ASSERT_TRUE(markPending(at_, kA, huge));
  auto r = Recover(at_, huge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->To, huge);
}

TEST_F(StateTest, TheStateFileIsWrittenWholeInTheTablesOrder) {
  Write(At(".bak"), "A");
  clock_.Set(base::Time{} + std::chrono::seconds(1780000000) + std::chrono::nanoseconds(120000000));
  ASSERT_TRUE(runsSince(at_, kA, base::Time{} + std::chrono::seconds(1779990000)));
  ASSERT_TRUE(markPending(at_, kA, kB));
  ASSERT_TRUE(Recover(at_, kB));
  auto golden = base::ReadFile(std::filesystem::path(QV_PACKAGE_SOURCE_DIR) / "testdata" / "update.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(Content(".update.json"), *golden);
  struct stat st{};
  ASSERT_EQ(::stat(At(".update.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(Names(), ElementsAre("quorvane-server", "quorvane-server.bak", "quorvane-server.update.json"));

  // Read back, times in any RFC 3339 form.
  ASSERT_TRUE(base::WriteFileAtomic(
      At(".update.json"), R"({"pending":{"to":"v1.1.0.2","installed":"2026-05-28T22:26:40.5+02:00"},"skip":"v9"})",
      base::FileMode::Public));
  auto state = State();
  EXPECT_EQ(state.Pending->Installed, base::Time{} + std::chrono::seconds(1780000000) + std::chrono::milliseconds(500));
  EXPECT_EQ(state.Skip, "v9");

  // A save that fails leaves the old file and no temporary one.
  testing::FailAt fail("state.save");
  EXPECT_FALSE(Recover(at_, kB));
  EXPECT_THAT(Names(), ElementsAre("quorvane-server", "quorvane-server.bak", "quorvane-server.update.json"));
}

}  // namespace
}  // namespace quorvane::selfupdate
