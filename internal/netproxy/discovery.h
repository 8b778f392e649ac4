#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netproxy/winhttp.h"

namespace quorvane::netproxy {

// The proxy settings of the environment the process was started with.
struct Captured {
  std::string HTTPSProxy;  // HTTPS_PROXY, else https_proxy
  std::string HTTPProxy;   // HTTP_PROXY, else http_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  std::vector<std::string> NoProxyValues;  // NO_PROXY and no_proxy, each when set
  bool CGI = false;        // REQUEST_METHOD is set: HTTP_PROXY is not used for http targets
};
// Reads the record from an environment snapshot; a variable with an empty
// value counts as unset.
Captured Capture(const std::map<std::string, std::string>& env);

// Records the process's proxy environment and its system settings. Call it
// once at program start, before other threads run, with the environment
// snapshot taken first thing in main; system nullptr means NewWinHTTP().
// Until it is called the process behaves as if started without proxy
// variables. (Tests call it again to set their own.)
void InitProcess(const std::map<std::string, std::string>& env, std::unique_ptr<WinHTTP> system = nullptr);
// The record InitProcess took.
Captured ProcessCaptured();

// The proxy in effect and where it came from.
struct Choice {
  std::string URL;                      // empty when none
  std::vector<std::string> Exceptions;  // configured, or read from the system bypass list
  std::string Source;                   // "config.yaml", "environment (HTTPS_PROXY)", "Windows WinHTTP",
                                        // "Windows Internet Options", or empty
  bool BypassAll = false;               // the system names a proxy but sends every host direct
  bool operator==(const Choice&) const = default;
};

inline constexpr std::string_view kSourceConfig = "config.yaml";
inline constexpr std::string_view kSourceEnvironment = "environment (HTTPS_PROXY)";

// The configured proxy when the trimmed address is not empty, else Default.
Choice Resolve(std::string_view address, const std::vector<std::string>& exceptions);
// The choice when nothing is configured: the captured https or http proxy,
// else the first usable system setting, else direct. The system is asked
// anew on every call.
Choice Default();
// The same from an explicit record and system.
Choice Default(const Captured& captured, const WinHTTP& system);

// A proxy string and bypass list of the Windows settings, read as a proxy.
struct WindowsProxy {
  std::string Address;                  // "http://host:port"
  std::vector<std::string> Exceptions;  // the bypass entries that the exception rules accept
  bool BypassAll = false;
  bool Usable = false;
};
WindowsProxy ParseWindowsProxy(std::string_view proxy, std::string_view bypass);

}  // namespace quorvane::netproxy
