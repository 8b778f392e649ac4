#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace quorvane::servertest {

// The program under test, as the build made it.
inline std::string ServerProgram() { return QV_SERVER_PROGRAM; }

struct RunSpec {
  std::vector<std::string> Args;           // after the program name
  std::map<std::string, std::string> Env;  // added to PATH and the sanitizers' settings
  std::filesystem::path Dir;               // working folder
  // Run as the unprivileged account "nobody" (only when this process is root).
  bool AsNobody = false;
  std::string Program = ServerProgram();
};

// One run of the program: its exit status and its two streams.
struct Outcome {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// A started program whose streams go to files until it ends.
class Running {
 public:
  static Result<Running> Start(const RunSpec& spec);
  Running(Running&&) noexcept;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  ~Running();

  int Pid() const { return pid_; }
  // What the program wrote to standard output so far.
  std::string Out() const;
  // What the program wrote to standard error so far.
  std::string Err() const;
  // Waits for the end, at most limit; kills the program after that.
  Result<Outcome> Wait(std::chrono::milliseconds limit = std::chrono::minutes(3));

 private:
  Running(base::TempDir dir, int pid) : dir_(std::move(dir)), pid_(pid) {}
  std::optional<base::TempDir> dir_;
  int pid_ = -1;
};

// Starts the program and waits for its end.
Result<Outcome> RunProgram(const RunSpec& spec);

// A loopback port with a listener on it, until Release or the end of the
// value: a port a test holds so that the program cannot listen there.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort() { Release(); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int Port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago, below the ephemeral range and
// claimed across the suite's processes: a program restarted on it must not
// find it taken by another test's outgoing connection.
int FreePort();

// Waits until cond holds, checking every few milliseconds, at most limit.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace quorvane::servertest
