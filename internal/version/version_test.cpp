#include "version/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quorvane::version {
namespace {

TEST(VersionTest, Display) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {.name = "revision replaces build", .in = "v1.0.15.195+c74531c", .want = "v1.0.15-c74531c"},
      {.name = "build without revision", .in = "v1.0.15.195", .want = "v1.0.15-195"},
      {.name = "suffix without v", .in = "1.2.3.4-rc1", .want = "1.2.3-4-rc1"},
      {.name = "suffix and revision", .in = "v1.2.3.4-rc1+abc1234", .want = "v1.2.3-abc1234-rc1"},
      {.name = "empty revision", .in = "v1.2.3.4+", .want = "v1.2.3-4"},
      {.name = "three parts", .in = "v1.2.3", .want = "v1.2.3"},
      {.name = "capital V", .in = "V1.2.3.4", .want = "V1.2.3.4"},
      {.name = "letter part", .in = "v1.2.x.4", .want = "v1.2.x.4"},
      {.name = "empty part", .in = "v1..3.4", .want = "v1..3.4"},
      {.name = "five parts", .in = "v1.2.3.4.5", .want = "v1.2.3.4.5"},
      {.name = "empty", .in = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Display(c.in), c.want);
  }
}

TEST(VersionTest, InfoNamesBuild) {
  std::string info = Info();
  EXPECT_TRUE(info.starts_with(std::string(Version) + " (commit " + Commit + ", built " + Date + ", linux/"));
  EXPECT_EQ(std::string(Version).front(), 'v');
  EXPECT_EQ(std::string(Commit).size(), 7u);
  // The build's own version has the display form of a release.
  EXPECT_NE(Display(Version), Version);
  // Platform names the same system and architecture as Info.
  std::string platform = Platform();
  EXPECT_TRUE(platform.starts_with("linux-"));
  std::string arch = platform.substr(6);
  EXPECT_NE(info.find(", linux/" + arch + ", "), std::string::npos) << info;
  // The build's target, as the heartbeat and the program downloads name it.
  EXPECT_EQ(platform, QV_TARGET_PLATFORM);
  EXPECT_EQ(std::string(OS()) + "-" + std::string(Arch()), platform);
}

TEST(VersionTest, RevisionReadsBackFromTheProgramFile) {
  EXPECT_EQ(std::string_view(Revision).size(), 40u);
  EXPECT_TRUE(std::string_view(Revision).starts_with(Commit));
  std::ifstream in("/proc/self/exe", std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(RevisionIn(program), Revision);

  const struct {
    std::string_view name;
    std::string content, want;
  } kCases[] = {
      {.name = "none", .content = "no marker here", .want = ""},
      {.name = "marker without digits", .content = "quorvane-source-revision:", .want = ""},
      {.name = "39 digits", .content = "quorvane-source-revision:" + std::string(39, 'a') + "z", .want = ""},
      {.name = "upper case", .content = "quorvane-source-revision:" + std::string(40, 'A'), .want = ""},
      {.name = "second marker counts",
       .content = "quorvane-source-revision:-xquorvane-source-revision:" + std::string(40, 'b'),
       .want = std::string(40, 'b')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RevisionIn(c.content), c.want);
  }
}

}  // namespace
}  // namespace quorvane::version
