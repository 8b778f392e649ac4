#pragma once

#include <chrono>
#include <string>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// How long the Gitea target waits for HTTPS after a switch.
struct GiteaTiming {
  std::chrono::nanoseconds Wait = std::chrono::seconds(90);    // in all
  std::chrono::nanoseconds Pause = std::chrono::seconds(3);    // between attempts
  std::chrono::nanoseconds Request = std::chrono::seconds(5);  // per attempt
};

// Type "gitea": certificate and key where Gitea reads them, app.ini pointed
// at them (optionally switched to HTTPS, the old port redirecting, the new
// one published in a compose file), a restart, and every file put back when
// Gitea does not come up again.
class GiteaDeployer final : public Deployer {
 public:
  explicit GiteaDeployer(GiteaTiming timing = {}) : timing_(timing) {}

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"linux", "darwin", "freebsd"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "gitea"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  GiteaTiming timing_;
};

}  // namespace quorvane::deploy
