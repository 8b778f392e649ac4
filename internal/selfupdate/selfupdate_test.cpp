#include "selfupdate/selfupdate.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "selfupdate/manager.h"

namespace quorvane::selfupdate {
namespace {

TEST(ProgramPathTest, IsFoundOnceAndKept) {
  EXPECT_FALSE(ProgramPath().empty());
  EXPECT_EQ(ProgramPath(), ProgramPath());
  EXPECT_EQ(Here().Program, ProgramPath());
}

TEST(ProgramPathTest, AnUnknownProgramFailsEveryOperation) {
  const Installation nowhere{};
  for (auto r : {Recover(nowhere, "v1.0.0.1").error(), AbortPending(nowhere, "v1.0.0.1").error(),
                 Rollback(nowhere).error(), markPending(nowhere, "a", "b").error()}) {
    EXPECT_EQ(r.Message(), "find the program file: the system does not tell it");
  }
  EXPECT_EQ(RolledBackVersion(nowhere), "");
}

TEST(InContainerTest, OnlyTheExactFlagCounts) {
  const bool marked = std::filesystem::exists("/.dockerenv") || std::filesystem::exists("/run/.containerenv");
  ::setenv("QUORVANE_CONTAINER", "1", 1);
  EXPECT_TRUE(InContainer());
  for (const char* value : {"true", "yes", " 1", ""}) {
    SCOPED_TRACE(value);
    ::setenv("QUORVANE_CONTAINER", value, 1);
    EXPECT_EQ(InContainer(), marked);
  }
  ::unsetenv("QUORVANE_CONTAINER");
  EXPECT_EQ(InContainer(), marked);
}

}  // namespace
}  // namespace quorvane::selfupdate
