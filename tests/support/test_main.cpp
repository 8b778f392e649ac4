#include <csignal>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A peer that closes its socket early must fail the test, not kill it.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
