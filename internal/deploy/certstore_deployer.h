#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deployer.h"
#include "deploy/shell.h"

namespace quorvane::deploy {

class winSystem;

// Type "certstore": imports certificate, key and chain into a LocalMachine
// certificate store through PowerShell, and nothing else. Windows only.
class CertStoreDeployer final : public Deployer {
 public:
  // How the import script runs: runShell's shape.
  using Runner = std::function<ShellResult(const base::Context& ctx, std::string_view shell, std::string_view script,
                                           const std::vector<std::string>& env)>;

  CertStoreDeployer();
  // Runs the import script through run instead of PowerShell and reads the
  // store back through sys.
  CertStoreDeployer(Runner run_for_test, std::shared_ptr<const winSystem> sys_for_test)
      : run_(std::move(run_for_test)), sys_(std::move(sys_for_test)) {}

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "certstore"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  Runner run_;
  std::shared_ptr<const winSystem> sys_;
};

}  // namespace quorvane::deploy
