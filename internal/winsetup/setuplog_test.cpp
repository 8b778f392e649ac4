#include "winsetup/setuplog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/timefmt.h"
#include "winsetup/tree_testing.h"

namespace quorvane::winsetup {
namespace {

using testing::ReadFileForTest;
using testing::WriteTestFile;

TEST(SetupLogTest, OpenKeepsOneEarlierLogAndCarriesTheBufferOver) {
  auto tmp = base::TempDir::Make("setuplog").value();
  const auto path = tmp.Path() / "quorvane-setup.log";
  WriteTestFile(path, "last run\n");
  WriteTestFile(tmp.Path() / "quorvane-setup.log.1", "the run before\n");
  Log log;
  log.Write("first\n");
  log.Write("second\n");
  EXPECT_EQ(log.Path(), "");
  ASSERT_TRUE(log.Open(path.string()));
  log.Write("third\n");
  EXPECT_EQ(log.Path(), path.string());
  EXPECT_EQ(ReadFileForTest(path), "first\nsecond\nthird\n");
  EXPECT_EQ(ReadFileForTest(tmp.Path() / "quorvane-setup.log.1"), "last run\n");
  log.Close();
  log.Write("after close\n");
  EXPECT_EQ(ReadFileForTest(path), "first\nsecond\nthird\n") << "closed: the file takes nothing more";
  EXPECT_EQ(log.Path(), path.string()) << "the path stays for Open log";
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST(SetupLogTest, AFailedOpenKeepsEverythingInMemory) {
  auto tmp = base::TempDir::Make("setuplog").value();
  Log log;
  log.Write("kept\n");
  EXPECT_FALSE(log.Open((tmp.Path() / "missing" / "quorvane-setup.log").string()));
  EXPECT_EQ(log.Path(), "");
  const auto later = tmp.Path() / "quorvane-setup-20261219-120000.log";
  ASSERT_TRUE(log.Open(later.string()));
  EXPECT_EQ(ReadFileForTest(later), "kept\n");
}

TEST(SetupLogTest, RecordsFromManyThreadsStayWhole) {
  auto tmp = base::TempDir::Make("setuplog").value();
  const auto path = tmp.Path() / "quorvane-setup.log";
  Log log;
  std::vector<std::thread> writers;
  const std::string line(200, 'r');
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.Write(line + "\n");
    });
  }
  ASSERT_TRUE(log.Open(path.string()));
  for (auto& w : writers) w.join();
  const std::string all = ReadFileForTest(path);
  EXPECT_EQ(all.size(), 4u * 200 * (line.size() + 1));
  for (std::size_t at = 0; at < all.size(); at += line.size() + 1) {
    ASSERT_EQ(all.substr(at, line.size() + 1), line + "\n") << "at " << at;
  }
}

TEST(SetupLogTest, TimedPathsAreInUTC) {
  const base::Time t = base::FromUnix(1797678305);  // 2026-12-19 11:05:05 UTC
  EXPECT_EQ(TimedLogPath("T", "quorvane-uninstall", t),
            base::UTF8Of(base::PathFromUTF8("T") / "quorvane-uninstall-20261219-110505.log"));
}

}  // namespace
}  // namespace quorvane::winsetup
