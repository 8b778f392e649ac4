#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfupdate/selfupdate.h"
#include "server_program.h"
#include "version/version.h"

namespace quorvane::servertest {
namespace {

namespace fs = std::filesystem;

// The built program stripped, and the same program stamped with the next
// build number (a version text of equal length), as an update would bring.
class UpdateProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make("update-programs").value());
    auto ctx = base::Context::Background();
    auto stripped = base::RunCommand(
        ctx, {.Args = {"strip", "-o", (dir_->Path() / "old").string(), ServerProgram()}, .Timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(stripped && stripped->ExitCode == 0) << (stripped ? stripped->Output : stripped.error().Message());
    old_version_ = new std::string(version::Version);
    new_version_ = new std::string(NextBuild(*old_version_));
    ASSERT_EQ(new_version_->size(), old_version_->size()) << *new_version_;
    std::string bytes = base::ReadFile(dir_->Path() / "old", 1u << 30).value();
    std::size_t replaced = 0;
    for (auto at = bytes.find(*old_version_); at != std::string::npos; at = bytes.find(*old_version_, at)) {
      bytes.replace(at, old_version_->size(), *new_version_);
      replaced++;
    }
    ASSERT_GT(replaced, 0u);
    ASSERT_TRUE(base::WriteFileAtomic(dir_->Path() / "new", bytes, base::FileMode::Executable));
  }
  static void TearDownTestSuite() {
    delete old_version_;
    delete new_version_;
    delete dir_;
  }

  // "v1.0.0.519+105f2c7" gives "v1.0.0.520+105f2c7"; a build number of
  // only nines gives a smaller one, which still tells the two apart.
  static std::string NextBuild(std::string v) {
    auto plus = v.find('+');
    auto end = plus == std::string::npos ? v.size() : plus;
    auto i = end;
    while (i > 0 && v[i - 1] >= '0' && v[i - 1] <= '9') {
      i--;
      if (v[i] != '9') {
        v[i]++;
        return v;
      }
      v[i] = '0';
    }
    return v;
  }

  void SetUp() override {
    work_.emplace(base::TempDir::Make("update-program").value());
    program_ = work_->Path() / "quorvane-server";
    at_ = selfupdate::Installation{.Program = program_, .ServiceAccount = ""};
  }

  // The folder as an update leaves it: the new program in place, the old
  // one as its backup, the update pending.
  void Updated() {
    fs::copy_file(dir_->Path() / "new", program_);
    fs::copy_file(dir_->Path() / "old", program_.string() + ".bak");
    ASSERT_TRUE(selfupdate::markPending(at_, *old_version_, *new_version_));
  }

  Outcome Run(std::vector<std::string> args) {
    auto o = RunProgram({.Args = std::move(args), .Dir = work_->Path(), .Program = program_.string()});
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Outcome{};
  }
  // The version the program file at p reports.
  std::string VersionAt() {
    Outcome o = Run({"version"});
    EXPECT_EQ(o.ExitCode, 0) << o.Err;
    auto words = base::Split(o.Out, " ");
    return words.size() > 1 ? std::string(words[1]) : "";
  }

  static base::TempDir* dir_;
  static std::string* old_version_;
  static std::string* new_version_;
  std::optional<base::TempDir> work_;
  fs::path program_;
  selfupdate::Installation at_;
};

base::TempDir* UpdateProgramTest::dir_ = nullptr;
std::string* UpdateProgramTest::old_version_ = nullptr;
std::string* UpdateProgramTest::new_version_ = nullptr;

TEST_F(UpdateProgramTest, RollbackSwapsBackAndForth) {
  Updated();
  ASSERT_EQ(VersionAt(), *new_version_);
  const std::string restored = "Previous version restored. Restart the service to run it: quorvane-server service restart\n";
  for (const std::string* want : {old_version_, new_version_, old_version_}) {
    SCOPED_TRACE(*want);
    Outcome o = Run({"rollback"});
    EXPECT_EQ(o.ExitCode, 0) << o.Err;
    EXPECT_EQ(o.Out, restored);
    EXPECT_EQ(VersionAt(), *want);
    EXPECT_TRUE(fs::exists(program_.string() + ".bak"));
    EXPECT_FALSE(fs::exists(program_.string() + ".rollback"));
  }
  EXPECT_EQ(selfupdate::RolledBackVersion(at_), "");
}

TEST_F(UpdateProgramTest, RollbackIsRefusedAfterAnAutomaticRollback) {
  Updated();
  auto aborted = selfupdate::AbortPending(at_, *new_version_);
  ASSERT_TRUE(aborted) << aborted.error().Message();
  ASSERT_TRUE(aborted->RolledBack);
  EXPECT_EQ(VersionAt(), *old_version_);
  Outcome o = Run({"rollback"});
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_EQ(o.Err, "error: rollback: nothing to roll back: version " + *new_version_ +
                       " failed and was already rolled back automatically, the previous version is installed\n");
  EXPECT_EQ(VersionAt(), *old_version_);
  EXPECT_TRUE(fs::exists(program_.string() + ".failed"));
}

}  // namespace
}  // namespace quorvane::servertest
