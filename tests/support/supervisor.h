#pragma once

// A stand-in for systemd (not process 1 in tests) with the unit semantics
// the server's unit relies on: it runs ExecStart, and with
// Restart=on-failure starts it again RestartSec after a non-zero exit or a
// death by signal; a clean exit or Stop ends the service.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quorvane::testsupport {

struct UnitSpec {
  // Program path and arguments.
  std::vector<std::string> ExecStart;
  std::map<std::string, std::string> Env;
  std::filesystem::path WorkingDirectory;
  // Shortened from the unit's 10 s.
  std::chrono::milliseconds RestartSec{200};
  // Standard output and error of every run, appended.
  std::filesystem::path Log;
  // Called after run n (from 1) ended with its status, before any restart.
  std::function<void(int n, int status)> AfterRun;
  // Called before run n (from 1) starts.
  std::function<void(int n)> BeforeRun;
};

class Supervisor {
 public:
  static Result<std::unique_ptr<Supervisor>> Start(UnitSpec spec);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Each ended run's status: its exit code, or minus the signal that ended it.
  std::vector<int> Ended() const;
  int Starts() const;
  bool IsActive() const;
  // The current run's process, -1 between runs.
  int Pid() const;
  // Kills the current run with SIGKILL; the unit restarts it.
  void Kill();
  // Stops the service: SIGTERM, then waits for the run to end; no restart.
  void Stop();
  // As systemctl restart: SIGTERM to the current run, and once it ended,
  // whatever its status, the next run starts at once.
  void Restart();
  std::string Log() const;

 private:
  explicit Supervisor(UnitSpec spec) : spec_(std::move(spec)) {}
  void loop();

  UnitSpec spec_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool restarting_ = false;
  int pid_ = -1;
  int starts_ = 0;
  std::vector<int> ended_;
  std::thread thread_;
};

}  // namespace quorvane::testsupport
