#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "winacl/sim_fixture_testing.h"

namespace quorvane::winacl {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;


class SingleTest : public SimFixture {
 protected:
  void AsUser(std::string_view sid, bool admin) {
    sim_->SetTokenUser(std::string(sid));
    sim_->SetAdminMember(admin);
    sim_->SetElevated(admin);
    Restart();
  }
};

TEST_F(SingleTest, PrivateRulesFollowTheProcessAccount) {
  const struct {
    std::string_view name;
    std::string_view user;
    bool admin;
    bool folder;
    std::string want;
  } kCases[] = {
      {.name = "folder as a plain user", .user = kAliceSID, .admin = false, .folder = true,
       .want = "D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;FA;;;" + std::string(kAliceSID) + ")"},
      {.name = "file as an administrator", .user = kAdamSID, .admin = true, .folder = false,
       .want = "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)"},
      {.name = "file as the system", .user = kSystemSID, .admin = false, .folder = false,
       .want = "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsUser(c.user, c.admin);
    // The parent lets the Users in; nothing of it may be inherited.
    sim_->AddFolder("C:\\Targets", kAdminsSID, {Allow(kUsersSID, kModify, true)});
    std::string path = "C:\\Targets\\" + std::string(c.name);
    if (c.folder) {
      sim_->AddFolder(path, c.user);
    } else {
      sim_->AddFile(path, c.user);
    }
    ASSERT_TRUE(platform_->Private(path));
    EXPECT_EQ(sim_->RulesOf(path), c.want);
  }
}

TEST_F(SingleTest, PrivateRefusesLinks) {
  sim_->AddFolder("C:\\Target", kAdminsSID, {Allow(kUsersSID, kModify, true)});
  sim_->AddJunction("C:\\Junction", "C:\\Target");
  sim_->AddSymlink("C:\\Link", "C:\\Target");
  std::string before = sim_->RulesOf("C:\\Target");
  for (std::string_view path : {"C:\\Junction", "C:\\Link"}) {
    SCOPED_TRACE(path);
    auto r = platform_->Private(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrLink));
    EXPECT_EQ(r.error().Message(), std::string(path) + ": is a link, not a file or folder of its own");
  }
  EXPECT_EQ(sim_->RulesOf("C:\\Target"), before);
  EXPECT_EQ(sim_->RulesOf("C:\\Junction"), "D:AI");
}

TEST_F(SingleTest, PrivateFailures) {
  sim_->AddFolder("F:\\Stick", kAdminsSID);
  EXPECT_TRUE(platform_->Private("F:\\Stick"));
  EXPECT_EQ(sim_->RulesOf("F:\\Stick"), "D:AI");

  auto missing = platform_->Private("C:\\Missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotThere));

  sim_->AddFile("C:\\locked.pem", kAdminsSID);
  sim_->Fail("C:\\locked.pem", SimOp::SetNamedRules, Error("Access is denied."));
  auto locked = platform_->Private("C:\\locked.pem");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "C:\\locked.pem: Access is denied.");
}

TEST_F(SingleTest, KeepAccessCopiesTheRules) {
  sim_->AddFolder("C:\\Old", kAdminsSID, {Allow(kUsersSID, kReadExecute, true)});
  sim_->AddFolder("C:\\New", kAdminsSID, {Allow(kSvcSID, kReadExecute, true)});
  // Protected: the very same list, still protected.
  sim_->AddFile("C:\\Old\\protected.pem", kAdminsSID, {Allow(kAliceSID, kModify)}, Protection::Protected);
  sim_->AddFile("C:\\New\\protected.pem.tmp", kAdminsSID);
  ASSERT_TRUE(platform_->KeepAccess("C:\\Old\\protected.pem", "C:\\New\\protected.pem.tmp"));
  EXPECT_EQ(sim_->RulesOf("C:\\New\\protected.pem.tmp"), sim_->RulesOf("C:\\Old\\protected.pem"));

  // Inherited: the same own rules, inheriting from the new folder.
  sim_->AddFile("C:\\Old\\inherits.pem", kAdminsSID, {Allow(kAliceSID, kModify)});
  sim_->AddFile("C:\\New\\inherits.pem.tmp", kAdminsSID, {Allow(kAdamSID, kModify)}, Protection::Protected);
  ASSERT_TRUE(platform_->KeepAccess("C:\\Old\\inherits.pem", "C:\\New\\inherits.pem.tmp"));
  EXPECT_EQ(sim_->RulesOf("C:\\New\\inherits.pem.tmp"),
            "D:AI(A;;0x1301bf;;;" + std::string(kAliceSID) + ")(A;ID;0x1200a9;;;" + std::string(kSvcSID) + ")");
}

TEST_F(SingleTest, KeepAccessEdges) {
  sim_->AddFile("C:\\new.pem", kAdminsSID, {Allow(kAdamSID, kModify)}, Protection::Protected);
  std::string before = sim_->RulesOf("C:\\new.pem");

  EXPECT_TRUE(platform_->KeepAccess("C:\\missing.pem", "C:\\new.pem"));
  EXPECT_TRUE(platform_->KeepAccess("C:\\NoFolder\\missing.pem", "C:\\new.pem"));
  sim_->AddFile("C:\\open.pem", kAdminsSID);
  sim_->SetNullRules("C:\\open.pem");
  EXPECT_TRUE(platform_->KeepAccess("C:\\open.pem", "C:\\new.pem"));
  sim_->AddFile("C:\\bare.pem", kAdminsSID);
  sim_->SetNoRules("C:\\bare.pem");
  EXPECT_TRUE(platform_->KeepAccess("C:\\bare.pem", "C:\\new.pem"));
  EXPECT_EQ(sim_->RulesOf("C:\\new.pem"), before);

  sim_->AddFile("C:\\old.pem", kAdminsSID);
  sim_->Fail("C:\\old.pem", SimOp::NamedSecurity, Error("Access is denied."));
  auto unreadable = platform_->KeepAccess("C:\\old.pem", "C:\\new.pem");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "C:\\old.pem: Access is denied.");

  sim_->AddFile("C:\\other.pem", kAdminsSID);
  sim_->Fail("C:\\new.pem", SimOp::SetNamedRules, Error("Access is denied."));
  auto unwritable = platform_->KeepAccess("C:\\other.pem", "C:\\new.pem");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().Message(), "C:\\new.pem: Access is denied.");
}

TEST_F(SingleTest, TrustedProgram) {
  const std::string exe = "C:\\Quorvane\\quorvane-server.exe.bak";
  auto with = [](std::vector<ACE> extra) {
    auto rules = ProtectedBase(false);
    rules.insert(rules.end(), extra.begin(), extra.end());
    return rules;
  };
  const struct {
    std::string_view name;
    std::function<void(SimSystem&)> arrange;
    std::vector<std::string> accounts;
    std::string want_end;  // empty: trusted
    bool distrust = true;
  } kCases[] = {
      {.name = "administrators own it, users read and execute",
       .arrange = [&](SimSystem& s) { s.AddFile(exe, kAdminsSID, with({Allow(kUsersSID, kReadExecute)}), Protection::Protected); }},
      {.name = "users may modify",
       .arrange = [&](SimSystem& s) { s.AddFile(exe, kAdminsSID, with({Allow(kUsersSID, kModify)}), Protection::Protected); },
       .want_end = ": not trusted: BUILTIN\\Users (S-1-5-32-545) may write it"},
      {.name = "second hard link",
       .arrange = [&](SimSystem& s) {
         s.AddFile(exe, kAdminsSID, with({}), Protection::Protected);
         s.AddHardLink("C:\\Users\\alice\\copy.exe", exe);
       },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
      {.name = "folder",
       .arrange = [&](SimSystem& s) { s.AddFolder(exe, kAdminsSID, with({}), Protection::Protected); },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
      {.name = "symbolic link",
       .arrange = [&](SimSystem& s) { s.AddSymlink(exe, "C:\\Users\\alice\\evil.exe"); },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
      {.name = "foreign owner",
       .arrange = [&](SimSystem& s) { s.AddFile(exe, kAliceSID, with({}), Protection::Protected); },
       .want_end = ": not trusted: it belongs to HOST\\alice (" + std::string(kAliceSID) +
                   "), not to SYSTEM or the Administrators"},
      {.name = "an administrator's own account is no trusted owner",
       .arrange = [&](SimSystem& s) { s.AddFile(exe, kAdamSID, with({}), Protection::Protected); },
       .want_end = ": not trusted: it belongs to HOST\\adam (" + std::string(kAdamSID) +
                   "), not to SYSTEM or the Administrators"},
      {.name = "trusted installer owns it",
       .arrange = [&](SimSystem& s) { s.AddFile(exe, kTrustedInstallerSID, with({}), Protection::Protected); }},
      {.name = "the service account owns and writes it",
       .arrange = [&](SimSystem& s) { s.AddFile(exe, kSvcSID, with({Allow(kSvcSID, kModify)}), Protection::Protected); },
       .accounts = {"", std::string(kSvcSID)}},
      {.name = "no access list",
       .arrange = [&](SimSystem& s) {
         s.AddFile(exe, kAdminsSID);
         s.SetNullRules(exe);
       },
       .want_end = ": not trusted: everyone (no access rules) may write it"},
      {.name = "unreadable rules",
       .arrange = [&](SimSystem& s) {
         s.AddFile(exe, kAdminsSID, with({}), Protection::Protected);
         s.Fail(exe, SimOp::Security, Error("Access is denied."));
       },
       .want_end = ": access rules: Access is denied.", .distrust = false},
      {.name = "inherited write right",
       .arrange = [&](SimSystem& s) {
         s.AddFolder("C:\\Quorvane", kAdminsSID, with({Allow(kAliceSID, kModify, true)}), Protection::Protected);
         s.AddFile(exe, kAdminsSID);
       },
       .want_end = ": not trusted: HOST\\alice (" + std::string(kAliceSID) + ") may write it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_ = std::make_shared<SimSystem>();
    sim_->AddVolume("C:", {.PersistentACLs = true});
    sim_->AddAccount({.SID = std::string(kAliceSID), .Name = "alice", .Domain = "HOST"});
    sim_->AddAccount({.SID = std::string(kAdamSID), .Name = "adam", .Domain = "HOST", .Groups = {"Administrators"}});
    sim_->AddFolder("C:\\Quorvane", kAdminsSID, ProtectedBase(true), Protection::Protected);
    sim_->AddFolder("C:\\Users", kSystemSID);
    sim_->AddFolder("C:\\Users\\alice", kAliceSID);
    c.arrange(*sim_);
    Restart();
    auto r = platform_->TrustedProgram(exe, c.accounts);
    if (c.want_end.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), exe + c.want_end);
    EXPECT_EQ(r.error().Is(ErrNotTrusted), c.distrust);
    EXPECT_EQ(sim_->OpenHandles(), 0);
  }
}

TEST_F(SingleTest, TrustedProgramSetUpAndVolumes) {
  auto invalid = platform_->TrustedProgram("C:\\x.exe", {"not-a-sid"});
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().Message(), StartsWith("account \"not-a-sid\": "));
  EXPECT_FALSE(invalid.error().Is(ErrNotTrusted));

  // Volumes without rules and unknown volumes pass unchecked.
  sim_->AddFile("F:\\quorvane-server.exe", kAliceSID);
  EXPECT_TRUE(platform_->TrustedProgram("F:\\quorvane-server.exe", {}));
  EXPECT_TRUE(platform_->TrustedProgram("Z:\\quorvane-server.exe", {}));
  EXPECT_TRUE(platform_->TrustedProgram("Q:\\quorvane-server.exe", {}));

  auto missing = platform_->TrustedProgram("C:\\missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotThere));
}

TEST_F(SingleTest, ServiceAccount) {
  sim_->AddAccount({.SID = "S-1-5-19", .Name = "LOCAL SERVICE", .Domain = "NT AUTHORITY", .User = false});
  sim_->SetService("system-service", "LocalSystem");
  sim_->SetService("lower-case", "localsystem");
  sim_->SetService("empty", "");
  sim_->SetService("local-account", ".\\svc");
  sim_->SetService("domain-account", "HOST\\svc");
  sim_->SetService("system-by-name", "NT AUTHORITY\\SYSTEM");
  sim_->SetService("local-service", "NT AUTHORITY\\LOCAL SERVICE");
  sim_->SetService("unknown-account", ".\\nobody");
  const struct {
    std::string_view service;
    std::string want;
  } kCases[] = {
      {.service = "system-service", .want = ""},
      {.service = "lower-case", .want = ""},
      {.service = "empty", .want = ""},
      {.service = "not-installed", .want = ""},
      {.service = "local-account", .want = std::string(kSvcSID)},
      {.service = "domain-account", .want = std::string(kSvcSID)},
      {.service = "system-by-name", .want = ""},
      {.service = "local-service", .want = "S-1-5-19"},
      {.service = "unknown-account", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(platform_->ServiceAccount(c.service), c.want);
  }
}

TEST_F(SingleTest, Elevated) {
  const struct {
    std::string_view name;
    Result<bool> elevated;
    Result<bool> member;
    Result<std::string> user;
    bool want;
  } kCases[] = {
      {.name = "elevated token", .elevated = true, .member = false, .user = std::string(kAdamSID), .want = true},
      {.name = "member of the administrators", .elevated = false, .member = true, .user = std::string(kAdamSID),
       .want = true},
      {.name = "elevation unknown, member", .elevated = Error("x"), .member = true, .user = std::string(kAdamSID),
       .want = true},
      {.name = "plain user", .elevated = false, .member = false, .user = std::string(kAliceSID), .want = false},
      {.name = "membership unknown", .elevated = false, .member = Error("x"), .user = std::string(kAdamSID),
       .want = false},
      {.name = "accounts not found", .elevated = false, .member = true, .user = Error("no token"), .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim_->SetElevated(c.elevated);
    sim_->SetAdminMember(c.member);
    sim_->SetTokenUser(c.user);
    Restart();
    EXPECT_EQ(platform_->Elevated(), c.want);
  }
}

TEST_F(SingleTest, CreatePrivate) {
  sim_->AddFolder("C:\\Quorvane", kAdminsSID);
  ASSERT_TRUE(platform_->CreatePrivate("C:\\Quorvane\\quorvane.db-wal"));
  EXPECT_TRUE(sim_->Exists("C:\\Quorvane\\quorvane.db-wal"));
  EXPECT_TRUE(platform_->CreatePrivate("C:\\Quorvane\\quorvane.db-wal"));
  auto r = platform_->CreatePrivate("C:\\Missing\\quorvane.db");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("C:\\Missing\\quorvane.db: "));
  EXPECT_THAT(r.error().Message(), EndsWith("The system cannot find the path specified."));
}

}  // namespace
}  // namespace quorvane::winacl
