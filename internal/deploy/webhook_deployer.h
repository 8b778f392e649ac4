#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "deploy/deployer.h"

namespace quorvane::httpc {
class ConnectionPool;
}

namespace quorvane::deploy {

// How the webhook target reaches its endpoints: one limit for the whole
// exchange and, for tests, roots trusted instead of the system's.
struct WebhookClient {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::string CAPEMForTest;
};

// Type "webhook": the material as one JSON request to the operator's
// endpoint, through the process's proxy. The private key goes only with
// include_key, only over https and never to another server by a redirect.
// Shared by all deployments: one connection pool, safe for concurrent use.
class WebhookDeployer final : public Deployer {
 public:
  explicit WebhookDeployer(WebhookClient client = {});
  ~WebhookDeployer() override;

  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "webhook"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  WebhookClient client_;
  std::shared_ptr<httpc::ConnectionPool> pool_;
};

}  // namespace quorvane::deploy
