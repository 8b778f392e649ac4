#pragma once

#include <string>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// Type "file": writes cert.pem, fullchain.pem, chain.pem and privkey.pem (or
// the ones option "files" names) into the folder of option "path". Runs on
// the server and on any agent.
class FileDeployer final : public Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "file"; }
  quorvane::Result<void> Validate(const Options& options) const override;
};

}  // namespace quorvane::deploy
