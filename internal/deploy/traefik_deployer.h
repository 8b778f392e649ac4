#pragma once

#include <string>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// Type "traefik": the full chain and the key as PEM files and, when asked,
// a dynamic configuration file of Traefik's file provider naming them
// (replaced by a rename, so Traefik never reads half a file). An older file
// that referenced only these files can be retired.
class TraefikDeployer final : public Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "traefik"; }
  quorvane::Result<void> Validate(const Options& options) const override;
};

}  // namespace quorvane::deploy
