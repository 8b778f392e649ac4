#pragma once

// The command line of quorvane-server: the command word, the server run's
// flags, the usage text, the version line and the rollback command.

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "cli/flags.h"
#include "server_process.h"

namespace quorvane::servercmd {

// Runs the command the words name (the program name left out). A failure
// is returned for main to print as "error: <text>" with exit status 1.
Result<void> dispatch(const Process& proc, std::span<const std::string> args);

// The server run over the words: flags, then start-up and the run.
Result<void> runServer(const Process& proc, std::span<const std::string> args);

struct serverFlags {
  std::string config;
  bool version = false;
  bool service = false;
  bool noTUI = false;
};

// Defines -config, -version, -service and -no-tui on fs, bound to the
// returned values (which stay where they are while the pointer is moved).
std::unique_ptr<serverFlags> defineServerFlags(cli::FlagSet& fs);

// The rollback command: protects the program folder, then puts back the
// program file the last self-update replaced.
Result<void> runRollback(const Process& proc);

// The twelve lines of the usage text.
void printUsage(std::FILE* out);
// "quorvane-server " and the version information, one line.
void printVersion(std::FILE* out);

// Whether standard input and standard output are both terminals; false
// when either cannot be asked.
bool isInteractiveTerminal();

}  // namespace quorvane::servercmd
