#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "deploy/deployer.h"

namespace quorvane::httpc {
class ConnectionPool;
}

namespace quorvane::deploy {

class fgClient;

// Type "fortigate": imports the certificate into a FortiGate through its
// REST API under a name carrying its date of issue, moves every place that
// used a previous certificate of the task to it, binds it where the task
// asks and removes the previous certificates once nothing uses them.
// Holds only its settings; deployments may run concurrently.
class FortiGateDeployer final : public Deployer {
 public:
  // wait: how long the admin interface may take to answer again after it
  // switched certificates; poll: the pause between two status requests.
  // transport null: each deployment opens a connection pool of its own.
  FortiGateDeployer(std::chrono::nanoseconds wait, std::chrono::nanoseconds poll,
                    std::shared_ptr<httpc::ConnectionPool> transport = nullptr);

  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "fortigate"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  quorvane::Result<bool> bindAdmin(const base::Context& ctx, const fgClient& client, const std::string& name) const;
  quorvane::Result<void> waitReady(const base::Context& ctx, const fgClient& client) const;

  std::shared_ptr<httpc::ConnectionPool> transport_;
  std::chrono::nanoseconds wait_;
  std::chrono::nanoseconds poll_;
};

}  // namespace quorvane::deploy
