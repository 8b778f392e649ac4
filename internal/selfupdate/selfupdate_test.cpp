#include "selfupdate/selfupdate.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::selfupdate
