#include "base/hostport.h"

#include "base/strings.h"

namespace quorvane::base {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto last = addr.rfind(':');
  if (last == std::string_view::npos) return AddrError(addr, "missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return AddrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return AddrError(addr, "missing port in address");
    if (end + 1 != last) {
      return AddrError(addr, addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    // Neither in the host ("[a[b]:1") nor after it: the parts must join back.
    if (addr.substr(1).find('[') != std::string_view::npos) return AddrError(addr, "unexpected '[' in address");
  } else {
    host = addr.substr(0, last);
    if (host.find(':') != std::string_view::npos) return AddrError(addr, "too many colons in address");
    if (host.find('[') != std::string_view::npos) return AddrError(addr, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return AddrError(addr, "unexpected ']' in address");
  }
  std::string_view port = addr.substr(last + 1);
  if (port.find(']') != std::string_view::npos) return AddrError(addr, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

std::optional<int> ParsePort(std::string_view text, PortZero zero) {
  if (text.empty()) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0 && zero == PortZero::Refused) return std::nullopt;
  return n;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace quorvane::base
