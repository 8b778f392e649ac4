#pragma once

// The console of the installer. It is a console program, so that cmd.exe,
// PowerShell and batch files wait for it, see its standard error and get its
// exit code. Started by a double-click it gets a console window of its own
// beside the progress window; that console it leaves at once.

#include <memory>

namespace quorvane::winsetup {

class Console {
 public:
  virtual ~Console() = default;
  // How many processes are attached to this process's console, this one
  // included (GetConsoleProcessList); 0 without a console.
  virtual int Attached() = 0;
  // Detaches this process from its console (FreeConsole); a console that no
  // process is attached to any more closes its window.
  virtual void Free() = 0;
};

// Leaves the console when this process is alone on it: Windows made it for
// this program, as for a start from Explorer. A console shared with the
// starting shell or script stays, and so do redirected standard handles,
// which are no console's. Returns whether it left.
bool LeaveOwnConsole(Console& console);

// This process's console (Windows builds).
std::unique_ptr<Console> NewWin32Console();

}  // namespace quorvane::winsetup
