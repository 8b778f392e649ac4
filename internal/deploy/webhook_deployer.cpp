#include "deploy/webhook_deployer.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "httpc/client.h"
#include "i18n/message.h"
#include "netproxy/proxy.h"

namespace quorvane::deploy {
namespace {

constexpr std::size_t kMaxWebhookAnswer = 64u << 10;
constexpr int kMaxWebhookRedirects = 10;

struct webhookOptions {
  std::string url;
  std::string method;
  bool include_key = false;
  std::string authorization;
};

quorvane::Result<webhookOptions> ParseWebhookOptions(const Options& options) {
  webhookOptions out;
  out.url = textValue(options, "url");
  if (out.url.empty()) return i18n::E("err.deploy.required", "webhook", "url");
  if (!out.url.starts_with("http://") && !out.url.starts_with("https://")) return i18n::E("err.deploy.webhook_url");
  out.include_key = isOn(options, "include_key");
  // The key would cross the network in clear.
  if (out.include_key && !out.url.starts_with("https://")) return i18n::E("err.deploy.webhook_key_https");
  out.method = textValue(options, "method");
  if (out.method.empty()) out.method = "POST";
  out.method = base::ToUpperASCII(out.method);
  out.authorization = textValue(options, "authorization");
  return out;
}

// Scheme, host (lower case) and port of an http or https URL; empty when
// it is neither.
std::string OriginOf(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return "";
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return std::string(scheme) + "://" + base::ToLowerASCII(host) + ":" + std::string(port);
}

// The URL a Location header leads to from base.
std::string ResolveLocation(std::string_view base, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  const std::size_t scheme_end = base.find("://");
  if (location.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  const std::size_t path_start = base.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = base.substr(0, path_start);
  if (location.starts_with("/")) return std::string(origin) + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

WebhookDeployer::WebhookDeployer(WebhookClient client)
    : client_(std::move(client)), pool_(std::make_shared<httpc::ConnectionPool>()) {}

WebhookDeployer::~WebhookDeployer() = default;

quorvane::Result<void> WebhookDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseWebhookOptions(options));
  return Ok();
}

quorvane::Result<Result> WebhookDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                 const Options& options) const {
  QV_ASSIGN_OR_RETURN(webhookOptions opts, ParseWebhookOptions(options));
  nlohmann::ordered_json payload = {
      {"domain", bundle.Domain},
      {"certificate_pem", bundle.CertificatePEM},
      {"chain_pem", bundle.IssuerPEM},
  };
  if (opts.include_key) payload["private_key_pem"] = std::string(bundle.PrivateKeyPEM.View());
  std::string body;
  try {
    body = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return i18n::Wrap(Error(e.what()), "err.deploy.webhook_encode");
  }

  auto [limited, cancel] = base::WithTimeout(ctx, client_.Timeout);
  httpc::Request req;
  req.Method = opts.method;
  req.URL = opts.url;
  req.Body = std::move(body);
  req.Header.emplace_back("Content-Type", "application/json");
  if (!opts.authorization.empty()) req.Header.emplace_back("Authorization", opts.authorization);
  req.Timeout = client_.Timeout;
  req.MaxResponseBytes = kMaxWebhookAnswer;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  req.CAPEM = client_.CAPEMForTest;
  req.Pool = pool_;
  // The operator's URL may carry a token in its user, path or query.
  req.ShortURLInErrors = true;
  // With the key aboard every hop is checked here: a 307 or 308 would send
  // it on to wherever the answer points.
  req.MaxRedirects = opts.include_key ? 0 : kMaxWebhookRedirects;
  const std::string origin = OriginOf(opts.url);
  quorvane::Result<httpc::Response> res = Error("no request sent");
  for (int hop = 0;; hop++) {
    req.Proxy = {};
    if (auto proxy = netproxy::ProcessSelector().ProxyFor(req.URL)) req.Proxy.URL = *proxy;
    res = httpc::Do(limited, req);
    if (!res || !opts.include_key || !IsRedirect(res->Status) || res->Get("Location").empty()) break;
    if (hop == kMaxWebhookRedirects) {
      res = Error("stopped after " + std::to_string(kMaxWebhookRedirects) + " redirects");
      break;
    }
    std::string next = ResolveLocation(req.URL, res->Get("Location"));
    if (OriginOf(next) != origin) {
      res = Error("redirect to " + OriginOf(next) + " refused: the private key goes to " + origin + " only");
      break;
    }
    req.URL = std::move(next);
    if (res->Status == 303 || ((res->Status == 301 || res->Status == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
    }
  }
  cancel();
  if (!res) return i18n::Wrap(res.error(), "err.deploy.webhook_request");
  if (res->Status >= 300) {
    return i18n::E("err.deploy.webhook_status", std::to_string(res->Status), std::string(base::TrimSpace(res->Body)));
  }
  return done("msg.deploy.webhook", bundle.Domain, std::to_string(res->Status));
}

}  // namespace quorvane::deploy
