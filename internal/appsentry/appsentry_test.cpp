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

TEST(EntryTest, WriteFillsEveryValueAndOverwrites) {
  auto reg = winreg::NewSimRegistry();
  ASSERT_TRUE(Write(*reg, "v1.0.15.195+c74531c", "D:\\Old", "D:\\Old\\q.exe", "D:\\Old\\setup.exe", 10));
  ASSERT_TRUE(Write(*reg, "v1.0.15.195+c74531c", "C:\\Program Files\\Quorvane", "C:\\Program Files\\Quorvane\\quorvane-server.exe",
                    "C:\\Program Files\\Quorvane\\quorvane-setup.exe", 5u * 1024 * 1024));
  auto key = reg->Open(kEntryKey, winreg::Query);
  ASSERT_TRUE(key);
  const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"DisplayName", "Quorvane"},
      {"Publisher", QV_WANT_MAKER_NAME},
      {"HelpLink", QV_WANT_MAKER_URL},
      {"DisplayVersion", "v1.0.15-c74531c"},
      {"DisplayIcon", "C:\\Program Files\\Quorvane\\quorvane-server.exe,0"},
      {"InstallLocation", "C:\\Program Files\\Quorvane"},
      {"UninstallString", "\"C:\\Program Files\\Quorvane\\quorvane-setup.exe\" --uninstall"},
      {"QuietUninstallString", "\"C:\\Program Files\\Quorvane\\quorvane-setup.exe\" --uninstall --silent"},
  };
  for (const auto& [name, want] : kTexts) {
    SCOPED_TRACE(name);
    EXPECT_EQ((*key)->String(name).value_or("<missing>"), want);
  }
  EXPECT_EQ((*key)->DWord("NoModify").value_or(0), 1u);
  EXPECT_EQ((*key)->DWord("NoRepair").value_or(0), 1u);
  EXPECT_EQ((*key)->DWord("EstimatedSize").value_or(0), 5u * 1024);
  EXPECT_EQ(InstallLocation(*reg), "C:\\Program Files\\Quorvane");
}

TEST(EntryTest, EstimatedSizeInWholeKiB) {
  const struct {
    std::uint64_t bytes;
    std::uint32_t want;
  } kCases[] = {{0, 0}, {1023, 0}, {1024, 1}, {1048576, 1024}, {~std::uint64_t{0}, 0xffffffffu}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EstimatedSize(c.bytes), c.want);
  }
}

TEST(EntryTest, WriteStopsAtTheFirstFailure) {
  auto reg = winreg::NewSimRegistry();
  reg->FailSet(kEntryKey, Error("Access is denied."));
  auto written = Write(*reg, "v1.0.0.1", "C:\\Q", "C:\\Q\\q.exe", "C:\\Q\\s.exe", 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "Access is denied.");
}

TEST(EntryTest, NoEntryGivesAnEmptyLocationAndRemoveSucceeds) {
  auto reg = winreg::NewSimRegistry();
  EXPECT_EQ(InstallLocation(*reg), "");
  EXPECT_TRUE(Remove(*reg));
  ASSERT_TRUE(Write(*reg, "v1.0.0.1", "C:\\Q", "C:\\Q\\q.exe", "C:\\Q\\s.exe", 1));
  EXPECT_TRUE(Remove(*reg));
  EXPECT_FALSE(reg->Open(kEntryKey, winreg::Query));
  EXPECT_EQ(InstallLocation(*reg), "");
}

TEST(EntryTest, LocationOfAnotherTypeIsEmpty) {
  auto reg = winreg::NewSimRegistry();
  auto key = reg->Create(kEntryKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->SetDWord("InstallLocation", 7));
  EXPECT_EQ(InstallLocation(*reg), "");
}

}  // namespace
}  // namespace quorvane::appsentry
