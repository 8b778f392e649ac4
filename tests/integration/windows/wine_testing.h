#pragma once

// Runs a Windows program (or one of wine's own, such as reg) under wine for
// the tests of this folder, through cmake/wine-run.sh.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace quorvane::testing {

// Wine sees this machine's files through drive Z:, here in the Windows
// form with backslashes.
inline std::string WinePath(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The program and its arguments under wine in default_prefix, or in the
// wine session's prefix when one runs; its output, stderr merged.
inline base::CommandResult RunUnderWine(const std::string& default_prefix, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = {"bash", QV_WINE_RUN, default_prefix};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  std::map<std::string, std::string> env;
  // wine needs a home; a wine session's prefix and display carry over.
  for (const char* name : {"PATH", "HOME", "TMPDIR", "DISPLAY", "QV_WINEPREFIX"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  cmd.Env = env;
  cmd.Timeout = std::chrono::minutes(3);
  auto r = base::RunCommand(base::Context::Background(), cmd);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::CommandResult{};
}

}  // namespace quorvane::testing
