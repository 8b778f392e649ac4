#include "netproxy/winhttp.h"

namespace quorvane::netproxy {
namespace {

class UnixWinHTTP final : public WinHTTP {
 public:
  std::optional<DefaultConfig> GetDefaultProxyConfiguration() const override { return std::nullopt; }
  std::optional<UserConfig> GetIEProxyConfigForCurrentUser() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<WinHTTP> NewWinHTTP() { return std::make_unique<UnixWinHTTP>(); }

}  // namespace quorvane::netproxy
