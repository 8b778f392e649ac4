#include "netproxy/winhttp.h"

#include "base/strings.h"

namespace quorvane::netproxy {
namespace {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string FromUTF16(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    base::AppendUTF8(out, c);
  }
  return out;
}

constexpr std::uint32_t kNamedProxy = 3;

}  // namespace

std::vector<SystemProxy> QuerySystemProxies(const WinHTTP& system) {
  std::vector<SystemProxy> out;
  if (auto d = system.GetDefaultProxyConfiguration()) {
    auto proxy = FromUTF16(d->Proxy);
    if (d->AccessType == kNamedProxy && !proxy.empty()) {
      out.push_back({.Proxy = proxy, .Bypass = FromUTF16(d->Bypass), .Source = "Windows WinHTTP"});
    }
  }
  if (auto u = system.GetIEProxyConfigForCurrentUser()) {
    auto proxy = FromUTF16(u->Proxy);
    if (!proxy.empty()) {
      out.push_back({.Proxy = proxy, .Bypass = FromUTF16(u->Bypass), .Source = "Windows Internet Options"});
    }
  }
  return out;
}

}  // namespace quorvane::netproxy
