#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "deploy/deployer.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::deploy {

class winSystem;

// Type "mailstore": imports the certificate into "My", enters its
// thumbprint in MailStore Server's JSON configuration, points the HTTP.sys
// bindings of the previous certificate at it and restarts the service;
// puts file and bindings back when the service does not come up, and
// removes the previous certificate once nothing uses it. Windows only.
class MailStoreDeployer final : public Deployer {
 public:
  // log unset writes to standard error.
  MailStoreDeployer(std::shared_ptr<const winSystem> sys, std::chrono::nanoseconds wait,
                    std::chrono::nanoseconds settle, std::shared_ptr<const logging::Logger> log = nullptr);

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "mailstore"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  std::shared_ptr<const winSystem> sys_;
  std::chrono::nanoseconds wait_, settle_;
  std::shared_ptr<const logging::Logger> log_;
};

// The registry's MailStore target: the build's system layer, 2 minutes'
// wait and 10 seconds' settle.
std::unique_ptr<MailStoreDeployer> NewMailStoreDeployer();

}  // namespace quorvane::deploy
