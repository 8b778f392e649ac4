#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deploy/deployer.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::deploy {

class winSystem;

// Type "prtg": writes prtg.crt, prtg.key and root.pem into PRTG's "cert"
// folder with Windows line ends and the chain completed by its root, keeps
// a one-time backup of the files it replaces, and restarts the core server
// (with the application servers) or the probe service; puts the previous
// files back when a service does not start. Windows only.
class PRTGDeployer final : public Deployer {
 public:
  // roots_pem holds the trusted roots that complete the chain; nullopt
  // takes the system's. log unset writes to standard error.
  PRTGDeployer(std::shared_ptr<const winSystem> sys, std::chrono::nanoseconds wait, std::chrono::nanoseconds settle,
               std::optional<std::string> roots_pem = std::nullopt,
               std::shared_ptr<const logging::Logger> log = nullptr);

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "prtg"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  std::shared_ptr<const winSystem> sys_;
  std::chrono::nanoseconds wait_, settle_;
  std::optional<std::string> roots_pem_;
  std::shared_ptr<const logging::Logger> log_;
};

// The registry's PRTG target: the build's system layer and roots, 3
// minutes' wait and 15 seconds' settle.
std::unique_ptr<PRTGDeployer> NewPRTGDeployer();

}  // namespace quorvane::deploy
