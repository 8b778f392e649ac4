#pragma once

// A temporary folder with config files in it, and reading a localisable
// error back, for the package's tests.

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "i18n/message.h"

namespace quorvane::config {

class ConfigFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("config-test");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  std::filesystem::path Dir() const { return dir_->Path(); }
  // Writes name (folders created) and returns its path.
  std::string Write(const std::string& name, std::string_view text) {
    auto p = Dir() / name;
    std::filesystem::create_directories(p.parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(p, text, base::FileMode::OwnerOnly));
    return p.string();
  }
  static std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : "";
  }

 private:
  std::optional<base::TempDir> dir_;
};

// Runs every writer for rounds rounds (round i gets i), each on a thread of
// its own, all at once. Gives the first failure of each, empty when none.
inline std::vector<std::string> WriteConcurrently(const std::vector<std::function<Result<void>(int)>>& writers,
                                                  int rounds) {
  std::vector<std::string> failures(writers.size());
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < writers.size(); t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds && failures[t].empty(); i++) {
        if (auto r = writers[t](i); !r) failures[t] = r.error().Message();
      }
    });
  }
  threads.clear();
  return failures;
}

// The arguments of err's localisable part as texts (its cause not included).
inline std::vector<std::string> LocalizedArgs(const i18n::LocalizedError& loc) {
  std::vector<std::string> args;
  for (const auto& a : loc.Args) args.push_back(a.String());
  return args;
}

}  // namespace quorvane::config
