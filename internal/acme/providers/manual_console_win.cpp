// The manual provider's console on Windows: the process's console window,
// whose input handle is waited on as poll waits on a terminal.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "acme/providers/providers.h"

namespace quorvane::acme::providers {

ManualConsole ProcessConsole() {
  ManualConsole c;
  c.Interactive = _isatty(_fileno(stdin)) != 0 && _isatty(_fileno(stdout)) != 0;
  c.Print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  c.WaitForEnter = [](const base::Context& ctx) -> Result<void> {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return Error("manual DNS provider: cannot read the console");
    // Short waits on the console, so a canceled order ends promptly. The
    // console queues mouse and focus events too: only Enter counts.
    while (true) {
      QV_RETURN_IF_ERROR(ctx.Check());
      const DWORD w = ::WaitForSingleObject(in, 200);
      if (w == WAIT_TIMEOUT) continue;
      if (w != WAIT_OBJECT_0) return Error("manual DNS provider: cannot read the console");
      INPUT_RECORD records[16];
      DWORD got = 0;
      if (!::ReadConsoleInputW(in, records, 16, &got)) {
        return Error("manual DNS provider: the console closed before the record was confirmed");
      }
      for (DWORD i = 0; i < got; i++) {
        const auto& r = records[i];
        if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown && r.Event.KeyEvent.wVirtualKeyCode == VK_RETURN) {
          return Ok();
        }
      }
    }
  };
  return c;
}

}  // namespace quorvane::acme::providers
