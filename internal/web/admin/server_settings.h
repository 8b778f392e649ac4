#pragma once

// The server program's own settings as the administration pages read and
// change them: the configuration file, the DNS resolvers, and the directory
// client the directory settings make.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane {
namespace auth {
class LDAP;
}
namespace config {
struct LDAP;
}
namespace resolvers {
struct ProbeResult;
}
}  // namespace quorvane

namespace quorvane::web {

// The outcome of a test request through a proxy.
struct ProxyCheck {
  bool OK = false;
  std::string Problem;
  std::string Detail;
  base::Duration Took{};
  std::string Via;
  std::optional<Error> Err;
};

// The configuration file as the server program lets the web layer edit it.
struct ConfigDeps {
  std::string Path;
  // Key to the value running since start.
  std::map<std::string, std::string, std::less<>> Running;
  // Restarts the service; absent in a console.
  std::function<Result<void>()> Restart;
  std::function<Result<base::Secret>(const base::Context&)> ProxyPassword;
  std::function<Result<void>(const base::Context&, const base::Secret&)> SaveProxyPassword;
  std::function<ProxyCheck(const base::Context&, std::string_view proxy, const std::vector<std::string>& exceptions)>
      TestProxy;
  // The environment the configuration is loaded with; absent: the process's own.
  std::optional<std::map<std::string, std::string>> Env;
};

// The DNS resolver settings of the server program.
class DNSConfig {
 public:
  virtual ~DNSConfig() = default;
  // One result per entry, in order.
  virtual std::vector<resolvers::ProbeResult> Probe(const base::Context& ctx,
                                                    const std::vector<std::string>& entries) = 0;
  virtual Result<void> Save(const std::vector<std::string>& entries) = 0;
  virtual std::vector<std::string> Selected() = 0;
};

// A directory client for the configured settings; errNoDirectoryAddress for
// an empty address, else NewLDAP's errors.
Result<std::shared_ptr<auth::LDAP>> ldapFor(const config::LDAP& record);

}  // namespace quorvane::web
