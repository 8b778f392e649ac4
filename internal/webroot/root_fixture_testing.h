#pragma once

// A web root in a temporary folder for the tests of both builds.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/file.h"

namespace quorvane::webroot::testing {

class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("webroot-test");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    root_ = tmp_->Path() / "www root";
    std::filesystem::create_directory(root_);
  }
  std::filesystem::path ChallengeDir() const { return root_ / ".well-known" / "acme-challenge"; }

  std::optional<base::TempDir> tmp_;
  std::filesystem::path root_;
};

}  // namespace quorvane::webroot::testing
