#include "hostname/hostname.h"

#include <climits>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"

namespace quorvane::hostname {
namespace {

class PosixSystem final : public System {
 public:
  std::string HostName() const override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  std::optional<std::string> CanonicalName(std::string_view name) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string host(name);
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (res->ai_canonname != nullptr) out = res->ai_canonname;
    ::freeaddrinfo(res);
    return out;
  }

  std::optional<std::string> ComputerDNSName() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<System> NewSystem() { return std::make_unique<PosixSystem>(); }

std::string FQDNWindows(const System& sys) {
  if (auto name = sys.ComputerDNSName(); name && !name->empty()) return *name;
  return sys.HostName();
}

std::string FQDNUnix(const System& sys) {
  std::string host = sys.HostName();
  if (host.empty() || host.find('.') != std::string::npos) return host;
  auto canonical = sys.CanonicalName(host);
  if (!canonical) return host;
  std::string name = *canonical;
  if (name.ends_with('.')) name.pop_back();
  if (base::ToLowerASCII(name).starts_with(base::ToLowerASCII(host) + ".")) return name;
  return host;
}

std::string FQDN() {
  auto sys = NewSystem();
#if defined(_WIN32)
  return FQDNWindows(*sys);
#else
  return FQDNUnix(*sys);
#endif
}

}  // namespace quorvane::hostname
