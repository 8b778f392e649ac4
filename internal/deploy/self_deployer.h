#pragma once

// Targets that write nothing themselves: the server's own web certificate,
// and the applications that install their certificates through their own
// agent connection.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// Installs a certificate as the server's own; supplied by the server program.
using InstallSelfFunc = std::function<quorvane::Result<std::vector<i18n::Msg>>(
    std::string_view certificate_pem, const base::Secret& private_key_pem, std::string_view chain_pem)>;

// Type "self": hands the material unchanged to the installer. Registered by
// the server program only, so no agent ever runs it.
class SelfDeployer final : public Deployer {
 public:
  explicit SelfDeployer(InstallSelfFunc install) : install_(std::move(install)) {}

  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "self"; }
  quorvane::Result<void> Validate(const Options&) const override { return quorvane::Ok(); }

 private:
  InstallSelfFunc install_;
};

std::unique_ptr<SelfDeployer> NewSelfDeployer(InstallSelfFunc install);

// Types "certified-app" and "glimmerant": the application installs its
// certificate itself, so a task of these types that reaches a deployer here
// is refused with a clear message.
class CertifiedAppDeployer final : public Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return {{"certified-app"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "certified-app"; }
  quorvane::Result<void> Validate(const Options&) const override { return quorvane::Ok(); }
};

class GlimmerantDeployer final : public Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return {{"glimmerant"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "glimmerant"; }
  quorvane::Result<void> Validate(const Options&) const override { return quorvane::Ok(); }
};

}  // namespace quorvane::deploy
