// A person creates and removes the records, prompted on the console.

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

DNSProviderFactory ManualFactory(const BuiltinOptions& options) {
  return MakeFactory("manual", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    ManualConsole console = b.Options.Console.Print ? b.Options.Console : ProcessConsole();
    return std::unique_ptr<DNSProvider>(std::make_unique<manualProvider>(std::move(console)));
  });
}

}  // namespace quorvane::acme::providers
