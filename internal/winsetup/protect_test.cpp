#include "winsetup/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "logging/logging.h"

namespace quorvane::winsetup {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string Logged(const ProtectReport& report) {
  auto buffer = std::make_shared<logging::LineBuffer>();
  logging::Logger logger(logging::Level::Debug, logging::Format::Text, buffer);
  report.Log(logger);
  std::string out;
  for (const auto& l : buffer->Lines()) out += l + "\n";
  return out;
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("protect");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(base::WriteFileAtomic(Path("config.yaml"), "server: {}\n", base::FileMode::Public));
    ASSERT_TRUE(base::WriteFileAtomic(Path("quorvane.db"), "", base::FileMode::Public));
  }
  std::string Path(const std::string& name) const { return (dir_->Path() / name).string(); }
  Layout Installation() const {
    return {.Exe = "", .Config = Path("config.yaml"), .Database = Path("quorvane.db"), .DataDir = Path("data")};
  }

  std::optional<base::TempDir> dir_;
};

TEST_F(ProtectTest, CheckOnlyCreatesTheDataFolderAndChangesNothingElse) {
  auto report = Protect(Installation(), {.Fix = false, .KeepSelf = true, .CreateData = true});
  EXPECT_EQ(ModeOf(Path("data")), 0700u);
  EXPECT_EQ(ModeOf(Path("config.yaml")), 0644u);
  EXPECT_EQ(ModeOf(Path("quorvane.db")), 0644u);
  ASSERT_EQ(report.Open.size(), 2u);
  EXPECT_EQ(report.Open[0].Path, Path("config.yaml"));
  EXPECT_EQ(report.Closed, 0);
  EXPECT_TRUE(report.Errs.empty());
  std::string log = Logged(report);
  EXPECT_NE(log.find("Nothing was changed"), std::string::npos) << log;
  EXPECT_NE(log.find("when it runs as a service or as root"), std::string::npos) << log;
  EXPECT_EQ(log.find("Administrators"), std::string::npos) << "Windows' accounts in a Linux log: " << log;
  EXPECT_NE(log.find("entries=2"), std::string::npos) << log;
}

TEST_F(ProtectTest, RepairNarrowsFilesAndFolder) {
  ASSERT_EQ(::mkdir(Path("data").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(Path("quorvane.db-wal"), "", base::FileMode::Public));
  auto report = Protect(Installation(), {.Fix = true, .KeepSelf = true, .CreateData = false});
  EXPECT_EQ(ModeOf(Path("data")), 0700u);
  EXPECT_EQ(ModeOf(Path("config.yaml")), 0600u);
  EXPECT_EQ(ModeOf(Path("quorvane.db")), 0600u);
  EXPECT_EQ(ModeOf(Path("quorvane.db-wal")), 0600u);
  EXPECT_FALSE(fs::exists(Path("quorvane.db-shm")));
  EXPECT_EQ(report.Closed, 4);
  const std::string log = Logged(report);
  EXPECT_NE(log.find("access rules repaired"), std::string::npos) << log;
  EXPECT_NE(log.find("now only root and the account the server runs as can"), std::string::npos) << log;
  EXPECT_EQ(log.find("SYSTEM"), std::string::npos) << "Windows' accounts in a Linux log: " << log;
  // A second pass finds nothing to say.
  EXPECT_EQ(Logged(Protect(Installation(), {.Fix = true, .KeepSelf = true})), "");
}

TEST_F(ProtectTest, SharedDataFoldersAndLinksAreLeftAlone) {
  ASSERT_EQ(::symlink(Path("config.yaml").c_str(), Path("link.yaml").c_str()), 0);
  const struct {
    std::string_view name;
    std::string data_dir;
  } kCases[] = {
      {.name = "system folder", .data_dir = "/tmp"},
      {.name = "root", .data_dir = "/"},
      {.name = "the configuration's folder", .data_dir = dir_->Path().string()},
      {.name = "a parent of the configuration's folder", .data_dir = dir_->Path().parent_path().string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    unsigned before = ModeOf(c.data_dir);
    Layout layout{.Config = Path("link.yaml"), .DataDir = c.data_dir};
    auto report = Protect(layout, {.Fix = true, .CreateData = true});
    EXPECT_EQ(ModeOf(c.data_dir), before);
    EXPECT_EQ(report.Shared, std::vector<std::string>{c.data_dir});
    EXPECT_EQ(report.Links, std::vector<std::string>{Path("link.yaml")});
    EXPECT_EQ(ModeOf(Path("config.yaml")), 0644u) << "the link's target is not touched";
    std::string log = Logged(report);
    EXPECT_NE(log.find("server.data_dir is a folder other programs use as well"), std::string::npos) << log;
    EXPECT_NE(log.find("links in the installation are left as they are"), std::string::npos) << log;
  }
}

TEST(ProtectEmptyTest, AnEmptyLayoutDoesAndLogsNothing) {
  auto report = Protect({}, {.Fix = true, .CreateData = true});
  EXPECT_EQ(report.Checked, 0);
  EXPECT_EQ(Logged(report), "");
}

}  // namespace
}  // namespace quorvane::winsetup
