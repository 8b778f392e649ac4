#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file.h"
#include "selfupdate/feed_test_support.h"
#include "selfupdate/state_internal.h"
#include "selfupdate/steps_testing.h"
#include "selfupdate/updater.h"

namespace quorvane::selfupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::VersionScript;

class SwapTest : public ::testing::Test {
 protected:
  SwapTest() : dir_(base::TempDir::Make("swap").value()), p_(dir_.Path() / "quorvane-server") {
    EXPECT_TRUE(base::WriteFileAtomic(p_, old_, base::FileMode::Executable));
  }

  Result<void> Replace(std::string_view bytes) {
    return replaceExecutable(ctx_, {.Program = p_, .ServiceAccount = ""}, bytes, "v1.0.0.1", "v1.1.0.2");
  }

  // The names left in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  base::TempDir dir_;
  std::filesystem::path p_;
  const std::string old_ = VersionScript("v1.0.0.1", "old");
  const std::string new_ = VersionScript("v1.1.0.2", "new");
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SwapTest, TheNewProgramTakesThePlaceAndTheOldOneIsKept) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "quorvane-server.failed", "failed", base::FileMode::Executable));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "quorvane-server.bak", "older", base::FileMode::Executable));
  auto r = Replace(new_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::ReadFile(p_).value(), new_);
  EXPECT_EQ(base::ReadFile(p_.string() + ".bak").value(), old_);
  struct stat st{};
  ASSERT_EQ(::stat(p_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_THAT(Names(), ElementsAre("quorvane-server", "quorvane-server.bak", "quorvane-server.update.json"));
  // The record names the backup the swap kept.
  auto state = loadState({.Program = p_}).value();
  ASSERT_TRUE(state.Pending);
  EXPECT_EQ(state.Pending->From, "v1.0.0.1");
  EXPECT_EQ(state.Pending->To, "v1.1.0.2");
  EXPECT_EQ(state.Pending->BackupSHA256, testing::SHA256Hex(old_));
}

TEST_F(SwapTest, EachFailureKeepsTheOldProgramAndNoTemporaryFile) {
  const struct {
    std::string_view name;
    std::string point;  // a step made to fail, or empty
    std::string bytes;
    std::string want;
  } kCases[] = {
      {.name = "temporary file", .point = "swap.temp", .want = "stopped at swap.temp"},
      {.name = "write", .point = "swap.write", .want = "stopped at swap.write"},
      {.name = "mode", .point = "swap.mode", .want = "stopped at swap.mode"},
      {.name = "smoke run", .point = "swap.run", .want = "stopped at swap.run"},
      {.name = "record", .point = "state.save", .want = "record the pending update: stopped at state.save"},
      {.name = "link", .point = "swap.link", .want = "back up current binary: stopped at swap.link"},
      {.name = "rename", .point = "swap.rename", .want = "install new binary: stopped at swap.rename"},
      {.name = "no program at all", .bytes = "\x7f" "ELF garbage", .want = "new binary does not run: "},
      {.name = "fails to start", .bytes = "#!/bin/sh\nexit 3\n", .want = "new binary does not run: exit status 3"},
      {.name = "another version",
       .bytes = VersionScript("v1.1.0.3"),
       .want = "new binary does not run: it reports \"quorvane-server v1.1.0.3 ("},
      {.name = "another program", .bytes = "#!/bin/sh\necho hello\n", .want = "new binary does not run: it reports \"hello\""},
  };
  // The state the old program runs with, which a failed swap must leave.
  const std::string kept = R"({"skip":"v1.0.0.9"})";
  const auto state = p_.string() + ".update.json";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(state, kept, base::FileMode::Public));
    std::optional<testing::FailAt> fail;
    if (!c.point.empty()) fail.emplace(c.point);
    auto r = Replace(c.bytes.empty() ? new_ : c.bytes);
    fail.reset();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.want));
    EXPECT_EQ(base::ReadFile(p_).value(), old_);
    EXPECT_THAT(Names(), ElementsAre("quorvane-server", "quorvane-server.update.json"));
    EXPECT_EQ(loadState({.Program = p_}).value().Skip, "v1.0.0.9");
    EXPECT_FALSE(loadState({.Program = p_}).value().Pending);
  }
}

TEST_F(SwapTest, TheSmokeRunSeesNoEnvironmentButPath) {
  ::setenv("QUORVANE_SWAP_TEST_SECRET", "hunter2", 1);
  const std::string script =
      "#!/bin/sh\n[ -z \"$QUORVANE_SWAP_TEST_SECRET\" ] || exit 9\nread line && exit 8\n" +
      VersionScript("v1.1.0.2").substr(10);
  auto r = Replace(script);
  ::unsetenv("QUORVANE_SWAP_TEST_SECRET");
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(SwapTest, WritableProbesTheProgramsFolder) {
  ASSERT_TRUE(WritableAt(p_));
  EXPECT_THAT(Names(), ElementsAre("quorvane-server"));
  // A folder nobody may create files in, not even root.
  auto r = WritableAt("/proc/self/quorvane-server");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("create /proc/self/.quorvane-probe-"));
  auto unknown = WritableAt("");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "find the program file: the system does not tell it");
}

}  // namespace
}  // namespace quorvane::selfupdate
