#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "crlserver/firewall_internal.h"
#include "i18n/message.h"

namespace quorvane::crlserver {
namespace {

constexpr std::string_view kRuleDescription = "Quorvane: revocation lists and certificates of the local CA";

Error CommandFailed(std::string_view what, std::string_view output) {
  return i18n::Wrap(Error(fmt::format("{}: {}", what, base::TrimSpace(output))), "err.crl.firewall");
}

}  // namespace

Firewall netshFirewall(CommandRunner& runner) {
  return [&runner](const base::Context& ctx, int port, bool open) -> Result<void> {
    const std::string name = fmt::format("name=\"{}\"", kFirewallRuleName);
    // Deleting first replaces a rule for another port and removes duplicates
    // an administrator made; a missing rule is no error.
    (void)runner.Run(ctx, "netsh", "advfirewall firewall delete rule " + name);
    if (!open) return Ok();
    auto added = runner.Run(ctx, "netsh",
                            fmt::format("advfirewall firewall add rule {} dir=in action=allow protocol=TCP "
                                        "localport={} profile=any description=\"{}\"",
                                        name, port, kRuleDescription));
    if (!added) return CommandFailed(added.error().Message(), "");
    if (added->ExitCode != 0) return CommandFailed(fmt::format("exit status {}", added->ExitCode), added->Output);
    return Ok();
  };
}

}  // namespace quorvane::crlserver
