#include "acme/transport.h"

#include "base/file.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "netproxy/proxy.h"

namespace quorvane::acme {
namespace {

constexpr std::size_t kMaxCAFileBytes = 1u << 20;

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
  httpTransport(const TransportOptions& options, std::string ca_pem) : options_(options), ca_pem_(std::move(ca_pem)) {}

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
        return std::move(Error(std::string(method) + " " + std::string(url) + ": stopped after " +
                               std::to_string(options_.MaxRedirects) + " redirects")
                             .Tag(httpc::ErrTooManyRedirects));
      }
      std::string next;
      if (location.starts_with("/") && !location.starts_with("//")) {
        next = std::string(OriginOf(target)) + std::string(location);
      } else if (SchemeOf(location) == scheme) {
        next = std::string(location);
      } else {
        return std::move(Error(std::string(method) + " " + std::string(url) + ": redirect to " +
                               base::Quote(location.substr(0, 200)) + " refused: only " + std::string(scheme) +
                               " is followed")
                             .Tag(ErrRedirectRefused));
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
    req.CAPEM = ca_pem_;
    if (auto proxy = netproxy::ProcessSelector().ProxyFor(url)) req.Proxy.URL = *proxy;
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

  TransportOptions options_;
  std::string ca_pem_;
};

}  // namespace

const std::string* HTTPResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (base::EqualFoldASCII(n, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> HTTPResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : Headers) {
    if (base::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

Result<std::unique_ptr<Transport>> NewHTTPTransport(const TransportOptions& options) {
  std::string ca_pem;
  if (!options.CAFile.empty()) {
    auto pem = base::ReadFile(options.CAFile, kMaxCAFileBytes);
    if (!pem) return Wrap("read CA file " + options.CAFile, std::move(pem).error());
    ca_pem = std::move(*pem);
  }
  return std::unique_ptr<Transport>(std::make_unique<httpTransport>(options, std::move(ca_pem)));
}

}  // namespace quorvane::acme
