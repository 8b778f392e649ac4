#pragma once

// Bounded waits for tests: a test waits for what another thread does (never
// sleeps instead), gives up after a limit, and then says what it waited for.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace quorvane::base::testing {

// How long a test waits for an event before it gives up. Far longer than any
// such wait takes on a loaded machine with two cores: reaching it means the
// event is not coming, and the test fails instead of hanging.
inline constexpr std::chrono::milliseconds kWaitLimit{std::chrono::seconds(60)};

// Checks condition until it holds or limit passes. Succeeds as soon as it
// holds; otherwise fails with "gave up after <limit> waiting until <what>".
// Use it inside ASSERT_TRUE or EXPECT_TRUE.
[[nodiscard]] ::testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                                    std::chrono::milliseconds limit, std::string_view what);
[[nodiscard]] ::testing::AssertionResult Eventually(const std::function<bool()>& condition, std::string_view what);

// The number of threads this process runs now, for tests that check that
// work leaves no thread behind.
int ThreadCount();

}  // namespace quorvane::base::testing
