#include <csignal>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A peer that closes its socket early must fail the test, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
