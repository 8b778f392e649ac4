// The check that keeps a TLS-ALPN-01 challenge off the web interface's own port.

#include "base/hostport.h"
#include "i18n/message.h"
#include "store/certificate.h"
#include "web/certs/certpages.h"
#include "web/core/http.h"

namespace quorvane::web {

Result<void> CertPages::validateTLSALPN(const store::Certificate& cert) const {
  if (cert.ChallengeType != "tls-alpn-01") return Ok();
  std::string port = cert.TLSPort.empty() ? "443" : cert.TLSPort;
  auto listen = base::SplitHostPort(httpAddr_);
  if (!listen) return Ok();
  // Compared as written in both places: no numbers, no service names.
  if (port == listen->Port) return i18n::E("err.cert.tlsalpn_port", port, httpAddr_);
  return Ok();
}

}  // namespace quorvane::web
