#include "acme/transport.h"

#include "acme/client_internal.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>

#include "agentca/verify.h"
#include "base/file.h"
#include "i18n/message.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "netproxy/proxy.h"
#include "ossl/ossl.h"

namespace quorvane::acme {
namespace {

constexpr std::size_t kMaxCAFileBytes = 1u << 20;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using TrustStore = std::shared_ptr<X509_STORE>;

// Roots are parsed once and shared by every request: parsing a trust
// store for each connection costs more than the whole exchange, and
// OpenSSL 3's decoders serialise concurrent parsers.
Result<TrustStore> StoreFromCAPEM(std::string_view pem) {
  TrustStore store(X509_STORE_new(), StoreFree());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store.get(), cert) == 1 ? 1 : 0;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return i18n::E("err.acme.ca_file_empty");
  return store;
}

// The system's roots, loaded once and kept for the whole run: on Windows
// the local machine's certificate stores, where OpenSSL's default
// locations name nothing the system keeps up to date.
const TrustStore& SystemStore() {
  static const TrustStore store = [] {
    X509_STORE* roots = agentca::DefaultSystemRoots();
    if (roots == nullptr) return TrustStore(X509_STORE_new(), StoreFree());
    return TrustStore(roots, [](X509_STORE*) {});
  }();
  return store;
}

// The chain the server presented, checked against the roots for the host
// of the connection, as the TLS library would check it.
Result<void> VerifyChain(const X509_STORE& roots, const httpc::PeerChain& chain) {
  if (chain.Certificates.empty()) return i18n::E("err.acme.tls_no_certificate");
  ossl::OSSLPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.Certificates.size(); i++) {
    X509_up_ref(chain.Certificates[i]);
    sk_X509_push(untrusted.get(), chain.Certificates[i]);
  }
  if (!ctx || X509_STORE_CTX_init(ctx.get(), const_cast<X509_STORE*>(&roots), chain.Certificates[0], untrusted.get()) != 1) {
    return i18n::E("err.acme.tls_cannot_verify");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, chain.Host.c_str()) != 1) {
    X509_VERIFY_PARAM_set1_host(param, chain.Host.data(), chain.Host.size());
  }
  ERR_clear_error();
  if (X509_verify_cert(ctx.get()) == 1) return Ok();
  // The client marks a refused chain as a certificate failure.
  return i18n::E("err.acme.tls_verify_failed",
                 std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
}

std::string_view SchemeOf(std::string_view url) {
  auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// scheme://host[:port] of an absolute URL.
std::string_view OriginOf(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  auto slash = url.find('/', start + 3);
  return slash == std::string_view::npos ? url : url.substr(0, slash);
}

class httpTransport final : public Transport {
 public:
  httpTransport(const TransportOptions& options, TrustStore roots) : options_(options), roots_(std::move(roots)) {}

  Result<HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                          std::string_view body, std::string_view content_type) override {
    std::string target(url);
    std::string_view scheme = SchemeOf(url);
    for (int hop = 0;; hop++) {
      QV_ASSIGN_OR_RETURN(httpc::Response r, Once(ctx, method, target, body, content_type));
      bool redirect = r.Status == 301 || r.Status == 302 || r.Status == 303 || r.Status == 307 || r.Status == 308;
      std::string_view location = r.Get("Location");
      if (!redirect || location.empty() || (method != "GET" && method != "HEAD")) return Convert(std::move(r));
      if (hop >= options_.MaxRedirects) {
        return i18n::E("err.acme.redirects", std::string(method), std::string(url),
                       std::to_string(options_.MaxRedirects))
            .Tag(httpc::ErrTooManyRedirects);
      }
      std::string next;
      if (location.starts_with("/") && !location.starts_with("//")) {
        next = std::string(OriginOf(target)) + std::string(location);
      } else if (SchemeOf(location) == scheme) {
        next = std::string(location);
      } else {
        return i18n::E("err.acme.redirect_refused", std::string(method), std::string(url),
                       base::Quote(location.substr(0, 200)), std::string(scheme))
            .Tag(ErrRedirectRefused);
      }
      target = std::move(next);
    }
  }

 private:
  Result<httpc::Response> Once(const base::Context& ctx, std::string_view method, const std::string& url,
                               std::string_view body, std::string_view content_type) {
    httpc::Request req;
    req.Method = std::string(method);
    req.URL = url;
    req.Body = std::string(body);
    if (!body.empty() && !content_type.empty()) req.Header.emplace_back("Content-Type", std::string(content_type));
    req.Header.emplace_back("User-Agent", "Quorvane");
    req.Timeout = options_.RequestTimeout;
    req.ConnectTimeout = options_.ConnectTimeout;
    req.MaxResponseBytes = options_.MaxResponseBytes;
    req.WhenTooLarge = httpc::OverLimit::Fail;
    req.MaxRedirects = 0;  // followed here, where the scheme is checked
    X509_STORE* roots = roots_.get();
    req.VerifyPeer = [roots](const httpc::PeerChain& chain) { return VerifyChain(*roots, chain); };
    if (auto proxy = netproxy::ProcessSelector().ProxyFor(url)) req.Proxy.URL = *proxy;
    // Every request of this transport checks the CA the same way, so
    // they may share connections: an order then costs one handshake.
    req.Pool = pool_;
    return httpc::Do(ctx, req);
  }

  static HTTPResponse Convert(httpc::Response r) {
    HTTPResponse out;
    out.Status = static_cast<int>(r.Status);
    out.Headers.reserve(r.Header.size());
    for (auto& [name, value] : r.Header) out.Headers.emplace_back(base::ToLowerASCII(name), std::move(value));
    out.Body = std::move(r.Body);
    return out;
  }

  SessionCache* Sessions() override { return &sessions_; }

  TransportOptions options_;
  TrustStore roots_;
  SessionCache sessions_;
  std::shared_ptr<httpc::ConnectionPool> pool_ = std::make_shared<httpc::ConnectionPool>();
};

Result<std::string> ReadCAFile(const std::string& path) {
  auto pem = base::ReadFile(path, kMaxCAFileBytes);
  if (!pem) return i18n::Wrap(std::move(pem).error(), "err.acme.read_ca_file", path);
  return pem;
}

Result<TrustStore> RootsFor(const std::string& ca_file, const std::string& pem) {
  if (ca_file.empty()) return SystemStore();
  auto store = StoreFromCAPEM(pem);
  if (!store) return i18n::Wrap(std::move(store).error(), "err.acme.read_ca_file", ca_file);
  return store;
}

}  // namespace

const std::string* HTTPResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (base::EqualFoldASCII(n, name)) return &v;
  }
  return nullptr;
}

Result<std::unique_ptr<Transport>> NewHTTPTransport(const TransportOptions& options) {
  std::string pem;
  if (!options.CAFile.empty()) {
    QV_ASSIGN_OR_RETURN(pem, ReadCAFile(options.CAFile));
  }
  QV_ASSIGN_OR_RETURN(TrustStore roots, RootsFor(options.CAFile, pem));
  return std::unique_ptr<Transport>(std::make_unique<httpTransport>(options, std::move(roots)));
}

Result<std::shared_ptr<Transport>> SharedHTTPTransport(const std::string& ca_file) {
  // Few trusts exist in one program; the bound only keeps a program that is
  // handed ever new CA files from growing.
  constexpr std::size_t kMaxShared = 16;
  struct Cache {
    base::Mutex mu;
    std::map<std::string, std::shared_ptr<Transport>> by_pem QV_GUARDED_BY(mu);
  };
  static Cache* const cache = new Cache();  // never destroyed: orders may still run at exit

  std::string pem;
  if (!ca_file.empty()) {
    QV_ASSIGN_OR_RETURN(pem, ReadCAFile(ca_file));
  }
  // The system's roots and a file's contents never collide: a file holds at least one certificate.
  base::MutexLock lock(cache->mu);
  if (auto it = cache->by_pem.find(pem); it != cache->by_pem.end()) return it->second;
  QV_ASSIGN_OR_RETURN(TrustStore roots, RootsFor(ca_file, pem));
  if (cache->by_pem.size() >= kMaxShared) cache->by_pem.clear();
  std::shared_ptr<Transport> t = std::make_shared<httpTransport>(TransportOptions{.CAFile = ca_file}, std::move(roots));
  cache->by_pem.emplace(std::move(pem), t);
  return t;
}

}  // namespace quorvane::acme
