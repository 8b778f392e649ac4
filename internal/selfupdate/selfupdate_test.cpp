#include "selfupdate/selfupdate.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace quorvane::selfupdate {
namespace {

TEST(RollbackTest, WithoutBackupThereIsNothingToRollBackTo) {
  auto dir = base::TempDir::Make("rollback");
  ASSERT_TRUE(dir);
  auto program = dir->Path() / "quorvane-server";
  ASSERT_TRUE(base::WriteFileAtomic(program, "new", base::FileMode::Executable));
  auto r = RollbackProgram(program);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no backup to roll back to");
}

TEST(RollbackTest, AnUncheckedBackupIsNeverPutBack) {
  auto dir = base::TempDir::Make("rollback");
  ASSERT_TRUE(dir);
  auto program = dir->Path() / "quorvane-server";
  ASSERT_TRUE(base::WriteFileAtomic(program, "new", base::FileMode::Executable));
  ASSERT_TRUE(base::WriteFileAtomic(dir->Path() / "quorvane-server.bak", "old", base::FileMode::Executable));
  auto r = RollbackProgram(program);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("the backup is not restored: ")) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(program), "new");
  EXPECT_EQ(*base::ReadFile(dir->Path() / "quorvane-server.bak"), "old");
}

TEST(RollbackTest, NothingIsPendingAtStart) {
  auto recovered = Recover("v1.0.0.1+abcdef0");
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->RolledBack);
  EXPECT_EQ(recovered->Attempts, 0);
  auto aborted = AbortPending("v1.0.0.1+abcdef0");
  ASSERT_TRUE(aborted);
  EXPECT_FALSE(aborted->RolledBack);
  EXPECT_EQ(RolledBackVersion(), "");
  EXPECT_FALSE(ProgramPath().empty());
  EXPECT_EQ(ProgramPath(), ProgramPath());
}

}  // namespace
}  // namespace quorvane::selfupdate
