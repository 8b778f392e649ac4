#include "netdiag/netdiag.h"

#include "base/context.h"
#include "netdiag/errors.h"
#include "netproxy/proxy.h"

namespace quorvane::netdiag {

std::string ProblemOf(const Error* err) {
  if (err == nullptr) return "";
  if (err->Is(ErrProxyConnect) || err->Message().find("proxyconnect") != std::string::npos) return "proxy";
  if (err->Is(ErrDNS)) return "dns";
  if (err->Is(ErrCertificate)) return "tls";
  if (err->Is(ErrTimeout) || err->Is(base::ErrDeadlineExceeded)) return "timeout";
  if (err->Is(ErrNetwork)) return "connect";
  return "other";
}

std::string ProxyFor(std::string_view url) { return netproxy::InUse(url); }

}  // namespace quorvane::netdiag
