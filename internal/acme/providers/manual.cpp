// A person creates and removes the records, prompted on the console.

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"

namespace quorvane::acme::providers {
namespace {

class manualProvider final : public DNSProvider {
 public:
  explicit manualProvider(ManualConsole console) : console_(std::move(console)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    std::string record = Dotless(ch.FQDN) + ". 120 IN TXT \"" + ch.Value + "\"";
    if (!console_.Interactive) {
      // A service has nobody at its console; waiting would only stall the order.
      return Error("manual DNS provider: nobody can confirm the record here, as the program runs without a console. "
                   "Choose a DNS provider with an API, or order from a terminal. The record would be: " + record);
    }
    console_.Print("Create this TXT record at your DNS provider:\n\n  " + record +
                   "\n\nPress Enter once it is in place.\n");
    QV_RETURN_IF_ERROR(console_.WaitForEnter(ctx));
    return Ok();
  }

  Result<void> CleanUp(const base::Context&, const DNSChallenge& ch) override {
    if (console_.Interactive) {
      console_.Print("You can now remove the TXT record " + Dotless(ch.FQDN) + ". with the value \"" + ch.Value +
                     "\".\n");
    }
    return Ok();
  }

 private:
  ManualConsole console_;
};

}  // namespace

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

DNSProviderFactory ManualFactory(const BuiltinOptions& options) {
  return MakeFactory("manual", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    ManualConsole console = b.Options.Console.Print ? b.Options.Console : ProcessConsole();
    return std::unique_ptr<DNSProvider>(std::make_unique<manualProvider>(std::move(console)));
  });
}

}  // namespace quorvane::acme::providers
