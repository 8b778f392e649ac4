#pragma once

// What the installer's runs ask of the session they run in: the elevated
// token, the single-instance mutex, programs started for the person at the
// desktop (the browser, Notepad) or left running hidden (the cleaner), and
// the installer's own file. A Win32 implementation (Windows builds) and a
// simulation (winsetup testing) share it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "winsetup/machine_layers.h"

namespace quorvane::winsetup {

// CreateMutex fails with this when the name exists already (system error
// 183) or its holder denies access (5).
inline constexpr Sentinel ErrMutexTaken{"the named mutex exists already"};

// How a program that the installer starts appears on the desktop.
enum class Show { Hidden, Shown };

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Whether this process runs with an elevated token.
  virtual bool Elevated() = 0;
  // Creates the system-wide named mutex without taking it; the function
  // closes the handle.
  virtual Result<std::function<void()>> CreateMutex(std::string_view name) = 0;
  // Starts program with the command line `"program"` + args as the user who
  // owns the desktop's shell, with that user's own environment; no wait.
  virtual Result<void> StartAsShellUser(std::string_view program, std::string_view args) = 0;
  // Starts program with args (each quoted by the Windows rule) in folder;
  // no wait, no handle kept. Hidden: no window and no console window (the
  // cleaner); Shown: its window as the program opens it (Notepad).
  virtual Result<void> Start(std::string_view program, const std::vector<std::string>& args, std::string_view folder,
                             Show show) = 0;
  // This program's file.
  virtual Result<std::string> SelfPath() = 0;
  virtual std::uint32_t SelfID() = 0;
  // The user's temporary folder.
  virtual std::string TempDir() = 0;
};

// This session (Windows builds).
std::unique_ptr<Desktop> NewWin32Desktop();

// The installer's guard against a second one in any session: the release
// function, or "another Quorvane setup is running".
Result<std::function<void()>> Single(Desktop& desktop);

// Starts Notepad with the log; nothing for an empty path, a failure is ignored.
void ShowLog(Desktop& desktop, Folders& folders, std::string_view path);

// Whether a TCP connection to the address's host and port opens within the
// limit, one attempt (up to 1 s) every 200 ms, at least one.
bool WaitWeb(std::string_view url, std::chrono::milliseconds limit, const base::Clock& clock);

// The http or https address with the scheme lower-cased and every double
// quote, blank and control character percent-encoded, so the text can stand
// quoted on a command line; "not a web address: %q" otherwise.
Result<std::string> browserAddress(std::string_view url);

// Opens the address in the desktop user's default browser, through Windows
// Explorer started as that user.
Result<void> OpenAsShellUser(Desktop& desktop, Folders& folders, std::string_view url);

}  // namespace quorvane::winsetup
