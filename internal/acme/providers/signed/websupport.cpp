// Websupport REST API v1: DNS zones and their records, each request signed
// with HMAC-SHA1 into the Basic authorisation's password. Follows
// rest.websupport.sk/docs/v1.intro (authentication, the Date header in the
// ISO 8601 basic form, status codes) and /docs/v1.zone (zone detail, list,
// create and delete records; page and pagesize, "pager"). A create or a
// delete may answer 200 with "status": "error" and the fields' errors.
// The documentation names no window for the request time; a 401 whose
// Date lies far from ours is taken for a refused time.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/base64.h"

namespace quorvane::acme::providers {
namespace {

// Records a page of a listing.
constexpr int kWebsupportPage = 100;

std::string WebsupportErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object()) return "";
  if (std::string m = StringAt(j, "message"); !m.empty()) return m;
  if (j.contains("errors") && j["errors"].is_object() && !j["errors"].empty()) return j["errors"].dump();
  return "";
}

class websupportProvider final : public RESTProvider {
 public:
  websupportProvider(std::string base, RESTSettings settings, std::string key, std::string secret,
                     const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), key_(std::move(key)), secret_(std::move(secret)),
        clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    nlohmann::json body = {{"type", "TXT"}, {"name", rel.empty() ? "@" : rel}, {"content", ch.Value}, {"ttl", ttl_}};
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "create record", "POST", ZonePath(zone) + "/record", body.dump()));
    return Succeeded("create record", j);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    if (rel.empty()) rel = "@";
    const std::string list = ZonePath(zone) + "/record?pagesize=" + std::to_string(kWebsupportPage) + "&page=";
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", "1",
                                              [&](const base::Context& c, const std::string& page) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto j, Call(c, "list records", "GET", list + page, ""));
                                                QV_ASSIGN_OR_RETURN(auto data, ArrayAt(api_, "list records", j, "items", "records"));
                                                Page p{.Items = std::move(data), .Next = std::nullopt};
                                                // The server may hand out smaller pages than asked for.
                                                const long long n = std::stoll(page);
                                                const auto pager = j.contains("pager") ? j["pager"] : nlohmann::json();
                                                long long size = IntAt(pager, "pagesize", 0), total = IntAt(pager, "items", 0);
                                                if (!p.Items.empty() && size > 0 && n * size < total) p.Next = std::to_string(n + 1);
                                                return p;
                                              }));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items, {}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      auto res = Exchange(ctx, "delete record", "DELETE", ZonePath(zone) + "/record/" + URLEscape(id), "");
      if (!res) return res.error();
      if (res->Status == 404) continue;
      QV_ASSIGN_OR_RETURN(auto j, Checked("delete record", *res));
      QV_RETURN_IF_ERROR(Succeeded("delete record", j));
    }
    return Ok();
  }

 private:
  static std::string ZonePath(const std::string& zone) { return "/v1/user/self/zone/" + URLEscape(zone); }

  // One signed request; the signature covers the path with its query and
  // the time the Date header carries.
  Result<httpc::Response> Exchange(const base::Context& ctx, std::string_view step, std::string method,
                                   const std::string& path, std::string body) const {
    const base::Time now = clock_.Now();
    httpc::Request req;
    req.Method = method;
    req.URL = base_ + path;
    req.Header = {{"Accept", "application/json"}, {"Date", BasicStamp(now)}};
    if (!body.empty()) {
      req.Header.emplace_back("Content-Type", "application/json");
      req.Body = std::move(body);
    }
    std::string pass = WebsupportSignature(secret_, method, path, now);
    req.Header.emplace_back("Authorization", "Basic " + base::EncodeBase64(key_ + ":" + pass));
    return api_.Send(ctx, step, std::move(req));
  }

  Result<nlohmann::json> Checked(std::string_view step, const httpc::Response& res) const {
    if (res.Status == 401 && DateFarFrom(res, clock_.Now(), std::chrono::minutes(5))) {
      return RequestTimeRefused(api_, step, "HTTP 401: " + WebsupportErrorText(res));
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    return ParseJSON(api_.Provider(), step, res.Body);
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string method,
                              const std::string& path, std::string body) const {
    QV_ASSIGN_OR_RETURN(auto res, Exchange(ctx, step, std::move(method), path, std::move(body)));
    return Checked(step, res);
  }

  Result<void> Succeeded(std::string_view step, const nlohmann::json& j) const {
    if (StringAt(j, "status") == "success") return Ok();
    std::string errors = j.is_object() && j.contains("errors") ? j["errors"].dump() : Shown(j);
    return api_.Fail(step, "the provider refused: " + BodySnippet(errors));
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto res, Exchange(c, "find zone", "GET", ZonePath(z), ""));
      if (res.Status == 404) return false;
      QV_ASSIGN_OR_RETURN(auto j, Checked("find zone", res));
      if (Dotless(StringAt(j, "name")) != z) return api_.Fail("find zone", "the answer names no zone: " + Shown(j));
      return true;
    });
  }

  std::string key_, secret_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory WebsupportFamilyFactory(std::string_view code, std::string_view prefix, std::string_view usual,
                                           int ttl, int sequence, const BuiltinOptions& options) {
  return MakeFactory(code, options, [code = std::string(code), p = std::string(prefix), usual = std::string(usual), ttl,
                                     sequence](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require(p + "_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require(p + "_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, code, p, {.TTL = ttl, .MinTTL = 1, .Sequence = sequence}));
    settings.Api.SetErrorText(WebsupportErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<websupportProvider>(
        b.BaseURL(code, usual), std::move(settings), std::move(key), std::move(secret), b.Clock));
  });
}

DNSProviderFactory WebsupportFactory(const BuiltinOptions& options) {
  return WebsupportFamilyFactory("websupport", "WEBSUPPORT", "https://rest.websupport.sk", 600, 60, options);
}

}  // namespace quorvane::acme::providers
