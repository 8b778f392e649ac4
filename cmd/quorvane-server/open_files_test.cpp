#include "open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quorvane::servercmd {
namespace {

TEST(OpenFilesTest, SoftLimitIsRaisedToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = lim;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  openFileLimit got = raiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(got.Soft, static_cast<std::uint64_t>(now.rlim_cur));
  EXPECT_EQ(got.Hard, static_cast<std::uint64_t>(lim.rlim_max));
  EXPECT_GT(got.Soft, 256u);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(OpenFilesTest, WarningNamesTheLimitWhenItIsTooLow) {
  const std::uint64_t needed = openFilesNeeded(2);
  EXPECT_GT(needed, 2 * 1024u) << "two listeners need more than a default service gets";
  const struct {
    std::string_view name;
    std::uint64_t soft;
    bool warns;
  } kCases[] = {
      {.name = "a default service", .soft = 1024, .warns = true},
      {.name = "one short", .soft = needed - 1, .warns = true},
      {.name = "enough", .soft = needed, .warns = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string w = openFileWarning(c.soft, needed);
    EXPECT_EQ(!w.empty(), c.warns) << w;
    if (c.warns) {
      EXPECT_NE(w.find("open-file limit is " + std::to_string(c.soft)), std::string::npos) << w;
      EXPECT_NE(w.find(std::to_string(needed)), std::string::npos) << w;
    }
  }
}

}  // namespace
}  // namespace quorvane::servercmd
