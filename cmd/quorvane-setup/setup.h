#pragma once

// quorvane-setup: the command line, the install and uninstall runs and the
// demonstration, as a library so tests call run in-process over a
// simulated machine.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "winsetup/desktop.h"
#include "winsetup/machine_layers.h"
#include "winsetup/payload.h"
#include "winsetup/sequence.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::setupcmd {

// The progress window as the runs drive it (setupui's Box on Windows).
class Window {
 public:
  virtual ~Window() = default;
  virtual void Begin(std::string_view key, double fraction) = 0;
  // address: the text's %s, a web address the user is to open; empty: none.
  virtual void Finish(std::string_view key, std::string_view address) = 0;
  virtual void Fail(std::string_view key) = 0;
  // Returns once the window has closed.
  virtual void Wait() = 0;
};

// What the runs work through.
struct Env {
  winsetup::Desktop* Session = nullptr;
  winsetup::Folders* Known = nullptr;
  // The clock of the waits (the web interface, the demonstration's pauses).
  const base::Clock* Clock = nullptr;
  // The installer's environment, read once at its start.
  config::Environment Config;
  // The installer's version text.
  std::string Version;
  // Opens the window in lang (empty: the user's language) with the "Open
  // log" action; fails where there is no window.
  std::function<Result<std::unique_ptr<Window>>(std::string lang, std::function<void()> open_log)> OpenWindow;
  // The payload tree of the running program.
  std::function<Result<std::shared_ptr<const winsetup::Tree>>()> PayloadTree;
  // The machine layer of a run; setup_exe is empty for a removal.
  std::function<std::shared_ptr<winsetup::System>(const logging::Logger& log, std::string setup_exe)> NewMachine;
  // Removes the installation of the inventory.
  std::function<Result<void>(const logging::Logger& log, const winsetup::Inventory& inv)> Remove;
  // The programs that hold an address's port, as a text.
  std::function<std::string(const logging::Logger& log, std::string_view addr)> HeldBy;
  // Whether the web interface answers within the limit (winsetup::WaitWeb).
  std::function<bool(std::string_view url, std::chrono::milliseconds limit)> WaitWeb;
  // Whether a listener can be opened on an address (winsetup::Bindable).
  std::function<Result<void>(std::string_view addr)> Bindable;
};

// The entry: the arguments without the program name; the exit code.
int run(std::span<const std::string> args, std::FILE* out, std::FILE* err, Env& env);

// Writes a default configuration when nothing exists at path. The address
// is 127.0.0.1:443, else 127.0.0.1:8443 when only that one is free.
winsetup::EnsureOutcome ensureConfig(const std::string& path, const logging::Logger& log, Env& env);

// The default configuration for a listen address, lines ended by CR LF.
std::string defaultConfig(std::string_view addr);

// This system's environment (Windows builds).
Env SystemEnv();

}  // namespace quorvane::setupcmd
