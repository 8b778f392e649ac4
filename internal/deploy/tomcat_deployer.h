#pragma once

#include <map>
#include <string>
#include <string_view>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// Type "tomcat": the certificate, its chain and its key as one Java
// keystore (PKCS#12 or JKS) at the connector's path, protected with the
// password the task names or that Tomcat's own configuration holds, then an
// optional restart command (run at once, never batched).
class TomcatDeployer final : public Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "tomcat"; }
  quorvane::Result<void> Validate(const Options& options) const override;
};

// The top-level block `block` of a YAML configuration file as a flat map
// from key to scalar text, read line by line (indented keys at any depth
// come out flat, later ones winning), or its one-line "{k: v, ...}" form.
// No general YAML parser: list items and continuation lines are skipped.
// Never fails; text without the block gives an empty map.
std::map<std::string, std::string> YAMLBlock(std::string_view text, std::string_view block);

}  // namespace quorvane::deploy
