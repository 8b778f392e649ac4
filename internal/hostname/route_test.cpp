#include "hostname/route.h"

#include <gtest/gtest.h>

namespace quorvane::hostname {
namespace {

TEST(RoutedLocalAddressTest, LoopbackTargetAndTargetsThatAreNoIPv4Address) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    std::string_view target;
    std::optional<Bytes> want;
  } kCases[] = {
      {"127.0.0.1", Bytes{127, 0, 0, 1}},
      {"::1", std::nullopt},
      {"localhost", std::nullopt},
      {"127.0.0.256", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RoutedLocalAddress(c.target, 9), c.want);
  }
}

}  // namespace
}  // namespace quorvane::hostname
