#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/wait_testing.h"
#include "winacl/sim_fixture_testing.h"

namespace quorvane::winacl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;


constexpr std::string_view kFolderRules = "D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)";
constexpr std::string_view kFileRules = "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)";
constexpr std::string_view kUsersWho = "BUILTIN\\Users (S-1-5-32-545)";
constexpr std::string_view kAliceWho = "HOST\\alice (S-1-5-21-100-200-300-1001)";

std::vector<std::string> Paths(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.Path);
  return out;
}

class GuardTest : public SimFixture {
 protected:
  // An installation whose every entry also lets the Users read it.
  void AddReadableTree() {
    auto folder = ProtectedBase(true);
    folder.push_back(Allow(kUsersSID, kReadRights, true));
    auto file = ProtectedBase(false);
    file.push_back(Allow(kUsersSID, kReadRights));
    sim_->AddFolder("C:\\Quorvane", kAdminsSID, folder, Protection::Protected);
    sim_->AddFile("C:\\Quorvane\\config.yaml", kAdminsSID, file, Protection::Protected);
    sim_->AddFolder("C:\\Quorvane\\data", kAdminsSID, folder, Protection::Protected);
    sim_->AddFile("C:\\Quorvane\\data\\quorvane.db", kAdminsSID, file, Protection::Protected);
  }

  // A tree that passes as it is.
  void AddCleanRoot() {
    sim_->AddFolder("C:\\Quorvane", kAdminsSID, ProtectedBase(true), Protection::Protected);
  }
};

TEST_F(GuardTest, ReportOnlyListsOpenEntriesAndChangesNothing) {
  AddReadableTree();
  std::string before = sim_->RulesOf("C:\\Quorvane\\data\\quorvane.db");
  Report r = platform_->Dir("C:\\Quorvane", {});
  EXPECT_EQ(r.Checked, 4);
  EXPECT_THAT(Paths(r.Open), ElementsAre("C:\\Quorvane", "C:\\Quorvane\\config.yaml", "C:\\Quorvane\\data",
                                         "C:\\Quorvane\\data\\quorvane.db"));
  for (const auto& f : r.Open) EXPECT_EQ(f.Who, kUsersWho);
  EXPECT_EQ(r.Closed, 0);
  EXPECT_THAT(Messages(r.Errs), IsEmpty());
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\data\\quorvane.db"), before);
  EXPECT_THAT(sim_->EnabledPrivileges(), IsEmpty());
  EXPECT_EQ(sim_->OpenHandles(), 0);
}

TEST_F(GuardTest, FixWritesProtectedRulesOnEveryOpenEntry) {
  AddReadableTree();
  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_EQ(r.Checked, 4);
  EXPECT_EQ(r.Open.size(), 4u);
  EXPECT_EQ(r.Closed, 4);
  EXPECT_EQ(r.Taken, 0);
  EXPECT_THAT(Messages(r.Errs), IsEmpty());
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane"), kFolderRules);
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\data"), kFolderRules);
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\config.yaml"), kFileRules);
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\data\\quorvane.db"), kFileRules);
  // Every change was made with the privileges on, and they are off again.
  EXPECT_EQ(sim_->WritesWithoutPrivileges(), 0);
  EXPECT_THAT(sim_->EnabledPrivileges(), IsEmpty());
  EXPECT_EQ(sim_->OpenHandles(), 0);

  Report again = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_EQ(again.Checked, 4);
  EXPECT_THAT(again.Open, IsEmpty());
  EXPECT_EQ(again.Closed, 0);
}

TEST_F(GuardTest, InheritedRulesAreReplacedByTheProtectedList) {
  // The drive lets the Users change whatever inherits from it.
  sim_->AddFolder("C:", kSystemSID, {Allow(kUsersSID, kWriteRights, true)});
  sim_->AddFolder("C:\\Quorvane", kAdminsSID);
  sim_->AddFile("C:\\Quorvane\\config.yaml", kAdminsSID);
  ASSERT_EQ(sim_->RulesOf("C:\\Quorvane\\config.yaml"), "D:AI(A;ID;0x120116;;;S-1-5-32-545)");

  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_THAT(Paths(r.Open), ElementsAre("C:\\Quorvane"));
  EXPECT_EQ(r.Closed, 1);
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane"), kFolderRules);
  // The file below now inherits the new list only.
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\config.yaml"),
            "D:AI(A;ID;FA;;;S-1-5-18)(A;ID;FA;;;S-1-5-32-544)");
  EXPECT_EQ(r.Checked, 2);
}

TEST_F(GuardTest, ProgramFilesMayGrantReadAndExecute) {
  const struct {
    std::string_view name;
    std::uint32_t users_mask;
    bool open;
  } kCases[] = {
      {.name = "read and execute", .users_mask = kReadExecute, .open = false},
      {.name = "write", .users_mask = kWriteRights, .open = true},
      {.name = "generic all", .users_mask = 0x10000000, .open = true},
      {.name = "delete only", .users_mask = kDelete, .open = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddCleanRoot();
    auto rules = ProtectedBase(false);
    rules.push_back(Allow(kUsersSID, c.users_mask));
    sim_->AddFile("C:\\Quorvane\\quorvane-server.exe", kAdminsSID, rules, Protection::Protected);
    sim_->AddFile("C:\\Quorvane\\notes.txt", kAdminsSID, rules, Protection::Protected);
    Options options{.Fix = true, .Program = [](std::string_view rel) { return rel.ends_with(".exe"); }};
    Report r = platform_->Dir("C:\\Quorvane", options);
    std::vector<std::string> want{"C:\\Quorvane\\notes.txt"};
    if (c.open) want.push_back("C:\\Quorvane\\quorvane-server.exe");
    EXPECT_EQ(Paths(r.Open), want);
    for (const auto& f : r.Open) EXPECT_EQ(f.Who, kUsersWho);
    if (c.open) {
      EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\quorvane-server.exe"),
                std::string(kFileRules) + "(A;;0x1200a9;;;S-1-5-32-545)");
    }
    // A file that is no program gets no grant for the Users.
    EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\notes.txt"), kFileRules);
  }
}

TEST_F(GuardTest, ForeignOwnersAndLeftovers) {
  const struct {
    std::string_view name;
    Options options;
    bool deny_delete = false;
    bool fail_delete = false;
    int foreign, open, taken, closed;
    std::vector<std::string> removed;
    std::vector<std::string> errs;
    bool exists;
    std::string owner;
  } kCases[] = {
      {.name = "report only",
       .options = {},
       .foreign = 1, .open = 1, .taken = 0, .closed = 0,
       .exists = true, .owner = std::string(kAliceSID)},
      {.name = "repair takes the owner and closes the rules",
       .options = {.Fix = true},
       .foreign = 1, .open = 1, .taken = 1, .closed = 1,
       .exists = true, .owner = std::string(kAdminsSID)},
      {.name = "leftover removed",
       .options = {.Fix = true, .Leftover = [](std::string_view rel) { return rel == "bin/quorvane-server.exe.old"; }},
       .foreign = 1, .open = 0, .taken = 0, .closed = 0,
       .removed = {"C:\\Quorvane\\bin\\quorvane-server.exe.old"},
       .exists = false},
      {.name = "leftover without repair: rules are not examined",
       .options = {.Leftover = [](std::string_view) { return true; }},
       .foreign = 1, .open = 0, .taken = 0, .closed = 0,
       .exists = true, .owner = std::string(kAliceSID)},
      {.name = "leftover that cannot be opened for removal",
       .options = {.Fix = true, .Leftover = [](std::string_view) { return true; }},
       .deny_delete = true,
       .foreign = 1, .open = 0, .taken = 0, .closed = 0,
       .errs = {"C:\\Quorvane\\bin\\quorvane-server.exe.old: the leftover of a foreign owner could not be opened for removal"},
       .exists = true, .owner = std::string(kAliceSID)},
      {.name = "leftover whose removal fails",
       .options = {.Fix = true, .Leftover = [](std::string_view) { return true; }},
       .fail_delete = true,
       .foreign = 1, .open = 0, .taken = 0, .closed = 0,
       .errs = {"C:\\Quorvane\\bin\\quorvane-server.exe.old: remove the leftover of a foreign owner: sharing violation"},
       .exists = true, .owner = std::string(kAliceSID)},
  };
  const std::string file = "C:\\Quorvane\\bin\\quorvane-server.exe.old";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddCleanRoot();
    sim_->AddFolder("C:\\Quorvane\\bin", kAdminsSID);
    auto rules = ProtectedBase(false);
    rules.push_back(Allow(kAliceSID, kFileAllAccess));
    sim_->AddFile(file, kAliceSID, rules, Protection::Protected);
    if (c.deny_delete) sim_->DenyRights(file, kDelete);
    if (c.fail_delete) sim_->Fail(file, SimOp::MarkDelete, Error("sharing violation"));

    Report r = platform_->Dir("C:\\Quorvane", c.options);
    ASSERT_EQ(static_cast<int>(r.Foreign.size()), c.foreign);
    EXPECT_EQ(r.Foreign[0].Path, file);
    EXPECT_EQ(r.Foreign[0].Who, kAliceWho);
    EXPECT_EQ(static_cast<int>(r.Open.size()), c.open);
    EXPECT_EQ(r.Taken, c.taken);
    EXPECT_EQ(r.Closed, c.closed);
    EXPECT_EQ(r.Removed, c.removed);
    EXPECT_EQ(Messages(r.Errs), c.errs);
    EXPECT_EQ(sim_->Exists(file), c.exists);
    if (c.exists) {
      EXPECT_EQ(sim_->OwnerOf(file), c.owner);
    }
    EXPECT_EQ(sim_->OpenHandles(), 0);
  }
}

TEST_F(GuardTest, AdministratorsOwnAccountIsTakenOnlyWhenElevated) {
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    sim_->SetElevated(elevated);
    sim_->SetAdminMember(elevated);
    AddCleanRoot();
    sim_->AddFile("C:\\Quorvane\\config.yaml", kAdamSID, ProtectedBase(false), Protection::Protected);
    Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
    EXPECT_THAT(r.Foreign, IsEmpty());
    EXPECT_THAT(r.Open, IsEmpty());
    EXPECT_EQ(r.Taken, elevated ? 1 : 0);
    EXPECT_EQ(sim_->OwnerOf("C:\\Quorvane\\config.yaml"), elevated ? kAdminsSID : kAdamSID);
  }
}

TEST_F(GuardTest, TrustedOwnersAreLeftAlone) {
  const struct {
    std::string_view name;
    std::string_view owner;
    Options options;
  } kCases[] = {
      {.name = "system", .owner = kSystemSID},
      {.name = "trusted installer", .owner = kTrustedInstallerSID},
      {.name = "extra account", .owner = kSvcSID, .options = {.Accounts = {std::string(kSvcSID)}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddCleanRoot();
    sim_->AddFile("C:\\Quorvane\\config.yaml", c.owner, ProtectedBase(false), Protection::Protected);
    Options options = c.options;
    options.Fix = true;
    Report r = platform_->Dir("C:\\Quorvane", options);
    EXPECT_THAT(r.Foreign, IsEmpty());
    EXPECT_EQ(r.Taken, 0);
    EXPECT_EQ(sim_->OwnerOf("C:\\Quorvane\\config.yaml"), c.owner);
  }
}

TEST_F(GuardTest, LinksAreListedAndNeverFollowed) {
  AddCleanRoot();
  // Targets outside the tree that let everyone change them.
  sim_->AddFolder("C:\\Elsewhere", kAliceSID, {Allow(kUsersSID, kWriteRights, true)}, Protection::Protected);
  sim_->AddFile("C:\\Elsewhere\\secret.txt", kAliceSID, {Allow(kUsersSID, kWriteRights)}, Protection::Protected);
  sim_->AddJunction("C:\\Quorvane\\junction", "C:\\Elsewhere");
  sim_->AddSymlink("C:\\Quorvane\\link.txt", "C:\\Elsewhere\\secret.txt");
  sim_->AddHardLink("C:\\Quorvane\\hard.txt", "C:\\Elsewhere\\secret.txt");
  std::string folder_before = sim_->RulesOf("C:\\Elsewhere");
  std::string file_before = sim_->RulesOf("C:\\Elsewhere\\secret.txt");

  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_THAT(r.Links, ElementsAre("C:\\Quorvane\\hard.txt", "C:\\Quorvane\\junction", "C:\\Quorvane\\link.txt"));
  EXPECT_EQ(r.Checked, 1);
  EXPECT_THAT(r.Foreign, IsEmpty());
  EXPECT_THAT(r.Open, IsEmpty());
  EXPECT_EQ(sim_->RulesOf("C:\\Elsewhere"), folder_before);
  EXPECT_EQ(sim_->RulesOf("C:\\Elsewhere\\secret.txt"), file_before);
  EXPECT_EQ(sim_->OwnerOf("C:\\Elsewhere\\secret.txt"), kAliceSID);
}

TEST_F(GuardTest, RootLinksAreNotWalked) {
  sim_->AddFolder("C:\\Elsewhere", kAliceSID, {Allow(kUsersSID, kWriteRights, true)}, Protection::Protected);
  sim_->AddJunction("C:\\Quorvane", "C:\\Elsewhere");
  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_THAT(r.Links, ElementsAre("C:\\Quorvane"));
  EXPECT_EQ(r.Checked, 0);
  EXPECT_THAT(Messages(r.Errs), IsEmpty());
  EXPECT_EQ(sim_->OwnerOf("C:\\Elsewhere"), kAliceSID);
}

TEST_F(GuardTest, VolumesWithoutRulesAreNotExamined) {
  sim_->AddFolder("Z:\\Quorvane", kAliceSID, {Allow(kUsersSID, kWriteRights, true)});
  sim_->AddFolder("F:\\Quorvane", kAliceSID);
  sim_->AddVolume("Q:", {.PersistentACLs = true});
  sim_->FailVolume("Q:", Error("The device is not ready."));
  for (std::string_view root : {"Z:\\Quorvane", "F:\\Quorvane", "Q:\\Quorvane"}) {
    SCOPED_TRACE(root);
    Report r = platform_->Dir(root, {.Fix = true});
    EXPECT_THAT(r.NoRules, ElementsAre(std::string(root)));
    EXPECT_EQ(r.Checked, 0);
    EXPECT_THAT(r.Errs, IsEmpty());
  }
  EXPECT_EQ(sim_->OwnerOf("Z:\\Quorvane"), kAliceSID);
}

TEST_F(GuardTest, CreateMakesTheMissingFolderWithProtectedRules) {
  Options options{.Fix = true, .Accounts = {"", std::string(kSvcSID)}, .Create = true};
  Report r = platform_->Dir("C:\\ProgramData\\Quorvane\\data", options);
  EXPECT_EQ(r.Checked, 1);
  EXPECT_THAT(Messages(r.Errs), IsEmpty());
  ASSERT_TRUE(sim_->Exists("C:\\ProgramData\\Quorvane\\data"));
  EXPECT_EQ(sim_->RulesOf("C:\\ProgramData\\Quorvane\\data"),
            "D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FA;;;" + std::string(kSvcSID) + ")");
  // Parents keep the system's default rules.
  EXPECT_EQ(sim_->RulesOf("C:\\ProgramData"), "D:AI");
}

TEST_F(GuardTest, MissingFolderWithoutCreateIsNoFinding) {
  const struct {
    std::string_view name;
    Options options;
  } kCases[] = {
      {.name = "report only", .options = {}},
      {.name = "repair without create", .options = {.Fix = true}},
      {.name = "create without repair", .options = {.Create = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Report r = platform_->Dir("C:\\Missing", c.options);
    EXPECT_EQ(r.Checked, 0);
    EXPECT_THAT(r.Errs, IsEmpty());
    EXPECT_FALSE(sim_->Exists("C:\\Missing"));
  }
}

TEST_F(GuardTest, CreateThatMeetsAnExistingFolderWalksIt) {
  AddReadableTree();
  // The folder appears between the failed open and the creation.
  sim_->Fail("C:\\Quorvane", SimOp::Open, Error("The system cannot find the file specified.").Tag(ErrNotThere), 1);
  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true, .Create = true});
  EXPECT_EQ(r.Checked, 4);
  EXPECT_EQ(r.Closed, 4);
  EXPECT_THAT(r.Errs, IsEmpty());

  sim_->Fail("C:\\Other", SimOp::CreateFolder, Error("The disk is full."));
  Report full = platform_->Dir("C:\\Other", {.Fix = true, .Create = true});
  EXPECT_THAT(Messages(full.Errs), ElementsAre("C:\\Other: The disk is full."));
  EXPECT_EQ(full.Checked, 0);
}

TEST_F(GuardTest, WrongKindOfRoot) {
  AddCleanRoot();
  sim_->AddFile("C:\\Quorvane\\config.yaml", kAdminsSID, ProtectedBase(false), Protection::Protected);
  Report dir = platform_->Dir("C:\\Quorvane\\config.yaml", {});
  EXPECT_THAT(Messages(dir.Errs), ElementsAre("C:\\Quorvane\\config.yaml: is a file, not a folder"));
  EXPECT_EQ(dir.Checked, 0);
  Report file = platform_->File("C:\\Quorvane", "Quorvane", {});
  EXPECT_THAT(Messages(file.Errs), ElementsAre("C:\\Quorvane: is a folder, not a file"));
  EXPECT_EQ(file.Checked, 0);
}

TEST_F(GuardTest, InvalidAccountStandsAlone) {
  AddReadableTree();
  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true, .Accounts = {std::string(kSvcSID), "S-1-x"}});
  ASSERT_EQ(r.Errs.size(), 1u);
  EXPECT_EQ(r.Errs[0].Message(), "account \"S-1-x\": The security ID structure is invalid.");
  EXPECT_EQ(r.Checked, 0);
  EXPECT_THAT(r.Open, IsEmpty());
  EXPECT_THAT(r.NoRules, IsEmpty());
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\config.yaml"), "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x120089;;;S-1-5-32-545)");
}

TEST_F(GuardTest, ProcessAccountsFailureIsKeptForTheProcess) {
  sim_->SetTokenUser(Error("The token is not valid."));
  Restart();
  AddCleanRoot();
  Report r = platform_->Dir("C:\\Quorvane", {});
  EXPECT_THAT(Messages(r.Errs), ElementsAre("find the accounts of the process: The token is not valid."));
  EXPECT_EQ(r.Checked, 0);
  // Found once: a later call reports the same failure.
  sim_->SetTokenUser(std::string(kSystemSID));
  EXPECT_EQ(platform_->Dir("C:\\Quorvane", {}).Errs.size(), 1u);
}

TEST_F(GuardTest, MergeAddsCountsAndAppendsInOrder) {
  Report a{.Checked = 3, .Open = {{.Path = "a1"}}, .Taken = 1, .Links = {"la"}, .Errs = {Error("ea")}};
  Report b{.Checked = 4, .Open = {{.Path = "b1"}, {.Path = "b2"}}, .Removed = {"rb"}, .Closed = 2,
           .NoRules = {"nb"}, .Errs = {Error("eb")}};
  a.Merge(b);
  EXPECT_EQ(a.Checked, 7);
  EXPECT_EQ(a.Taken, 1);
  EXPECT_EQ(a.Closed, 2);
  EXPECT_THAT(Paths(a.Open), ElementsAre("a1", "b1", "b2"));
  EXPECT_THAT(a.Removed, ElementsAre("rb"));
  EXPECT_THAT(a.Links, ElementsAre("la"));
  EXPECT_THAT(a.NoRules, ElementsAre("nb"));
  EXPECT_THAT(Messages(a.Errs), ElementsAre("ea", "eb"));
}

TEST_F(GuardTest, WrittenRulesFollowTheProcessAccount) {
  const struct {
    std::string_view name;
    std::string_view user;
    Result<bool> admin_member;
    bool keep_self;
    std::string want;
  } kCases[] = {
      {.name = "service", .user = kSystemSID, .admin_member = true, .keep_self = true,
       .want = std::string(kFolderRules)},
      {.name = "administrator", .user = kAdamSID, .admin_member = true, .keep_self = false,
       .want = std::string(kFolderRules)},
      {.name = "administrator keeping itself", .user = kAdamSID, .admin_member = true, .keep_self = true,
       .want = std::string(kFolderRules) + "(A;OICI;FA;;;" + std::string(kAdamSID) + ")"},
      {.name = "plain user", .user = kAliceSID, .admin_member = false, .keep_self = false,
       .want = std::string(kFolderRules) + "(A;OICI;FA;;;" + std::string(kAliceSID) + ")"},
      {.name = "membership unknown", .user = kAdamSID, .admin_member = Error("no token"), .keep_self = false,
       .want = std::string(kFolderRules) + "(A;OICI;FA;;;" + std::string(kAdamSID) + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_->SetTokenUser(std::string(c.user));
    sim_->SetAdminMember(c.admin_member);
    Restart();
    std::string root = "C:\\" + std::string(c.name);
    Report r = platform_->Dir(root, {.Fix = true, .KeepSelf = c.keep_self, .Create = true});
    EXPECT_EQ(r.Checked, 1);
    EXPECT_EQ(sim_->RulesOf(root), c.want);
  }
}

TEST_F(GuardTest, OpenToDescriptions) {
  const struct {
    std::string_view name;
    std::function<void(SimSystem&, const std::string&)> arrange;
    std::optional<std::string> who;
  } kCases[] = {
      {.name = "no access list", .arrange = [](SimSystem& s, const std::string& p) { s.SetNullRules(p); },
       .who = "everyone (no access rules)"},
      {.name = "unreadable rule", .arrange = [](SimSystem& s, const std::string& p) { s.AddUnreadableRule(p); },
       .who = "an unreadable entry"},
      {.name = "unknown rule type",
       .arrange = [](SimSystem& s, const std::string& p) {
         s.AddFile(p, kAdminsSID, {ACE{.Type = 5, .Mask = kReadRights, .SID = std::string(kUsersSID)}},
                   Protection::Protected);
       },
       .who = "an entry of type 5"},
      {.name = "deny rules are skipped",
       .arrange = [](SimSystem& s, const std::string& p) {
         s.AddFile(p, kAdminsSID, {ACE{.Type = kDenyRule, .Mask = kFileAllAccess, .SID = "S-1-1-0"}},
                   Protection::Protected);
       },
       .who = std::nullopt},
      {.name = "account without a name",
       .arrange = [](SimSystem& s, const std::string& p) {
         s.AddFile(p, kAdminsSID, {Allow("S-1-5-21-9-9-9-4242", kReadRights)}, Protection::Protected);
       },
       .who = "S-1-5-21-9-9-9-4242"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddCleanRoot();
    std::string path = "C:\\Quorvane\\config.yaml";
    sim_->AddFile(path, kAdminsSID, ProtectedBase(false), Protection::Protected);
    c.arrange(*sim_, path);
    Report r = platform_->File(path, "config.yaml", {});
    if (c.who) {
      ASSERT_EQ(r.Open.size(), 1u);
      EXPECT_EQ(r.Open[0].Who, *c.who);
    } else {
      EXPECT_THAT(r.Open, IsEmpty());
    }
  }
}

TEST_F(GuardTest, FailuresAtOneEntryDoNotStopTheWalk) {
  const struct {
    std::string_view name;
    std::string_view path;
    SimOp op;
    std::string err;
    bool descended;  // whether C:\Quorvane\data\quorvane.db was still examined
  } kCases[] = {
      {.name = "list", .path = "C:\\Quorvane\\data", .op = SimOp::List,
       .err = "C:\\Quorvane\\data: list: Access is denied.", .descended = false},
      {.name = "read rules", .path = "C:\\Quorvane\\data", .op = SimOp::Security,
       .err = "C:\\Quorvane\\data: access rules: Access is denied.", .descended = false},
      {.name = "write rules", .path = "C:\\Quorvane\\data", .op = SimOp::SetRules,
       .err = "C:\\Quorvane\\data: set the access rules: Access is denied.", .descended = false},
      {.name = "owner", .path = "C:\\Quorvane\\data", .op = SimOp::Owner,
       .err = "C:\\Quorvane\\data: owner: Access is denied.", .descended = false},
      {.name = "facts", .path = "C:\\Quorvane\\data", .op = SimOp::Facts,
       .err = "C:\\Quorvane\\data: Access is denied.", .descended = false},
      {.name = "open", .path = "C:\\Quorvane\\config.yaml", .op = SimOp::Open,
       .err = "C:\\Quorvane\\config.yaml: Access is denied.", .descended = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_ = std::make_shared<SimSystem>();
    sim_->AddVolume("C:", {.PersistentACLs = true});
    Restart();
    AddReadableTree();
    sim_->Fail(c.path, c.op, Error("Access is denied."));
    Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
    EXPECT_THAT(Messages(r.Errs), ElementsAre(c.err));
    EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\data\\quorvane.db") == kFileRules, c.descended);
    EXPECT_EQ(sim_->OpenHandles(), 0);
  }
}

TEST_F(GuardTest, TakingTheOwnerFailsButTheRulesAreStillClosed) {
  AddCleanRoot();
  auto rules = ProtectedBase(false);
  rules.push_back(Allow(kAliceSID, kFileAllAccess));
  sim_->AddFile("C:\\Quorvane\\config.yaml", kAliceSID, rules, Protection::Protected);
  // The first rung needs write-owner; the walk settles for the next one.
  sim_->DenyRights("C:\\Quorvane\\config.yaml", kWriteOwner);
  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_THAT(Messages(r.Errs), ElementsAre("C:\\Quorvane\\config.yaml: take the owner: Access is denied."));
  EXPECT_EQ(r.Taken, 0);
  EXPECT_EQ(r.Closed, 1);
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\config.yaml"), kFileRules);
}

TEST_F(GuardTest, EntriesThatVanishAreSkipped) {
  AddReadableTree();
  sim_->Fail("C:\\Quorvane\\config.yaml", SimOp::Open,
             Error("The system cannot find the file specified.").Tag(ErrNotThere));
  Report r = platform_->Dir("C:\\Quorvane", {});
  EXPECT_THAT(r.Errs, IsEmpty());
  EXPECT_EQ(r.Checked, 3);
}

TEST_F(GuardTest, TestsSeeRelativePathsOfFilesOnly) {
  AddCleanRoot();
  sim_->AddFolder("C:\\Quorvane\\bin", kAdminsSID);
  sim_->AddFile("C:\\Quorvane\\bin\\quorvane-server.exe", kAdminsSID);
  sim_->AddFile("C:\\Quorvane\\top.txt", kAdminsSID);
  std::vector<std::string> asked;
  Options options{.Program = [&](std::string_view rel) {
                    asked.emplace_back(rel);
                    return false;
                  }};
  platform_->Dir("C:\\Quorvane", options);
  EXPECT_THAT(asked, ElementsAre("bin/quorvane-server.exe", "top.txt"));

  asked.clear();
  platform_->File("C:\\Quorvane\\top.txt", "custom/name.txt", options);
  EXPECT_THAT(asked, ElementsAre("custom/name.txt"));
}

TEST_F(GuardTest, FileChecksAndRepairsOneFile) {
  AddCleanRoot();
  auto rules = ProtectedBase(false);
  rules.push_back(Allow(kAliceSID, kWriteRights));
  sim_->AddFile("C:\\Quorvane\\config.yaml", kAliceSID, rules, Protection::Protected);
  Report r = platform_->File("C:\\Quorvane\\config.yaml", "config.yaml", {.Fix = true});
  EXPECT_EQ(r.Checked, 1);
  EXPECT_EQ(r.Foreign.size(), 1u);
  EXPECT_EQ(r.Open.size(), 1u);
  EXPECT_EQ(r.Taken, 1);
  EXPECT_EQ(r.Closed, 1);
  EXPECT_EQ(sim_->RulesOf("C:\\Quorvane\\config.yaml"), kFileRules);

  Report missing = platform_->File("C:\\Quorvane\\quorvane.db-wal", "quorvane.db-wal", {.Fix = true});
  EXPECT_EQ(missing.Checked, 0);
  EXPECT_THAT(missing.Errs, IsEmpty());

  Report leftover = platform_->File("C:\\Quorvane\\config.yaml", "config.yaml",
                                    {.Fix = true, .Leftover = [](std::string_view) { return true; }});
  // The owner is the Administrators now: nothing to remove.
  EXPECT_THAT(leftover.Removed, IsEmpty());
  EXPECT_TRUE(sim_->Exists("C:\\Quorvane\\config.yaml"));
}

TEST_F(GuardTest, PrivilegesArePutBackAsTheyWere) {
  AddReadableTree();
  // Backup is already on: it stays on; the other two go back off.
  auto token = sim_->OpenPrivilegeToken().value();
  ASSERT_TRUE(sim_->AdjustPrivilege(token, "SeBackupPrivilege", true));
  sim_->Close(token);
  platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_THAT(sim_->EnabledPrivileges(), ElementsAre("SeBackupPrivilege"));

  // Without a token the walk still runs.
  sim_->FailPrivilegeToken(Error("Access is denied."));
  Report r = platform_->Dir("C:\\Quorvane", {.Fix = true});
  EXPECT_EQ(r.Checked, 4);
  EXPECT_EQ(sim_->OpenHandles(), 0);
}

TEST_F(GuardTest, SlowAccountLookupGivesTheSIDAfterFiveSeconds) {
  AddCleanRoot();
  sim_->AddAccount({.SID = "S-1-5-21-7-7-7-2001", .Name = "far", .Domain = "CORP", .Hang = true});
  sim_->AddFile("C:\\Quorvane\\a.txt", "S-1-5-21-7-7-7-2001", ProtectedBase(false), Protection::Protected);
  sim_->AddFile("C:\\Quorvane\\b.txt", "S-1-5-21-7-7-7-2001", ProtectedBase(false), Protection::Protected);

  auto walked = std::async(std::launch::async, [&] { return platform_->Dir("C:\\Quorvane", {}); });
  // Move the clock only once the walk waits for the answer and the lookup hangs.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return clock_.Sleepers() > 0 && sim_->LookupsOf("S-1-5-21-7-7-7-2001") > 0; },
      "the walk waits for the hanging account lookup"));
  clock_.Advance(std::chrono::seconds(4));
  ASSERT_EQ(walked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_.Advance(std::chrono::seconds(1));
  Report r = walked.get();

  ASSERT_EQ(r.Foreign.size(), 2u);
  EXPECT_EQ(r.Foreign[0].Who, "S-1-5-21-7-7-7-2001");
  EXPECT_EQ(r.Foreign[1].Who, "S-1-5-21-7-7-7-2001");
  // The timed-out answer is kept for the call: one lookup only.
  EXPECT_EQ(sim_->LookupsOf("S-1-5-21-7-7-7-2001"), 1);
  sim_->ReleaseLookups();
}

}  // namespace
}  // namespace quorvane::winacl
