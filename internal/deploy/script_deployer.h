#pragma once

#include <string>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// Type "script": runs the operator's command with the material as files in
// a private temporary folder, named by QUORVANE_* environment variables. The
// folder is removed on every way out.
class ScriptDeployer final : public Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows", "linux", "darwin"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "script"; }
  quorvane::Result<void> Validate(const Options& options) const override;
};

}  // namespace quorvane::deploy
