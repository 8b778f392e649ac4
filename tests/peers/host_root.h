#pragma once

// The discovery test host: a temporary folder laid out as a host, with its
// own /etc (copies of the accounts, name-service and TLS settings, then the
// test's own configurations), the machine's /usr and /dev bound read-only,
// empty tmpfs mounts over usr/local and usr/lib/systemd (so no local
// install and no unit of the machine reaches a scan), a fresh /proc and
// writable run, var and tmp. Daemons start chrooted into it, so their
// configurations name host paths such as /etc/nginx/ssl/a.crt.
//
// The mounts need a mount namespace of the test's own: the test binary
// re-runs itself with RunInNamespace, where only lo exists and every
// socket a scan sees belongs to the test.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

class HostRoot {
 public:
  // Fails outside a mount namespace of the test's own, or without root.
  static Result<std::unique_ptr<HostRoot>> Make();
  ~HostRoot();
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;

  const std::string& Root() const { return root_; }
  // The real path of a host path.
  std::string Real(std::string_view path) const { return root_ + std::string(path); }
  // Writes a host file (folders on the way 0755), owned by uid.
  Result<void> WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644, uid_t uid = 0);
  Result<void> Link(std::string_view path, std::string_view target);
  // Starts a program chrooted into the root; args as the host sees them.
  // Its output goes to /var/log/peers/<name>.log of the host. Stopped with the host.
  Result<void> Start(const std::string& name, std::vector<std::string> args);
  std::string Log(const std::string& name) const;

 private:
  HostRoot() = default;
  std::string root_;
  std::vector<std::string> mounts_;
  std::vector<std::pair<std::string, Process>> daemons_;
};

// Whether this process is the re-run inside the namespace.
bool InHostNamespace();
// Re-runs this test binary with the gtest filter inside unshare -m -n
// --propagation private, with lo up; returns its output and whether every
// test there passed (none skipped).
Result<std::string> RunInHostNamespace(std::string_view filter);

}  // namespace quorvane::peers
