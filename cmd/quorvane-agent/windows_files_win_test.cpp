#include <windows.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/wintext.h"
#include "windows_files.h"

// The Win32 file operations on real files. Deleting the image of a running
// program is refused on Windows; wine may allow it, so that rule is covered
// by the simulation (WindowsRemovalTest) and not here.
namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

std::string content(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

void write(const fs::path& p, std::string_view text) {
  ASSERT_TRUE(base::WriteFileAtomic(p, text, base::FileMode::Public));
}

class Win32FilesTest : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return (dir_.Path() / name).string(); }

  base::TempDir dir_ = base::TempDir::Make("agent-win-files").value();
  std::unique_ptr<winFiles> files_ = NewWin32Files();
};

TEST_F(Win32FilesTest, MoveReplacesCopyKeepsRemoveForgivesMissing) {
  write(at("quorvane-agent.exe"), "running");
  write(at("quorvane-agent.exe.old"), "older");
  ASSERT_TRUE(files_->Move(at("quorvane-agent.exe"), at("quorvane-agent.exe.old")));
  EXPECT_FALSE(files_->Exists(at("quorvane-agent.exe")));
  EXPECT_EQ(content(at("quorvane-agent.exe.old")), "running");

  ASSERT_TRUE(files_->Copy(at("quorvane-agent.exe.old"), at("copy.exe")));
  EXPECT_EQ(content(at("copy.exe")), "running");
  EXPECT_TRUE(files_->Exists(at("quorvane-agent.exe.old")));

  EXPECT_TRUE(files_->Remove(at("copy.exe")));
  EXPECT_FALSE(files_->Exists(at("copy.exe")));
  EXPECT_TRUE(files_->Remove(at("copy.exe"))) << "a missing file is no error";
  EXPECT_FALSE(files_->Move(at("copy.exe"), at("elsewhere.exe")));
}

TEST_F(Win32FilesTest, FolderGoesOnlyWhenEmpty) {
  const fs::path folder = dir_.Path() / "Quorvane Agent";
  fs::create_directories(folder);
  write(folder / "quorvane-agent.exe", "x");
  // The texts are the system's own, which wine words otherwise than Windows.
  EXPECT_FALSE(files_->RemoveFolder(folder.string()));
  EXPECT_TRUE(files_->Exists((folder / "quorvane-agent.exe").string()));
  ASSERT_TRUE(files_->Remove((folder / "quorvane-agent.exe").string()));
  EXPECT_TRUE(files_->RemoveFolder(folder.string()));
  EXPECT_FALSE(files_->Exists(folder.string()));
}

TEST_F(Win32FilesTest, FileHeldOpenIsNeitherDeletedNorReplaced) {
  write(at("held.exe"), "held");
  write(at("held.exe.new"), "new");
  auto wide = base::WideFromUtf8(at("held.exe")).value();
  // Another process's view: open for reading without sharing deletion.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto removed = files_->Remove(at("held.exe"));
  auto replaced = files_->Move(at("held.exe.new"), at("held.exe"));
  CloseHandle(h);
  EXPECT_FALSE(removed);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(content(at("held.exe")), "held");
  EXPECT_TRUE(files_->Remove(at("held.exe"))) << "deleted once it is closed";
}

TEST_F(Win32FilesTest, RemoveAtRebootIsRecorded) {
  write(at("leftover.exe"), "x");
  EXPECT_TRUE(files_->RemoveAtReboot(at("leftover.exe")));
  EXPECT_TRUE(files_->Exists(at("leftover.exe"))) << "nothing is deleted before the reboot";
}

TEST_F(Win32FilesTest, WaitsForTheEndOfAProcess) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi));
  CloseHandle(pi.hThread);
  // The limit only bounds the wait: the child ends by itself.
  EXPECT_TRUE(files_->WaitProcessEnd(pi.dwProcessId, std::chrono::minutes(2)));
  CloseHandle(pi.hProcess);
  EXPECT_EQ(files_->ProcessID(), GetCurrentProcessId());
  EXPECT_FALSE(files_->WaitProcessEnd(files_->ProcessID(), std::chrono::milliseconds(0)))
      << "this process is still running";
}

TEST_F(Win32FilesTest, TempFolderExistsWithoutTrailingBackslash) {
  const std::string temp = files_->TempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(files_->Exists(temp));
}

}  // namespace
}  // namespace quorvane::agentcmd
