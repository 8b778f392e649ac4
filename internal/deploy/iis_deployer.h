#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deployer.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::deploy {

class iisAdmin;
class winSystem;

// Type "iis": imports the certificate into a machine store, points the HTTPS
// bindings of one IIS site that it belongs on at it (or creates one), checks
// that every changed binding serves it and undoes the run's changes
// otherwise. Refuses the sites Exchange manages on an Exchange server.
// Windows only; IIS is reached through PowerShell alone.
class IISDeployer final : public Deployer {
 public:
  // Reads the thumbprint address:port presents for a host name (empty: none).
  using Presented = std::function<quorvane::Result<std::string>(const base::Context& ctx, std::string_view address,
                                                                std::string_view port, std::string_view host)>;
  // Whether this computer is an Exchange server.
  using IsExchange = std::function<bool()>;

  // presented unset uses the served-certificate probe; exchange unset
  // means "never an Exchange server"; log unset writes to standard error.
  IISDeployer(std::shared_ptr<const iisAdmin> admin, Presented presented, IsExchange exchange,
              std::shared_ptr<const logging::Logger> log = nullptr);

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "iis"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  struct change;
  quorvane::Result<std::string> present(const base::Context& ctx, std::string_view address, std::string_view port,
                                        std::string_view host) const;
  Error rollBack(const base::Context& ctx, std::string_view site, const std::vector<change>& changes,
                 Error err) const;

  std::shared_ptr<const iisAdmin> admin_;
  Presented presented_;
  IsExchange exchange_;
  std::shared_ptr<const logging::Logger> log_;
};

// The registry's IIS target: PowerShell administration, the probe, and
// Exchange detection through the system layer's services.
std::unique_ptr<IISDeployer> NewIISDeployer(std::shared_ptr<const winSystem> sys);

}  // namespace quorvane::deploy
