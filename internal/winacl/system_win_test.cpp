#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/file.h"
#include "winacl/system.h"

namespace quorvane::winacl {
namespace {

std::string WindowsPath(const std::filesystem::path& p) {
  return p.lexically_normal().make_preferred().string();
}

TEST(Win32ACLSystemTest, AccountsAndTheToken) {
  auto sys = NewWin32System();
  EXPECT_EQ(sys->CanonicalSID("s-1-5-32-544").value_or("?"), "S-1-5-32-544");
  EXPECT_FALSE(sys->CanonicalSID("not a sid"));
  auto user = sys->TokenUser();
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_TRUE(user->starts_with("S-1-5-")) << *user;
  EXPECT_TRUE(sys->TokenElevated()) << "the question is answered";
  EXPECT_TRUE(sys->AdminMember());
  auto admins = sys->LookupSID(std::string(kAdminsSID));
  ASSERT_TRUE(admins) << admins.error().Message();
  EXPECT_EQ(admins->Name, "Administrators");
  EXPECT_FALSE(admins->User);
  auto system_sid = sys->LookupName("SYSTEM");
  ASSERT_TRUE(system_sid) << system_sid.error().Message();
  EXPECT_EQ(*system_sid, kSystemSID);
  auto token = sys->OpenPrivilegeToken();
  ASSERT_TRUE(token) << token.error().Message();
  auto changed = sys->AdjustPrivilege(*token, "SeBackupPrivilege", true);
  EXPECT_TRUE(changed) << changed.error().Message();
  EXPECT_FALSE(sys->AdjustPrivilege(*token, "NoSuchPrivilege", true));
  sys->Close(*token);
  EXPECT_FALSE(sys->ServiceLogon("quorvane-no-such-service"));
}

TEST(Win32ACLSystemTest, RulesTextReadsAsItsEntries) {
  auto sys = NewWin32System();
  auto d = sys->ParseSDDL("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(D;;0x1200a9;;;BU)");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->DACL);
  EXPECT_EQ(d->Protected, true);
  ASSERT_EQ(d->DACL->Entries.size(), 3u);
  EXPECT_EQ(d->DACL->Entries[0].SID, kSystemSID);
  EXPECT_EQ(d->DACL->Entries[0].Mask, kFileAllAccess);
  EXPECT_TRUE(d->DACL->Entries[0].Inherit);
  EXPECT_EQ(d->DACL->Entries[1].SID, kAdminsSID);
  EXPECT_EQ(d->DACL->Entries[2].Type, kDenyRule);
  EXPECT_EQ(d->DACL->Entries[2].SID, kUsersSID);
  EXPECT_FALSE(d->DACL->Entries[2].Inherit);
  EXPECT_FALSE(sys->ParseSDDL("D:(X;;;)"));
}

TEST(Win32ACLSystemTest, FilesAndFolders) {
  auto sys = NewWin32System();
  auto tmp = base::TempDir::Make("acl").value();
  const std::string root = WindowsPath(tmp.Path());
  const std::string dir = root + "\\Quorvane";
  auto rules = sys->ParseSDDL("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").value();
  ASSERT_TRUE(sys->CreateFolder(dir, &rules));
  EXPECT_TRUE(sys->CreateFolder(dir, nullptr).error().Is(ErrAlreadyExists));
  EXPECT_EQ(sys->Lstat(dir).value_or(PathKind::File), PathKind::Folder);
  EXPECT_TRUE(sys->Lstat(root + "\\missing").error().Is(ErrNotThere));
  ASSERT_TRUE(sys->CreateFileExclusive(dir + "\\config.yaml"));
  EXPECT_TRUE(sys->CreateFileExclusive(dir + "\\config.yaml").error().Is(ErrAlreadyExists));
  EXPECT_EQ(sys->Lstat(dir + "\\config.yaml").value_or(PathKind::Folder), PathKind::File);

  auto volume = sys->Volume(dir);
  ASSERT_TRUE(volume) << volume.error().Message();
  EXPECT_FALSE(volume->Remote);

  auto folder = sys->OpenPath(dir, kReadControl | kListDirectory | kReadAttributes);
  ASSERT_TRUE(folder) << folder.error().Message();
  auto facts = sys->Facts(folder->H);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_TRUE(facts->Folder);
  EXPECT_FALSE(facts->Reparse);
  auto listed = sys->List(folder->H);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "config.yaml");
  EXPECT_FALSE((*listed)[0].Folder);
  auto owner = sys->Owner(folder->H);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_TRUE(owner->starts_with("S-1-")) << *owner;
  auto security = sys->Security(folder->H);
  ASSERT_TRUE(security) << security.error().Message();
  EXPECT_TRUE(security->DACL);

  auto file = sys->OpenAt(folder->H, "CONFIG.YAML", kReadControl | kWriteDAC | kDelete | kReadAttributes,
                          OpenKind::NonFolder);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(sys->Facts(file->H).value().HardLinks, 1);
  ACL acl{.Entries = {{.Mask = kFileAllAccess, .SID = std::string(kSystemSID)},
                      {.Mask = kFileAllAccess, .SID = std::string(kAdminsSID)}}};
  auto set = sys->SetRules(file->H, acl, Protection::Protected);
  EXPECT_TRUE(set) << set.error().Message();
  EXPECT_FALSE(sys->OpenAt(folder->H, "config.yaml", kReadControl, OpenKind::Folder));
  EXPECT_FALSE(sys->OpenAt(folder->H, "..", kReadControl, OpenKind::Folder));
  ASSERT_TRUE(sys->MarkDelete(file->H));
  sys->Close(file->H);
  sys->Close(folder->H);
  EXPECT_TRUE(sys->Lstat(dir + "\\config.yaml").error().Is(ErrNotThere)) << "deleted when its handle closed";

  auto named = sys->SetNamedRules(dir, acl, Protection::Protected);
  EXPECT_TRUE(named) << named.error().Message();
  EXPECT_TRUE(sys->NamedSecurity(dir));
}

// The rules of this package over the real system: a walk of a fresh tree
// checks every entry and fails nowhere.
TEST(Win32ACLSystemTest, WalkOfATree) {
  base::FakeClock clock(base::Time{});
  auto platform = NewWindowsPlatform(NewWin32System(), clock);
  auto tmp = base::TempDir::Make("walk").value();
  const std::string dir = WindowsPath(tmp.Path() / "Quorvane");
  Report created = platform->Dir(dir, {.Fix = true, .Create = true});
  EXPECT_TRUE(created.Errs.empty()) << created.Errs.front().Message();
  EXPECT_EQ(created.Checked, 1);
  std::ofstream(tmp.Path() / "Quorvane" / "quorvane-server.exe") << "MZ";
  Report walked = platform->Dir(dir, {.Fix = false, .Program = [](std::string_view rel) { return rel.ends_with(".exe"); }});
  for (const auto& e : walked.Errs) ADD_FAILURE() << e.Message();
  EXPECT_EQ(walked.Checked, 2);
  EXPECT_TRUE(walked.Links.empty());
}

}  // namespace
}  // namespace quorvane::winacl
