#pragma once

// The outbound proxy of the server process: where its URL, exceptions and
// password come from at start, how it is applied, and the proxy test.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "config/config.h"
#include "logging/logging.h"
#include "netproxy/discovery.h"
#include "store/sealer.h"
#include "store/settings_repo.h"
#include "tui/tui.h"

namespace quorvane::servercmd {

// The page the proxy test fetches (a build setting): the maker's web host.
const std::string& proxyTestURL();

// The proxy password, sealed in the settings table under "proxy_password".
// Holds no state of its own; safe from any thread.
class proxySecret {
 public:
  proxySecret(const store::SettingsRepo& settings, const store::Sealer& cipher)
      : settings_(&settings), cipher_(&cipher) {}

  // The stored password; empty when none is stored. Fails with the
  // settings read error, "decode stored proxy password: ..." or "decrypt
  // stored proxy password: ...".
  Result<base::Secret> Load(const base::Context& ctx) const;
  // Seals and stores password; an empty one clears the stored value.
  Result<void> Save(const base::Context& ctx, const base::Secret& password) const;

 private:
  const store::SettingsRepo* settings_;
  const store::Sealer* cipher_;
};

// The proxy URL (with its password, when one is known) and exceptions a
// run goes out with.
struct preparedProxy {
  std::string URL;
  std::vector<std::string> Exceptions;
};

// Moves a password found in the config file's proxy.url into the settings
// table and puts a stored password back into a configured URL without one
// (unless the environment sets proxy.url). Never fails: problems are logged.
preparedProxy prepareProxy(const base::Context& ctx, std::string_view cfgPath, std::string_view url,
                           const std::vector<std::string>& exceptions, const proxySecret& secret,
                           const logging::Logger& logger, const config::Environment& env);

// Makes the chosen proxy the one every outbound client of the process uses
// and logs what it chose; returns the choice in effect (empty when it could
// not be applied). The process environment itself is not changed.
netproxy::Choice applyProxy(std::string_view url, const std::vector<std::string>& exceptions,
                            const logging::Logger& logger, const config::Environment& env);

// One test request through a proxy.
struct proxyProbe {
  base::Duration Took{};
  // Scheme, host and port of the proxy used, with the source in parentheses
  // for one taken from the environment or the system; empty for none.
  std::string Via;
  std::optional<Error> Err;
  std::string Problem;  // "proxy", "dns", "tls", "timeout", "connect", "http", "other"; empty on success
};

// Fetches testURL through proxyURL (empty: the process's default choice)
// with its own transport; ctx bounds it.
proxyProbe probeProxy(const base::Context& ctx, std::string_view testURL, std::string_view proxyURL,
                      const std::vector<std::string>& exceptions, const base::Clock& clock = base::RealClock::Get());

// A probe worded for the operator, with a hint for each kind of failure
// that names the host of testURL.
tui::ProxyTestResult describeProbe(const proxyProbe& probe, std::string_view testURL);

// probeProxy, then describeProbe.
tui::ProxyTestResult testProxy(const base::Context& ctx, std::string_view testURL, std::string_view proxyURL,
                               const std::vector<std::string>& exceptions,
                               const base::Clock& clock = base::RealClock::Get());

// The label of a choice's source for logs and the console: the variable
// that sets proxy.url in place of "config.yaml" when one does.
std::string proxySourceLabel(const netproxy::Choice& choice, const config::Environment& env);

}  // namespace quorvane::servercmd
