#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <chrono>
#include <string>
#include <string_view>

#include "deploy/deployer.h"
#include "sshrun/sshrun.h"

namespace quorvane::deploy {

// Types "ssh", "nginx-ssh" and "apache-ssh": the certificate with its chain
// and the key uploaded over SSH (tee, then chmod), then a reload command run
// on the remote host at once. Any platform.
class sshDeployer final : public Deployer {
 public:
  sshDeployer(std::string name, std::string default_reload)
      : name_(std::move(name)), default_reload_(std::move(default_reload)) {}

  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return name_; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  std::string name_;
  std::string default_reload_;  // empty: none
};

// The validated options of an SSH target, read in one place.
struct sshOptions {
  std::string Host;
  std::string Address;  // "host:port", "[v6]:port"; port "22" unless a non-empty text
  std::string User;
  std::string CertPath;
  std::string KeyPath;
  std::string Reload;  // the command to run; empty: none
  bool UseSudo = false;
  std::chrono::seconds ReloadTimeout{300};
};
// Checks host, user, cert_path, key_path ("err.deploy.required"), then
// password or private_key ("err.deploy.ssh_auth"), then host_key or
// insecure_ignore_host_key ("err.deploy.ssh_host_key").
quorvane::Result<sshOptions> parseSSHOptions(std::string_view name, std::string_view default_reload,
                                             const Options& options);

// The host-key check of the options and the host-key algorithms to offer
// (empty when any key is accepted). A host_key that does not decode gives
// "err.deploy.ssh_parse_host_key", none at all "err.deploy.ssh_no_host_key";
// the check rejects another key with "err.deploy.ssh_host_key_mismatch".
struct hostKeyCheck {
  sshrun::HostKeyCallback Check;
  std::string Algorithms;
};
quorvane::Result<hostKeyCheck> hostKeyCallback(const Options& options);

// User, password then private key, host-key check. A private key that does
// not decode gives "err.deploy.ssh_parse_key"; hostKeyCallback's errors
// come unchanged.
quorvane::Result<sshrun::ClientConfig> clientConfig(const Options& options);

// The remote command that writes its standard input to path and sets mode;
// "err.deploy.ssh_empty_path" for an empty path.
quorvane::Result<std::string> uploadCommand(std::string_view path, bool sudo, std::string_view mode);

// Writes data to path on the remote host under a 120 s limit. A failure is
// the command's error followed by its trimmed output.
quorvane::Result<void> uploadFile(const base::Context& ctx, sshrun::Client& client, std::string_view path,
                                  std::string_view data, bool sudo, std::string_view mode);

}  // namespace quorvane::deploy
