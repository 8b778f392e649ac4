#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deployer.h"

namespace quorvane::deploy {

// Types "nginx", "apache", "haproxy" and "service": the certificate with
// its chain and the key as PEM files at the operator's paths, then the
// service's reload (deferred into the run's batch where there is one).
class serviceDeployer final : public Deployer {
 public:
  serviceDeployer(std::string name, std::vector<std::string> platforms, std::string default_reload,
                  bool combined_key)
      : name_(std::move(name)),
        platforms_(std::move(platforms)),
        default_reload_(std::move(default_reload)),
        combined_key_(combined_key) {}

  deploy::Capabilities Capabilities() const override { return {.Platforms = platforms_}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return name_; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  std::string name_;
  std::vector<std::string> platforms_;
  std::string default_reload_;  // empty: no command
  bool combined_key_;           // the key may go into the certificate's file
};

class fileSet;

// Stages data for path into set (folders made 0755 on the way; a new file
// gets mode, an existing one keeps its mode and owner). Fails with
// "err.deploy.no_data" for empty data, "err.deploy.create_dir_for" or
// "err.deploy.write"; a failing Commit gives "err.deploy.write" as well.
quorvane::Result<void> stageServiceFile(fileSet& set, const std::filesystem::path& path, std::string_view data,
                                        mode_t mode);
// stageServiceFile and the Commit of a set of one.
quorvane::Result<void> writeServiceFile(const std::filesystem::path& path, std::string_view data, mode_t mode);
// The same for a file that holds a private key (fileSet::StageKey).
quorvane::Result<void> stageServiceKey(fileSet& set, const std::filesystem::path& path, std::string_view data);
quorvane::Result<void> writeServiceKey(const std::filesystem::path& path, std::string_view data);

}  // namespace quorvane::deploy
