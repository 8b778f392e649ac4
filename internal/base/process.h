#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::base {

// Sentinels of RunCommand.
inline constexpr Sentinel ErrCommandTimeout{"command timed out"};
inline constexpr Sentinel ErrCommandNotFound{"command not found"};

struct Command {
  // Program and arguments; Args[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> Args;
  // The child's whole environment. Unset: an empty environment plus PATH,
  // so no secret of this process leaks to the child by accident.
  std::optional<std::map<std::string, std::string>> Env;
  // Working folder; empty keeps ours.
  std::filesystem::path Dir;
  // Written to the child's standard input, which is then closed.
  std::string Stdin;
  // Zero means no limit of its own (the context still applies).
  std::chrono::nanoseconds Timeout{0};
  // Output beyond this is dropped (the child keeps running).
  std::size_t MaxOutput = 4u << 20;
  // Standard error goes to /dev/null instead of into Output.
  bool StderrToNull = false;
};

struct CommandResult {
  int ExitCode = -1;        // exit status, or -1 when killed by a signal
  int Signal = 0;           // the signal that ended it, if any
  std::string Output;       // standard output and standard error, merged (or standard output alone)
  bool OutputTruncated = false;
};

// Runs a program in a process group of its own and collects its output. On
// timeout or when ctx ends the whole group is killed (SIGKILL) and the error
// carries ErrCommandTimeout or the context's sentinel; the output so far is in
// the error's message only as far as the caller adds it. A non-zero exit is no
// error: callers judge ExitCode.
Result<CommandResult> RunCommand(const Context& ctx, const Command& cmd);

// Starts program in a process group of its own with exactly env, its
// standard input, output and error on the given descriptors, and signals at
// their defaults. Returns the child's pid; the caller waits for it.
struct SpawnSpec {
  std::string Program;  // a path, as FindExecutable returns
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::filesystem::path Dir;
  int StdinFD = -1, StdoutFD = -1, StderrFD = -1;  // -1 keeps ours
};
Result<int> SpawnInGroup(const SpawnSpec& spec);

// The path of name when it holds a "/", else the first executable of that
// name on path (a ":"-separated list); empty when there is none.
std::string FindExecutable(const std::string& name, std::string_view path);

// The current process's environment, as a map.
std::map<std::string, std::string> CurrentEnvironment();

// The arguments the program was started with, after its name, in UTF-8 as
// main's argc and argv name them. On Windows they are read again from the
// wide command line: argv holds them in the ANSI code page, which turns
// letters outside it into other bytes or question marks.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace quorvane::base
