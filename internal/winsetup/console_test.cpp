#include "winsetup/console.h"

#include <gtest/gtest.h>

namespace quorvane::winsetup {
namespace {

class simConsole final : public Console {
 public:
  explicit simConsole(int attached) : attached_(attached) {}
  int Attached() override { return attached_; }
  void Free() override {
    ++frees;
    attached_ = 0;
  }
  int frees = 0;

 private:
  int attached_;
};

TEST(LeaveOwnConsoleTest, OnlyAConsoleMadeForThisProgramIsLeft) {
  const struct {
    std::string name;
    int attached;
    bool left;
  } kCases[] = {
      {"started by a double-click: the console is its own", 1, true},
      {"started from cmd.exe or a script: shared with the shell", 2, false},
      {"shared with a shell and its parent", 3, false},
      {"no console at all", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    simConsole console(c.attached);
    EXPECT_EQ(LeaveOwnConsole(console), c.left);
    EXPECT_EQ(console.frees, c.left ? 1 : 0);
  }
}

}  // namespace
}  // namespace quorvane::winsetup
