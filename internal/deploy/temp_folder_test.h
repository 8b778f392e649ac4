#pragma once

// What the file tests of both systems share: a fresh folder per test and
// readings of what the writes left there.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"

namespace quorvane::deploy::testing {

inline std::string ReadOrMark(const std::filesystem::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<unreadable>";
}

// The staged temporaries in dir.
inline int TempFilesIn(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().filename().string().starts_with(".quorvane-");
  }
  return n;
}

inline Error Unwrapped(Error err) { return err; }

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("deploy-files");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  std::filesystem::path Dir() const { return tmp_->Path(); }
  std::optional<base::TempDir> tmp_;
};

}  // namespace quorvane::deploy::testing
