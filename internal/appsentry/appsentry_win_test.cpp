// SyncVersion over the machine's registry under wine: the entry of this
// program's folder shows the running version; another folder's is left alone.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "appsentry/appsentry.h"
#include "base/wintext.h"
#include "winreg/winreg.h"

namespace quorvane::appsentry {
namespace {

std::string selfFolder() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  const std::string self = base::Utf8FromWide(path);
  return self.substr(0, self.find_last_of('\\'));
}

TEST(Win32SyncVersionTest, TheEntryOfThisFolderShowsTheRunningVersion) {
  const struct {
    std::string name, location, want;
  } kCases[] = {
      {"this folder", selfFolder(), "v2.3.4-abcdef0"},
      {"another folder", "C:\\Elsewhere\\Quorvane", "v1.0.0-1"},
  };
  auto reg = winreg::NewWin32Registry();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      auto key = reg->Create(kEntryKey);
      ASSERT_TRUE(key) << key.error().Message();
      ASSERT_TRUE((*key)->SetString("InstallLocation", c.location));
      ASSERT_TRUE((*key)->SetString("DisplayVersion", "v1.0.0-1"));
    }
    auto synced = SyncVersion("v2.3.4.5+abcdef0");
    ASSERT_TRUE(synced) << synced.error().Message();
    auto shown = reg->Open(kEntryKey, winreg::Query).value()->String("DisplayVersion");
    EXPECT_EQ(shown.value_or("<missing>"), c.want);
    ASSERT_TRUE(Remove(*reg));
  }
  EXPECT_TRUE(SyncVersion("v2.3.4.5+abcdef0")) << "no entry: nothing to keep current";
}

}  // namespace
}  // namespace quorvane::appsentry
