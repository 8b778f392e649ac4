#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "deploy/deployer.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::deploy {

class winSystem;

// Type "httpsys": imports the certificate into "My", points the HTTP.sys
// bindings of one port (or one host's SNI binding) at it, checks that the
// port serves it and restores the previous bindings otherwise; optionally
// restarts a service and removes previous certificates nothing uses.
// Windows only.
class HTTPSysDeployer final : public Deployer {
 public:
  // Reads the thumbprint the local port serves for a host name (empty: none).
  using Presented =
      std::function<quorvane::Result<std::string>(const base::Context& ctx, std::string_view port, std::string_view host)>;

  // presented unset uses the served-certificate probe on 127.0.0.1; log
  // unset writes to standard error.
  HTTPSysDeployer(std::shared_ptr<const winSystem> sys, Presented presented, std::chrono::nanoseconds wait,
                  std::chrono::nanoseconds settle, std::shared_ptr<const logging::Logger> log = nullptr);

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "httpsys"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  quorvane::Result<std::string> present(const base::Context& ctx, std::string_view port, std::string_view host) const;

  std::shared_ptr<const winSystem> sys_;
  Presented presented_;
  std::chrono::nanoseconds wait_, settle_;
  std::shared_ptr<const logging::Logger> log_;
};

}  // namespace quorvane::deploy
