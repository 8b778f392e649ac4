#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace quorvane::peers {

// A TCP port in 20000-32767 that binds on 127.0.0.1 for TCP and UDP right
// now and that no test process was handed lately (base::testing::FreePort).
int FreePort();

// The nginx directive (for its http block) that offers the key-exchange
// groups our own TLS contexts offer, whatever the machine's OpenSSL
// configuration prefers: a comparison then measures the servers.
std::string NginxKeyExchangeGroups();

// Waits until 127.0.0.1:port accepts TCP connections, or the timeout passes.
bool WaitTCP(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct ProcessSpec {
  std::vector<std::string> Args;                 // Args[0] is searched on PATH
  std::map<std::string, std::string> Env;        // added to a minimal environment
  std::filesystem::path Dir;                     // working folder
  std::filesystem::path LogFile;                 // standard output and error
};

// A child process in its own process group, stopped (whole group) on destruction.
class Process {
 public:
  static Result<Process> Start(const ProcessSpec& spec);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  ~Process();

  int Pid() const { return pid_; }
  // Whether the process still runs (reaps it when it has ended).
  bool Alive();
  // SIGTERM, then SIGKILL after grace; waits for it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  explicit Process(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// A real program run for a test: its own temporary folder (mode 0755 so
// daemons that drop privileges can enter), its log, and a stop on
// destruction. When the running test has failed, the destructor prints the
// peer's log so the failure shows what the peer saw.
class Peer {
 public:
  explicit Peer(std::string name);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer();

  const std::string& Name() const { return name_; }
  const std::filesystem::path& Dir() const { return dir_->Path(); }
  std::filesystem::path LogPath() const { return Dir() / (name_ + ".log"); }
  std::string Log() const;

  // Starts the program with its log in LogPath(); fails when it cannot start.
  Result<void> Launch(std::vector<std::string> args, std::map<std::string, std::string> env = {});
  // Waits until the peer listens on TCP port; fails (with the log's tail) if it died or timed out.
  Result<void> WaitReady(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool Alive() { return proc_ && proc_->Alive(); }
  // The program's process ID, -1 before Launch (benchmarks read its CPU time).
  int Pid() const { return proc_ ? proc_->Pid() : -1; }
  // Stops the program's process group, then every process that still uses
  // the peer's folder (SIGTERM, SIGKILL after a grace period).
  void Stop();

  // Writes a file into the peer's folder.
  Result<std::filesystem::path> WriteFile(const std::string& name, std::string_view content);

 private:
  std::string name_;
  std::optional<base::TempDir> dir_;
  std::optional<Process> proc_;
};

// The processes other than this one whose working folder lies in dir or
// whose command line names it: a peer's daemons, also those that left its
// process group (postfix's master and a daemonized apache2 make sessions of
// their own).
std::vector<int> ProcessesUsing(const std::filesystem::path& dir);

// Runs a short helper command (openssl and the like) and fails with its output.
Result<std::string> RunTool(const std::vector<std::string>& args, const std::filesystem::path& dir = {});

// Whether a program is on PATH; tests skip with a clear message when a peer is missing.
bool HaveProgram(const std::string& name);

}  // namespace quorvane::peers
