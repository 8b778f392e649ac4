#pragma once

// Runs a Windows program (or one of wine's own, such as reg) under wine for
// the tests of this folder, through cmake/wine-run.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"

namespace quorvane::testing {

// Wine sees this machine's files through drive Z:, here in the Windows
// form with backslashes.
inline std::string WinePath(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// What wine needs of this process's environment: a home, and a wine
// session's prefix and display.
inline std::map<std::string, std::string> WineEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "TMPDIR", "DISPLAY", "QV_WINEPREFIX"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// The program and its arguments under wine in default_prefix, or in the
// wine session's prefix when one runs; its output, stderr merged.
// With in_session false, always in default_prefix; more is added to the
// environment.
inline base::CommandResult RunUnderWine(const std::string& default_prefix, const std::vector<std::string>& args,
                                        bool in_session = true, const std::map<std::string, std::string>& more = {}) {
  base::Command cmd;
  cmd.Args = {"bash", QV_WINE_RUN, default_prefix};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = WineEnv();
  if (!in_session) env.erase("QV_WINEPREFIX");
  for (const auto& [name, value] : more) env[name] = value;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  cmd.Env = env;
  cmd.Timeout = std::chrono::minutes(3);
  auto r = base::RunCommand(base::Context::Background(), cmd);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::CommandResult{};
}

// The Windows program's own process: wine runs it beside the start.exe
// that waits for it (and hands on its exit status) in the process
// wine-run.sh became, both in the process group the test started. -1 when
// none of the group's processes runs the program named exe.
inline int ProgramProcess(int group, std::string_view exe = "quorvane-server.exe") {
  namespace fs = std::filesystem;
  const std::string suffix = "\\" + std::string(exe);
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (::getpgid(pid) != group) continue;
    auto cmdline = base::ReadFile(it->path() / "cmdline");
    if (cmdline && std::string_view(cmdline->c_str()).ends_with(suffix)) return pid;
  }
  return -1;
}

}  // namespace quorvane::testing
