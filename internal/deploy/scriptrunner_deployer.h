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

// Type "scriptrunner": imports the certificate into "My", points the HTTP.sys
// bindings of ScriptRunner's HTTPS port at it, checks that the port serves it
// and restores the bindings otherwise; restarts ScriptRunnerService only on
// request and removes previous certificates nothing uses. Windows only.
class ScriptRunnerDeployer final : public Deployer {
 public:
  // Reads the thumbprint the local port serves.
  using Presented = std::function<quorvane::Result<std::string>(const base::Context& ctx, std::string_view port)>;

  // presented unset uses the served-certificate probe on 127.0.0.1; log
  // unset writes to standard error.
  ScriptRunnerDeployer(std::shared_ptr<const winSystem> sys, Presented presented, std::chrono::nanoseconds wait,
                       std::chrono::nanoseconds settle, std::shared_ptr<const logging::Logger> log = nullptr);

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "scriptrunner"; }
  quorvane::Result<void> Validate(const Options& options) const override;

  // The thumbprint 127.0.0.1:port serves, without a server name (or
  // presented's answer when it is set).
  quorvane::Result<std::string> present(const base::Context& ctx, std::string_view port) const;

 private:
  std::shared_ptr<const winSystem> sys_;
  Presented presented_;
  std::chrono::nanoseconds wait_, settle_;
  std::shared_ptr<const logging::Logger> log_;
};

// The registry's ScriptRunner target: the build's system layer, the probe,
// 2 minutes' wait and 10 seconds' settle.
std::unique_ptr<ScriptRunnerDeployer> NewScriptRunnerDeployer();

}  // namespace quorvane::deploy
