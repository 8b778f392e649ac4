#include "netproxy/winhttp.h"

namespace quorvane::netproxy {

std::optional<WinHTTP::DefaultConfig> SimWinHTTP::GetDefaultProxyConfiguration() const {
  calls_++;
  return Default;
}

std::optional<WinHTTP::UserConfig> SimWinHTTP::GetIEProxyConfigForCurrentUser() const {
  calls_++;
  return User;
}

}  // namespace quorvane::netproxy
