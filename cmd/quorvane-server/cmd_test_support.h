#pragma once

// Shared by the command tests: captured standard streams and a temporary
// working folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"
#include "cli/captured_testing.h"
#include "netproxy/discovery.h"
#include "server_process.h"

namespace quorvane::servercmd::testing {

using cli::testing::Captured;

// Runs each test in a fresh temporary working folder with captured streams.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("servercmd");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->Path());
    proc_.Out = out_.File();
    proc_.Err = err_.File();
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  const std::filesystem::path& Dir() const { return dir_->Path(); }
  std::string Read(const std::string& name) const {
    auto text = base::ReadFile(Dir() / name);
    return text ? *text : std::string();
  }
  void Write(const std::string& name, std::string_view text) const {
    ASSERT_TRUE(base::WriteFileAtomic(Dir() / name, text, base::FileMode::OwnerOnly));
  }

  std::optional<base::TempDir> dir_;
  std::filesystem::path old_cwd_;
  Captured out_, err_;
  Process proc_;
};

// A command test whose process proxy is unset at its start and again at
// its end, so neither the machine's proxy nor one a test applied reaches
// another test.
class ProxyCommandTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    netproxy::InitProcess({}, nullptr);
  }
  void TearDown() override {
    netproxy::InitProcess({}, nullptr);
    CommandTest::TearDown();
  }
};

}  // namespace quorvane::servercmd::testing
