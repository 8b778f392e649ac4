#include "hostname/hostname.h"

#include <climits>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace quorvane::hostname
