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

std::string HintFor(std::string_view problem, std::string_view host) {
  const std::string h(host);
  if (problem == "dns") {
    return "the server cannot resolve " + h +
           "; it probably has no direct internet access: set the proxy (proxy.url in config.yaml or the Settings tab "
           "of the console window, or HTTPS_PROXY) or allow DNS and HTTPS to " +
           h;
  }
  if (problem == "tls") {
    return "the certificate of " + h +
           " is not trusted, usually because a firewall or proxy inspects TLS: exempt " + h +
           " from inspection or trust its CA on this server";
  }
  if (problem == "http") return h + " answered with an error; it is retried automatically";
  if (problem == "proxy") {
    return "the proxy cannot be reached or refused the connection: check its address and port (proxy.url or "
           "HTTPS_PROXY)";
  }
  if (problem == "connect") {
    return "the connection to " + h +
           " on port 443 was refused or the network is unreachable: check the firewall, or set a proxy (proxy.url "
           "or HTTPS_PROXY)";
  }
  if (problem == "timeout") {
    return h + " did not answer in time: a firewall probably drops the connection; allow HTTPS to " + h +
           " or set a proxy (proxy.url or HTTPS_PROXY)";
  }
  return "";
}

std::string ProxyFor(std::string_view url) { return netproxy::InUse(url); }

}  // namespace quorvane::netdiag
