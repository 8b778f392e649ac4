// The system's WinHTTP, looked up in winhttp.dll at first use so that a
// system without it still starts.
#include <windows.h>
#include <winhttp.h>

#include "netproxy/winhttp.h"

namespace quorvane::netproxy {
namespace {

using defaultFn = BOOL(WINAPI*)(WINHTTP_PROXY_INFO*);
using userFn = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);

// Copies a string WinHTTP returned and releases it as the calls require.
std::u16string Take(LPWSTR s) {
  if (s == nullptr) return {};
  std::u16string out(reinterpret_cast<const char16_t*>(s));
  ::GlobalFree(s);
  return out;
}

class Win32WinHTTP final : public WinHTTP {
 public:
  Win32WinHTTP() {
    HMODULE dll = ::LoadLibraryW(L"winhttp.dll");
    if (dll == nullptr) return;
    // GetProcAddress answers a generic function pointer; the two calls' own
    // types are these.
    default_ = reinterpret_cast<defaultFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "WinHttpGetDefaultProxyConfiguration")));
    user_ = reinterpret_cast<userFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "WinHttpGetIEProxyConfigForCurrentUser")));
  }

  std::optional<DefaultConfig> GetDefaultProxyConfiguration() const override {
    if (default_ == nullptr) return std::nullopt;
    WINHTTP_PROXY_INFO info{};
    if (!default_(&info)) return std::nullopt;
    DefaultConfig out;
    out.AccessType = info.dwAccessType;
    out.Proxy = Take(info.lpszProxy);
    out.Bypass = Take(info.lpszProxyBypass);
    return out;
  }

  std::optional<UserConfig> GetIEProxyConfigForCurrentUser() const override {
    if (user_ == nullptr) return std::nullopt;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG info{};
    if (!user_(&info)) return std::nullopt;
    UserConfig out;
    out.AutoDetect = info.fAutoDetect != FALSE;
    out.AutoConfigURL = Take(info.lpszAutoConfigUrl);
    out.Proxy = Take(info.lpszProxy);
    out.Bypass = Take(info.lpszProxyBypass);
    return out;
  }

 private:
  defaultFn default_ = nullptr;
  userFn user_ = nullptr;
};

}  // namespace

std::unique_ptr<WinHTTP> NewWinHTTP() { return std::make_unique<Win32WinHTTP>(); }

}  // namespace quorvane::netproxy
