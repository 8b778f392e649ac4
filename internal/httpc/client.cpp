#include "httpc/client.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "agentca/verify.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpc/roots_internal.h"
#include "i18n/message.h"
#include "netdiag/errors.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::httpc {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// State one transfer shares with libcurl's callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* request = nullptr;
  Response response;
  bool too_large = false;
  std::optional<Error> peer_refused;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t len = size * n;
  std::size_t room = t->request->MaxResponseBytes - std::min(t->request->MaxResponseBytes, t->response.Body.size());
  if (len > room) {
    t->response.Body.append(data, room);
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.Body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 100) starts over.
    t->response.Header.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.Header.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                    std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  return t->ctx->Done() ? 1 : 0;
}

X509_STORE* StoreFromPEM(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  ossl::AddPEMCertificates(store, pem);
  return store;
}

// Replaces OpenSSL's chain check: the default verification decides
// Verified, then the caller's hook decides whether to go on.
int VerifyWithHook(X509_STORE_CTX* store_ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  PeerChain chain;
  chain.Verified = X509_verify_cert(store_ctx) == 1;
  if (!chain.Verified) chain.VerifyError = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store_ctx));
  if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) chain.Certificates.push_back(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store_ctx)) {
    for (int i = 0; i < sk_X509_num(rest); i++) {
      X509* c = sk_X509_value(rest, i);
      if (c != nullptr && (chain.Certificates.empty() || X509_cmp(c, chain.Certificates.front()) != 0)) {
        chain.Certificates.push_back(c);
      }
    }
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  if (sni != nullptr) {
    chain.Host = sni;
  } else {
    CURLU* u = curl_url();
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, t->request->URL.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      chain.Host = host;
      if (chain.Host.starts_with("[") && chain.Host.ends_with("]")) chain.Host = chain.Host.substr(1, chain.Host.size() - 2);
    }
    curl_free(host);
    curl_url_cleanup(u);
  }
  auto verdict = t->request->VerifyPeer(chain);
  if (!verdict) {
    t->peer_refused = verdict.error();
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // A pooled connection outlives the request whose state the check below
  // points at, so the server may not start a second handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!t->request->CAPEM.empty()) {
    SSL_CTX_set_cert_store(ctx, StoreFromPEM(t->request->CAPEM));
  } else if (!t->request->ExtraRootsPEM.empty()) {
    SSL_CTX_set_cert_store(ctx, agentca::SystemRootsWith(t->request->ExtraRootsPEM));
  } else if (X509_STORE* roots = MachineRoots()) {
    SSL_CTX_set1_cert_store(ctx, roots);
  }
  if (t->request->VerifyPeer) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyWithHook, t);
  }
  return CURLE_OK;
}

long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

struct ConnectionPool::Impl {
  // Kept at rest at most; more in use at once are made and ended as needed.
  static constexpr std::size_t kMaxIdle = 256;

  CURLSH* share = nullptr;
  bool fresh_sessions = false;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Multi handles at rest, each with the connections its transfers left
  // open. libcurl does not support one connection cache used by several
  // threads at once (with a shared one, transfers under load failed on
  // connections another thread had in hand), so each transfer takes a
  // handle and its connections for itself and gives them back at its end;
  // the most recently used first, whose connections are the warmest.
  std::mutex idle_mu;
  std::vector<CURLM*> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<Impl*>(arg)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* arg) {
    static_cast<Impl*>(arg)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURLM* Take() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) {
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

ConnectionPool::ConnectionPool(TLSSessions sessions) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->fresh_sessions = sessions == TLSSessions::Fresh;
  impl_->share = curl_share_init();
  if (impl_->share == nullptr) return;  // requests then keep only their own connections
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  if (!impl_->fresh_sessions) curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

ConnectionPool::~ConnectionPool() {
  // No request holds the pool any more (each holds a reference while it runs).
  for (CURLM* m : impl_->idle) curl_multi_cleanup(m);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

namespace {

// Scheme and host of url (without user information) and "/…".
std::string ShortURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "…";
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, sep + 3)) + std::string(authority) + "/…";
}

}  // namespace

namespace {

void setTransferBasics(CURL* h, Transfer& t, char* error_buffer) {
  const Request& req = *t.request;
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.MaxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.MaxRedirects)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);

  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  // An empty proxy and exception list also keep curl from reading the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, req.Proxy.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, req.Proxy.NoProxy.c_str());
}

Result<std::unique_ptr<curl_slist, ListDeleter>> headerList(const Request& req) {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  bool has_expect = false, has_accept = false, has_type = false;
  for (const auto& [k, v] : req.Header) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return i18n::E("err.http.bad_header", base::Quote(k));
    }
    has_expect = has_expect || base::EqualFoldASCII(k, "Expect");
    has_accept = has_accept || base::EqualFoldASCII(k, "Accept");
    has_type = has_type || base::EqualFoldASCII(k, "Content-Type");
    append(v.empty() ? k + ";" : k + ": " + v);
  }
  // No wait for "100 Continue" before large bodies: servers that never send it cost a second.
  if (!has_expect) append("Expect:");
  // "Name:" without a value removes a field libcurl would add.
  if (req.OnlyGivenHeaders && !has_accept) append("Accept:");
  if (req.OnlyGivenHeaders && !has_type) append("Content-Type:");
  return headers;
}

// The request's own limit, cut to the context's deadline; true when the
// deadline is what limits, so that its end reads as the context's.
bool setTimeLimits(CURL* h, const base::Context& ctx, const Request& req) {
  std::optional<std::chrono::nanoseconds> limit;
  if (req.Timeout.count() > 0) limit = req.Timeout;
  bool deadline_limits = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - std::chrono::steady_clock::now();
    if (!limit || left < *limit) {
      limit = std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1));
      deadline_limits = true;
    }
  }
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(*limit));
  if (req.ConnectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.ConnectTimeout));
  return deadline_limits;
}

void setTLSOptions(CURL* h, Transfer& t) {
  const Request& req = *t.request;
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, ossl::kKeyExchangeGroups);
  if (req.InsecureSkipVerify || req.VerifyPeer) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.InsecureSkipVerify && (!req.CAPEM.empty() || !req.ExtraRootsPEM.empty() || req.VerifyPeer ||
                                  MachineRoots() != nullptr)) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }
  if (!req.ClientCertPEM.empty()) {
    curl_blob cert{const_cast<char*>(req.ClientCertPEM.data()), req.ClientCertPEM.size(), CURL_BLOB_NOCOPY};
    curl_blob key{const_cast<char*>(req.ClientKeyPEM.View().data()), req.ClientKeyPEM.Size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
  }
}

struct transferEnd {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

// The multi interface lets the context's end wake the transfer at once
// rather than at the next progress callback.
transferEnd runTransfer(const base::Context& ctx, CURLM* m, CURL* h) {
  transferEnd end;
  curl_multi_add_handle(m, h);
  {
    auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(m, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (ctx.Done()) {
        end.cancelled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) end.code = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, h);
  return end;
}

// What a failed transfer tells its caller, most specific cause first.
Error transferError(CURL* h, const Transfer& t, CURLcode code, bool deadline_limits, const char* error_buffer) {
  const Request& req = *t.request;
  if (t.peer_refused) return Error::WithCause(t.peer_refused->Message(), *t.peer_refused).Tag(netdiag::ErrCertificate);
  if (code == CURLE_OPERATION_TIMEDOUT && deadline_limits) {
    return Error::WithCause(std::string(base::ErrDeadlineExceeded.Text), Error(base::ErrDeadlineExceeded))
        .Tag(netdiag::ErrTimeout);
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return i18n::E("err.http.redirects", std::to_string(req.MaxRedirects)).Tag(ErrTooManyRedirects);
  }
  std::string detail = error_buffer;
  // libcurl's text no longer names the system's reason (a refusal, no route); the errno does.
  long os_errno = 0;
  if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
      os_errno != 0) {
    detail += " (" + base::ErrnoText(static_cast<int>(os_errno)) + ")";
  }
  Error err = netdiag::CurlError(code, detail, !req.Proxy.URL.empty());
  // A refusal by the peer itself is a cause the pages say in their language.
  if (code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED && req.Proxy.URL.empty()) {
    Error refused = Error(err.Message()).Tag(base::ErrConnRefused);
    return Error::WithCause(err.Message(), std::move(refused)).Tag(netdiag::ErrNetwork);
  }
  return err;
}

}  // namespace

Result<Response> Do(const base::Context& ctx, const Request& req) {
  const std::string shown_url = req.ShortURLInErrors ? ShortURL(req.URL) : req.URL;
  auto fail = [&](Error cause) { return i18n::Wrap(std::move(cause), "err.http.request", req.Method, shown_url); };
  if (auto err = ctx.Err()) return fail(*err);
  std::string scheme = base::ToLowerASCII(req.URL.substr(0, req.URL.find(':')));
  if (scheme != "http" && scheme != "https") return fail(i18n::E("err.http.scheme", base::Quote(scheme)));
  if (!GlobalInit()) return fail(i18n::E("err.http.init"));

  ConnectionPool::Impl* pool = req.Pool && req.Pool->impl_->share != nullptr ? req.Pool->impl_.get() : nullptr;
  // A pooled transfer borrows a multi handle and the connections it holds.
  auto give_back = [pool](CURLM* m) {
    if (pool != nullptr) {
      pool->Give(m);
    } else {
      curl_multi_cleanup(m);
    }
  };
  std::unique_ptr<CURLM, decltype(give_back)> multi(pool != nullptr ? pool->Take() : curl_multi_init(), give_back);
  // Ended before the multi handle goes back, so another transfer never
  // meets anything of this one.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy || !multi) return fail(i18n::E("err.http.no_memory"));
  CURL* h = easy.get();
  Transfer t;
  t.ctx = &ctx;
  t.request = &req;
  char error_buffer[CURL_ERROR_SIZE] = {};

  setTransferBasics(h, t, error_buffer);
  auto headers = headerList(req);
  if (!headers) return fail(std::move(headers).error());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  bool deadline_limits = setTimeLimits(h, ctx, req);
  setTLSOptions(h, t);
  if (pool != nullptr) {
    curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
    // One transfer at a time per borrowed handle: HTTP/2's streams would
    // not be shared across them anyway.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (pool->fresh_sessions) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  auto [code, cancelled] = runTransfer(ctx, multi.get(), h);
  if (cancelled || code == CURLE_ABORTED_BY_CALLBACK || (ctx.Done() && code != CURLE_OK && !t.too_large)) {
    std::optional<Error> ctx_err = ctx.Err();
    Error err = ctx_err ? *ctx_err : Error(base::ErrCanceled);
    if (err.Is(base::ErrDeadlineExceeded)) err = Error::WithCause(err.Message(), err).Tag(netdiag::ErrTimeout);
    return fail(std::move(err));
  }
  if (t.too_large) {
    if (req.WhenTooLarge == OverLimit::Fail) {
      return fail(i18n::E("err.http.too_large", std::to_string(req.MaxResponseBytes)).Tag(ErrResponseTooLarge));
    }
    t.response.Truncated = true;
    code = CURLE_OK;
  }
  if (code != CURLE_OK) return fail(transferError(h, t, code, deadline_limits, error_buffer));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.Status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) t.response.URL = effective;
  return std::move(t.response);
}

}  // namespace quorvane::httpc
