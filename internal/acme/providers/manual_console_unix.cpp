// The manual provider's console on POSIX systems: the process's terminal.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "acme/providers/providers.h"

namespace quorvane::acme::providers {

ManualConsole ProcessConsole() {
  ManualConsole c;
  c.Interactive = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  c.Print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  c.WaitForEnter = [](const base::Context& ctx) -> Result<void> {
    // Short waits on standard input, so a canceled order ends promptly.
    while (true) {
      QV_RETURN_IF_ERROR(ctx.Check());
      pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      int n = poll(&p, 1, 200);
      if (n < 0) return Error("manual DNS provider: cannot read the console");
      if (n == 0) continue;
      char buf[256];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) return Error("manual DNS provider: the console closed before the record was confirmed");
      for (ssize_t i = 0; i < got; i++) {
        if (buf[i] == '\n') return Ok();
      }
    }
  };
  return c;
}

}  // namespace quorvane::acme::providers
