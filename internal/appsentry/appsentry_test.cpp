#include "appsentry/appsentry.h"

#include <gtest/gtest.h>

#include "winreg/winreg.h"

namespace quorvane::appsentry {
namespace {

constexpr std::string_view kProgram = "C:\\Program Files\\Quorvane\\quorvane-server.exe";

TEST(SyncVersionTest, OnlyTheEntryOfThisFolderIsKeptCurrent) {
  const struct {
    std::string_view name;
    std::string location;  // empty: no key at all
    std::string shown;
    std::string want;      // DisplayVersion afterwards
    int writes;
  } kCases[] = {
      {.name = "no entry", .want = "", .writes = 0},
      {.name = "another folder", .location = "D:\\Quorvane", .shown = "v1.0.0-1", .want = "v1.0.0-1", .writes = 0},
      {.name = "this folder", .location = "C:\\Program Files\\Quorvane", .shown = "v1.0.0-1", .want = "v1.1.0-abcdef0", .writes = 1},
      {.name = "other letter case and a trailing separator",
       .location = "c:\\program files\\QUORVANE\\",
       .shown = "v1.0.0-1",
       .want = "v1.1.0-abcdef0",
       .writes = 1},
      {.name = "forward slashes and dots", .location = "C:/Program Files/./Quorvane/bin/..", .want = "v1.1.0-abcdef0", .writes = 1},
      {.name = "already current", .location = "C:\\Program Files\\Quorvane", .shown = "v1.1.0-abcdef0", .want = "v1.1.0-abcdef0", .writes = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reg = winreg::NewSimRegistry();
    if (!c.location.empty()) {
      auto key = reg->Create(kEntryKey).value();
      ASSERT_TRUE(key->SetString("InstallLocation", c.location));
      if (!c.shown.empty()) {
        ASSERT_TRUE(key->SetString("DisplayVersion", c.shown));
      }
    }
    const int before = reg->Writes();
    ASSERT_TRUE(SyncVersionIn(*reg, kProgram, "v1.1.0.7+abcdef0"));
    EXPECT_EQ(reg->Writes() - before, c.writes);
    if (c.location.empty()) continue;
    auto shown = reg->Open(kEntryKey, winreg::Query).value()->String("DisplayVersion");
    EXPECT_EQ(shown ? *shown : "", c.want);
  }
}

TEST(SyncVersionTest, AnEntryThatCannotBeOpenedIsAnError) {
  auto reg = winreg::NewSimRegistry();
  reg->FailOpen(kEntryKey, Error("access is denied"));
  auto r = SyncVersionIn(*reg, kProgram, "v1.1.0.7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "access is denied");
  EXPECT_TRUE(SyncVersion("v1.1.0.7"));
}

}  // namespace
}  // namespace quorvane::appsentry
