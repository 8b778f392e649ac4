#include "netproxy/proxy.h"

#include <curl/curl.h>
#include <mutex>
#include <optional>
#include <string>

#include "base/strings.h"
#include "netdiag/errors.h"
#include "ossl/tls_groups.h"

namespace quorvane::netproxy {
namespace {

constexpr std::size_t kCheckBodyLimit = 64 * 1024;
constexpr int kCheckMaxRedirects = 10;

struct CheckExchange {
  const base::Context* ctx = nullptr;
  std::string status_line;
  std::size_t body = 0;
  bool body_full = false;
};

std::size_t CheckHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<CheckExchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    ex->status_line = std::string(base::TrimSpace(sp == std::string_view::npos ? "" : line.substr(sp + 1)));
  }
  return size * n;
}

std::size_t CheckBody(char*, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<CheckExchange*>(user);
  ex->body += size * n;
  if (ex->body >= kCheckBodyLimit) {
    ex->body_full = true;
    return 0;  // enough read: ends the transfer with CURLE_WRITE_ERROR
  }
  return size * n;
}

int CheckProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<CheckExchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

struct CheckHop {
  long status = 0;
  std::string status_line;
  std::optional<std::string> redirect;
};

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

bool RedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

Result<CheckHop> FetchHop(const base::Context& ctx, const std::string& url, const std::optional<std::string>& proxy) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto context = "Get " + base::Quote(url);
  CurlHandle curl;
  if (!curl.h) return Error(context + ": cannot create a transfer");
  CheckExchange ex{.ctx = &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An explicit proxy (or "" for none) keeps libcurl from reading the process
  // environment; our own rules have decided already.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, ossl::kKeyExchangeGroups);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CheckHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CheckBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Wrap(context, *ctx.Err());
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.body_full)) {
    return Wrap(context, netdiag::CurlError(rc, errbuf, proxy.has_value()));
  }
  CheckHop hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.status_line = ex.status_line.empty() ? std::to_string(hop.status) : ex.status_line;
  char* location = nullptr;
  if (RedirectStatus(hop.status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    hop.redirect = location;
  }
  return hop;
}

}  // namespace

std::optional<std::string> StatusOf(const Error& err) {
  constexpr std::string_view kPrefix = "answered ";
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->OwnTag() == &ErrStatus && e->Message().starts_with(kPrefix)) return e->Message().substr(kPrefix.size());
  }
  return std::nullopt;
}

Result<void> Check(const base::Context& ctx, std::string_view target_url, std::string_view address,
                   const std::vector<std::string>& exceptions) {
  QV_ASSIGN_OR_RETURN(auto selector, Transport(address, exceptions));
  std::string url(target_url);
  for (int redirects = 0;; redirects++) {
    QV_ASSIGN_OR_RETURN(auto hop, FetchHop(ctx, url, selector.ProxyFor(url)));
    if (hop.redirect) {
      if (redirects == kCheckMaxRedirects) {
        return Error("Get " + base::Quote(*hop.redirect) + ": stopped after 10 redirects");
      }
      url = *hop.redirect;
      continue;
    }
    if (hop.status >= 400) return std::move(Error("answered " + hop.status_line).Tag(ErrStatus));
    return Ok();
  }
}

}  // namespace quorvane::netproxy
