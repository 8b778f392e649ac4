#pragma once

// The command line of quorvane-agent.

#include <cstdio>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/flags.h"
#include "config/config.h"

namespace quorvane::agentcmd {

// What a command needs of its process.
struct process {
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  config::Environment Env;
  // Ends the run when it ends; the plain run adds the stop signals.
  base::Context Stop = base::Context::Background();
  bool WatchSignals = true;
};

// Writes line and a newline to the output stream at once, so a reader
// of the pipe sees each step as it happens.
void printLine(const process& proc, const std::string& line);

// Where the plain run's flags are found after parsing.
struct runFlags {
  std::string ConfigPath;
  bool Version = false;
};
std::unique_ptr<runFlags> defineFlags(cli::FlagSet& fs);

// The plain run: flags, the version line or the agent loop.
Result<void> run(const process& proc, std::span<const std::string> args);

// Runs the command the words name and returns the exit status: 0, 1 after
// "error: ..." on the error stream, 2 after a flag error and the usage.
int dispatch(const process& proc, std::span<const std::string> args);

}  // namespace quorvane::agentcmd
