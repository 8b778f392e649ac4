#pragma once

// Scripts compared byte for byte with files in testdata. With
// QUORVANE_UPDATE_GOLDEN=1 in the environment the files are written
// instead, to be reviewed before they are committed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file.h"

namespace quorvane::deploy::testing {

inline void ExpectGolden(std::string_view name, const std::string& got) {
  const std::filesystem::path path = std::filesystem::path(QV_PACKAGE_SOURCE_DIR) / "testdata" / name;
  if (const char* update = std::getenv("QUORVANE_UPDATE_GOLDEN"); update != nullptr && std::string_view(update) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(path, got, base::FileMode::Public)) << path;
    return;
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << path << ": " << want.error().Message();
  EXPECT_EQ(got, *want) << "differs from " << path;
}

}  // namespace quorvane::deploy::testing
