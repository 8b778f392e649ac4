#include "base/file.h"

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
// After windows.h, which these two need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/wintext.h"

namespace quorvane::base {
namespace {

TEST(FileWinTest, WriteReplacesWholeAndLeavesNoTemporary) {
  auto dir = TempDir::Make().value();
  // A UTF-8 name reaches the wide calls intact.
  const std::filesystem::path p = dir.Path() / std::filesystem::path(u8"zertifikat-größe.pem");
  ASSERT_TRUE(WriteFileAtomic(p, "first", FileMode::Public));
  ASSERT_TRUE(WriteFileAtomic(p, "second", FileMode::OwnerOnly));
  ASSERT_TRUE(ReplaceFileKeepingMode(p, "third", FileMode::Public));
  EXPECT_EQ(ReadFile(p).value(), "third");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    entries++;
    EXPECT_EQ(e.path().filename(), p.filename());
  }
  EXPECT_EQ(entries, 1);
}

TEST(FileWinTest, Failures) {
  auto dir = TempDir::Make().value();
  auto missing = dir.Path() / "no-such-folder" / "file";
  auto w = WriteFileAtomic(missing, "x", FileMode::OwnerOnly);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("no-such-folder"), std::string::npos);
  // Pages name a missing file in their own language, as on Unix.
  EXPECT_TRUE(w.error().Is(ErrNotExist)) << w.error().Message();
  auto p = dir.Path() / "big";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), FileMode::OwnerOnly));
  EXPECT_TRUE(ReadFile(p, 100));
  EXPECT_FALSE(ReadFile(p, 99));
  auto absent = ReadFile(dir.Path() / "absent");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().Message().find("absent"), std::string::npos);
  EXPECT_TRUE(absent.error().Is(ErrNotExist)) << absent.error().Message();
  auto version = ReadFileVersion(dir.Path() / "absent");
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Is(ErrNotExist)) << version.error().Message();
}

// Win32's file calls take a path beyond MAX_PATH only in the prefixed form
// (unless the system allows long paths), which also turns their own
// clean-up of the path off.
TEST(FileWinTest, LongPathPrefixesOnlyLongPaths) {
  const std::wstring long_part(250, L'x');
  const std::wstring cwd = std::filesystem::current_path().native();
  const struct {
    std::string_view name;
    std::wstring given, want;
  } kCases[] = {
      {.name = "short absolute", .given = L"C:\\data\\quorvane.db", .want = L"C:\\data\\quorvane.db"},
      {.name = "long on a drive", .given = L"C:\\" + long_part + L"\\f", .want = L"\\\\?\\C:\\" + long_part + L"\\f"},
      {.name = "long with dots and slashes", .given = L"D:/a/../" + long_part + L"/./f",
       .want = L"\\\\?\\D:\\" + long_part + L"\\f"},
      {.name = "short on a share", .given = L"\\\\server\\share\\f", .want = L"\\\\server\\share\\f"},
      {.name = "long on a share", .given = L"//server/share/" + long_part,
       .want = L"\\\\?\\UNC\\server\\share\\" + long_part},
      {.name = "already prefixed", .given = L"\\\\?\\C:\\" + long_part, .want = L"\\\\?\\C:\\" + long_part},
      {.name = "long relative", .given = long_part + L"\\f", .want = L"\\\\?\\" + cwd + L"\\" + long_part + L"\\f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LongPath(std::filesystem::path(c.given)).native(), c.want);
  }
}

// The writes, folders and reads of this file under a folder deeper than
// MAX_PATH.
TEST(FileWinTest, WritesAndReadsBeyondMaxPath) {
  auto dir = TempDir::Make().value();
  std::filesystem::path deep = dir.Path();
  for (char c : std::string("abc")) deep /= std::string(120, c);
  ASSERT_GT(deep.native().size(), 360u);
  ASSERT_TRUE(MkdirOwnerOnly(deep / "data"));
  const std::filesystem::path file = deep / "data" / "key.pem";
  ASSERT_TRUE(WriteFileAtomic(file, "first", FileMode::OwnerOnly));
  ASSERT_TRUE(ReplaceFileKeepingMode(file, "second", FileMode::Public));
  EXPECT_EQ(ReadFile(file).value_or(""), "second");
  EXPECT_TRUE(ReadFileVersion(file).value_or(FileVersion{}).Regular);
  EXPECT_EQ(WriteAccess(deep / "data"), 0);
}

TEST(FileWinTest, FoldersAndTempDir) {
  std::filesystem::path kept;
  {
    auto dir = TempDir::Make("qv-test").value();
    kept = dir.Path();
    ASSERT_TRUE(MkdirOwnerOnly(kept / "data" / "agent-ca"));
    ASSERT_TRUE(MkdirOwnerOnly(kept / "data" / "agent-ca"));
    ASSERT_TRUE(WriteFileAtomic(kept / "data" / "agent-ca" / "f", "x", FileMode::OwnerOnly));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The folder's probe file is made and removed; a read-only file refuses.
TEST(FileWinTest, WriteAccessOfFoldersAndFiles) {
  auto dir = TempDir::Make().value();
  const auto file = dir.Path() / "file";
  const auto read_only = dir.Path() / "read-only";
  ASSERT_TRUE(WriteFileAtomic(file, "x", FileMode::OwnerOnly));
  ASSERT_TRUE(WriteFileAtomic(read_only, "x", FileMode::OwnerOnly));
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  const struct {
    const char* name;
    std::filesystem::path path;
    int want;
  } kCases[] = {
      {"folder", dir.Path(), 0},
      {"file", file, 0},
      {"read-only file", read_only, EACCES},
      {"missing", dir.Path() / "missing", ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteAccess(c.path), c.want);
  }
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    entries++;
    EXPECT_NE(e.path().filename().wstring().rfind(L".quorvane-probe-", 0), 0u) << e.path();
  }
  EXPECT_EQ(entries, 2);
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The access list of path as the system writes it down, read back by name;
// empty when there is none.
std::string RulesOf(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "read the rules of " << path;
    return "";
  }
  wchar_t* text = nullptr;
  std::string out;
  if (dacl != nullptr &&
      ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = Utf8FromWide(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

// The SID text of this process's account.
std::string OwnSID() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  char buf[512];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text));
  std::string sid = Utf8FromWide(text);
  ::LocalFree(text);
  return sid;
}

// The accounts that the rules of an access list text name, in order.
std::vector<std::string> AccountsOf(const std::string& rules) {
  std::vector<std::string> out;
  for (std::size_t open = rules.find('('); open != std::string::npos; open = rules.find('(', open + 1)) {
    const std::size_t close = rules.find(')', open);
    const std::size_t last = rules.rfind(';', close);
    out.push_back(rules.substr(last + 1, close - last - 1));
  }
  return out;
}

// Owner-only files and new folders hold rules for nobody but the system, the
// administrators and this account, whatever their folder grants to everyone;
// public files keep the folder's grant, existing folders their own; a
// replacement keeps what the replaced file had.
// (Wine reads back the rules its file's POSIX mode allows, so neither the
// protection nor the administrators' rule show there.)
TEST(FileWinTest, OwnerOnlyFilesAndNewFoldersHoldRulesOfTheirOwn) {
  auto dir = TempDir::Make().value();
  const std::string me = OwnSID();
  const std::string folder_rules = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + ")(A;OICI;FR;;;WD)";
  PSECURITY_DESCRIPTOR folder_sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(WideFromUtf8(folder_rules).value().c_str(),
                                                                     SDDL_REVISION_1, &folder_sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL folder_dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(folder_sd, &present, &folder_dacl, &defaulted));
  std::wstring folder = dir.Path().native();
  ASSERT_EQ(::SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    folder_dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(folder_sd);

  const auto at = [&](const char* name) { return dir.Path() / name; };
  ASSERT_TRUE(WriteFileAtomic(at("public"), "x", FileMode::Public));
  ASSERT_TRUE(WriteFileAtomic(at("key"), "x", FileMode::OwnerOnly));
  ASSERT_TRUE(WriteFileAtomic(at("public-made-private"), "x", FileMode::Public));
  ASSERT_TRUE(WriteFileAtomic(at("public-made-private"), "y", FileMode::OwnerOnly));
  ASSERT_TRUE(WriteFileAtomic(at("kept-private"), "x", FileMode::OwnerOnly));
  ASSERT_TRUE(ReplaceFileKeepingMode(at("kept-private"), "y", FileMode::Public));
  ASSERT_TRUE(WriteFileAtomic(at("kept-public"), "x", FileMode::Public));
  ASSERT_TRUE(ReplaceFileKeepingMode(at("kept-public"), "y", FileMode::OwnerOnly));
  ASSERT_TRUE(ReplaceFileKeepingMode(at("new-private"), "y", FileMode::OwnerOnly));
  ASSERT_TRUE(MkdirOwnerOnly(at("data") / "agent-ca"));
  ASSERT_TRUE(MakeFolders(at("made") / "deeper"));
  ASSERT_TRUE(MkdirOwnerOnly(dir.Path()));
  std::filesystem::path temp;
  const int fd = MakeTempFile(dir.Path(), "upload-", temp);
  ASSERT_GE(fd, 0) << ErrnoText(errno);
  ::_close(fd);
  const struct {
    std::filesystem::path path;
    bool owner_only;
  } kCases[] = {
      {at("public"), false},     {at("key"), true},         {at("public-made-private"), true},
      {at("kept-private"), true}, {at("kept-public"), false}, {at("new-private"), true},
      {temp, true},               {at("data"), true},        {at("data") / "agent-ca", true},
      {at("made"), true},         {at("made") / "deeper", true}, {dir.Path(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.filename().string());
    const std::string rules = RulesOf(c.path);
    const auto accounts = AccountsOf(rules);
    ASSERT_FALSE(accounts.empty()) << rules;
    EXPECT_EQ(std::count(accounts.begin(), accounts.end(), "WD"), c.owner_only ? 0 : 1) << rules;
    if (!c.owner_only) continue;
    for (const auto& who : accounts) EXPECT_TRUE(who == "SY" || who == "BA" || who == me) << rules;
  }
}

TEST(RandomWinTest, GivesTheAskedLengthAndDiffers) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvane::base
