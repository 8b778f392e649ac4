#include "netdiag/errors.h"

#include <cerrno>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <string>

#include "base/file.h"

#ifdef _WIN32
#include <ws2tcpip.h>
// The narrow text: with UNICODE the plain name is the wide form.
static const char* ResolverCodeText(int code) { return gai_strerrorA(code); }
#else
#include <netdb.h>
static const char* ResolverCodeText(int code) { return gai_strerror(code); }
#endif

namespace quorvane::netdiag {
namespace {

Error Tagged(std::string text, const Sentinel& tag) { return std::move(Error(std::move(text)).Tag(tag)); }

std::string CurlText(int code, std::string_view detail) {
  std::string text = curl_easy_strerror(static_cast<CURLcode>(code));
  if (detail.empty()) return text;
  // libcurl's own message mostly ends with the code's text already
  // ("Failed to connect to … port 443 after 0 ms: Couldn't connect to
  // server"): say it once.
  if (detail.find(text) != std::string_view::npos) return std::string(detail);
  return text + ": " + std::string(detail);
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Error CurlError(int code, std::string_view detail, bool via_proxy) {
  std::string text = CurlText(code, detail);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Tagged("proxyconnect: " + text, ErrProxyConnect);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Tagged(text, ErrDNS);
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, libcurl only ever connects to the proxy itself.
      if (via_proxy) return Tagged("proxyconnect: " + text, ErrProxyConnect);
      return Tagged(text, ErrNetwork);
    case CURLE_OPERATION_TIMEDOUT:
      if (via_proxy && Contains(detail, "Connection timed out")) return Tagged("proxyconnect: " + text, ErrProxyConnect);
      return Tagged(text, ErrTimeout);
    case CURLE_PEER_FAILED_VERIFICATION:
      return Tagged(text, ErrCertificate);
    case CURLE_SSL_CONNECT_ERROR:
      if (Contains(detail, "certificate verify failed")) return Tagged(text, ErrCertificate);
      if (Contains(detail, "reset by peer")) return Tagged(text, ErrNetwork);
      return Error(text);
    case CURLE_RECV_ERROR:
      if (via_proxy && (Contains(detail, "CONNECT tunnel failed") || Contains(detail, "Proxy CONNECT"))) {
        return Tagged("proxyconnect: " + text, ErrProxyConnect);
      }
      return Tagged(text, ErrNetwork);
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return Tagged(text, ErrNetwork);
    default:
      return Error(text);
  }
}

Error SocketError(std::string_view op, int errno_value) {
  std::string text = std::string(op) + ": " + base::ErrnoText(errno_value);
  return Tagged(std::move(text), errno_value == ETIMEDOUT ? ErrTimeout : ErrNetwork);
}

Error ResolveError(std::string_view host, int gai_code) {
  return Tagged("lookup " + std::string(host) + ": " + ResolverCodeText(gai_code), ErrDNS);
}

Error CertificateError(long verify_result) {
  return Tagged(std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify_result),
                ErrCertificate);
}

}  // namespace quorvane::netdiag
