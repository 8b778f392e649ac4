#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::netproxy {

// The two WinHTTP calls that tell the system's proxy settings. On Windows
// both functions are looked up in winhttp.dll at first use and the strings
// they return are copied and released with GlobalFree; elsewhere neither
// exists. Implementations are thread-safe.
class WinHTTP {
 public:
  // WINHTTP_PROXY_INFO of WinHttpGetDefaultProxyConfiguration.
  struct DefaultConfig {
    std::uint32_t AccessType = 0;  // 3: a named proxy
    std::u16string Proxy;
    std::u16string Bypass;
  };
  // WINHTTP_CURRENT_USER_IE_PROXY_CONFIG of WinHttpGetIEProxyConfigForCurrentUser.
  struct UserConfig {
    bool AutoDetect = false;
    std::u16string AutoConfigURL;
    std::u16string Proxy;
    std::u16string Bypass;
  };

  virtual ~WinHTTP() = default;
  // nullopt when the function is missing or the call failed.
  virtual std::optional<DefaultConfig> GetDefaultProxyConfiguration() const = 0;
  virtual std::optional<UserConfig> GetIEProxyConfigForCurrentUser() const = 0;
};

// This platform's WinHTTP: on Linux both calls are missing.
std::unique_ptr<WinHTTP> NewWinHTTP();

// An in-memory WinHTTP for tests: each call answers the configured value, or
// fails when it is nullopt. Counts the calls.
class SimWinHTTP final : public WinHTTP {
 public:
  std::optional<DefaultConfig> Default;
  std::optional<UserConfig> User;

  std::optional<DefaultConfig> GetDefaultProxyConfiguration() const override;
  std::optional<UserConfig> GetIEProxyConfigForCurrentUser() const override;
  int Calls() const { return calls_; }

 private:
  mutable std::atomic<int> calls_{0};
};

// One proxy setting of the operating system.
struct SystemProxy {
  std::string Proxy;   // the proxy string as the system stores it
  std::string Bypass;  // the bypass list as stored
  std::string Source;  // "Windows WinHTTP" or "Windows Internet Options"
};

// The system's proxy settings in order: the WinHTTP default configuration
// when it names a proxy (access type 3), then the user's Internet Options
// when they name one. Automatic detection and configuration scripts are not
// used. Failed or missing calls give no entry.
std::vector<SystemProxy> QuerySystemProxies(const WinHTTP& system);

}  // namespace quorvane::netproxy
