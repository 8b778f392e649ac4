// The installer's console over Win32.
#include <windows.h>

#include "winsetup/console.h"

namespace quorvane::winsetup {
namespace {

class win32Console final : public Console {
 public:
  int Attached() override {
    // Room for two ids tells "alone" from "shared"; the call returns the
    // whole count even when the list is too short.
    DWORD ids[2] = {};
    return static_cast<int>(::GetConsoleProcessList(ids, 2));
  }
  void Free() override { ::FreeConsole(); }
};

}  // namespace

std::unique_ptr<Console> NewWin32Console() { return std::make_unique<win32Console>(); }

}  // namespace quorvane::winsetup
