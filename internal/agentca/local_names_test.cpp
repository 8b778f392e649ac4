#include <gtest/gtest.h>

#include "agentca/server.h"
#include "base/strings.h"

namespace quorvane::agentca {
namespace {

TEST(LocalNamesTest, StartsWithLocalhostAndLeavesOutLoopbackAndLinkLocal) {
  auto names = LocalNames();
  ASSERT_GE(names.size(), 1u);
  EXPECT_EQ(names[0], "localhost");
  for (std::size_t i = 2; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_FALSE(names[i].starts_with("127."));
    EXPECT_FALSE(names[i].starts_with("169.254."));
    EXPECT_NE(names[i], "::1");
    EXPECT_FALSE(base::ToLowerASCII(names[i]).starts_with("fe80:"));
  }
}

}  // namespace
}  // namespace quorvane::agentca
