#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct HAProxyOptions {
  // Certificate, chain and key in one PEM file; copied to ssl/server.pem.
  std::filesystem::path PEMFile;
};

// A private haproxy in master-worker mode on 127.0.0.1, in the foreground
// under the peer, terminating TLS on one port with ssl/server.pem.
class HAProxy final : public Peer {
 public:
  static Result<std::unique_ptr<HAProxy>> Start(const HAProxyOptions& options);

  int HTTPSPort() const { return https_port_; }
  std::filesystem::path PEMPath() const { return Dir() / "ssl" / "server.pem"; }
  // The shell command that makes the master start a worker with the file as
  // it is now (USR2). A broken file keeps the old worker serving.
  std::string ReloadCommand() const;

 private:
  HAProxy() : Peer("haproxy") {}
  int https_port_ = 0;
};

}  // namespace quorvane::peers
