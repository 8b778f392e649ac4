// DNS Made Easy REST API v2.0: managed domains and their records, every
// request signed with HMAC-SHA1 of its date. Follows the provider's "API
// V2.0 Documentation" (authentication: x-dnsme-apiKey, x-dnsme-requestDate
// in HTTP date form, x-dnsme-hmac; "Managed DNS GET" by name; "Managed DNS
// Records" GET by recordName and type, POST, DELETE; page and totalPages,
// pages counted from 0; error bodies {"error": [...]}; the sandbox host).
// A refusal whose words name the date's sync is one of the request time.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDNSMadeEasyAPI = "https://api.dnsmadeeasy.com/V2.0";
constexpr std::string_view kDNSMadeEasySandbox = "https://api.sandbox.dnsmadeeasy.com/V2.0";

std::string DNSMadeEasyErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("error")) return "";
  const auto& e = j["error"];
  if (e.is_string()) return e.get<std::string>();
  if (!e.is_array()) return "";
  std::string out;
  for (const auto& m : e) {
    if (!m.is_string()) continue;
    if (!out.empty()) out += "; ";
    out += m.get<std::string>();
  }
  return out;
}

class dnsmadeeasyProvider final : public RESTProvider {
 public:
  dnsmadeeasyProvider(std::string base, RESTSettings settings, std::string key, std::string secret,
                      const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), key_(std::move(key)), secret_(std::move(secret)),
        clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"name", RelativeName(Dotless(ch.FQDN), zone.Name)}, {"type", "TXT"},
                           {"value", Quoted(ch.Value)}, {"gtdLocation", "DEFAULT"}, {"ttl", ttl_}};
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "create record", "POST", RecordsPath(zone), body.dump()));
    if (IDOf(j).empty()) return api_.Fail("create record", "the answer names no record: " + Shown(j));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    const std::string list = RecordsPath(zone) + "?recordName=" + URLEscape(rel) + "&type=TXT&page=";
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", "0",
                                              [&](const base::Context& c, const std::string& page) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto j, Call(c, "list records", "GET", list + page, ""));
                                                QV_ASSIGN_OR_RETURN(auto data, ArrayAt(api_, "list records", j, "data", "records"));
                                                Page p{.Items = std::move(data), .Next = std::nullopt};
                                                const long long n = std::stoll(page);
                                                if (!p.Items.empty() && n + 1 < IntAt(j, "totalPages", 1)) {
                                                  p.Next = std::to_string(n + 1);
                                                }
                                                return p;
                                              }));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items, {.Value = "value"}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      QV_ASSIGN_OR_RETURN(auto res, Exchange(ctx, "delete record", "DELETE", RecordsPath(zone) + "/" + URLEscape(id), ""));
      if (res.Status == 404) continue;
      QV_RETURN_IF_ERROR(Checked("delete record", res, /*empty_ok=*/true));
    }
    return Ok();
  }

 private:
  std::string RecordsPath(const ZoneRef& zone) const { return "/dns/managed/" + URLEscape(zone.ID) + "/records"; }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    ZoneRef found;
    QV_ASSIGN_OR_RETURN(std::string name, FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c,
                                                                             const std::string& z) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto res, Exchange(c, "find zone", "GET", "/dns/managed/name?domainname=" + URLEscape(z), ""));
      if (res.Status == 404) return false;
      QV_ASSIGN_OR_RETURN(auto j, Checked("find zone", res));
      if (Dotless(StringAt(j, "name")) != z || IDOf(j).empty()) {
        return api_.Fail("find zone", "the answer names no domain: " + Shown(j));
      }
      found = {z, IDOf(j)};
      return true;
    }));
    (void)name;
    return found;
  }

  // One request with the key, the date and the date's HMAC.
  Result<httpc::Response> Exchange(const base::Context& ctx, std::string_view step, std::string method,
                                   const std::string& path, std::string body) const {
    const std::string date = HTTPDate(clock_.Now());
    httpc::Request req;
    req.Method = std::move(method);
    req.URL = base_ + path;
    req.Header = {{"Accept", "application/json"}, {"x-dnsme-apiKey", key_}, {"x-dnsme-requestDate", date},
                  {"x-dnsme-hmac", Hex(HMACSHA1(secret_, date))}};
    if (!body.empty()) {
      req.Header.emplace_back("Content-Type", "application/json");
      req.Body = std::move(body);
    }
    return api_.Send(ctx, step, std::move(req));
  }

  Result<nlohmann::json> Checked(std::string_view step, const httpc::Response& res, bool empty_ok = false) const {
    if (res.Status == 400 || res.Status == 403) {
      std::string detail = DNSMadeEasyErrorText(res);
      if (base::ToLowerASCII(detail).find("out of sync") != std::string::npos) {
        return RequestTimeRefused(api_, step, "HTTP " + std::to_string(res.Status) + ": " + detail);
      }
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    if (empty_ok && base::TrimSpace(res.Body).empty()) return nlohmann::json();
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api_.Provider(), step, res.Body));
    if (j.is_object() && j.contains("error")) {
      return api_.Fail(step, "the provider refused: " + BodySnippet(DNSMadeEasyErrorText(res)));
    }
    return j;
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string method,
                              const std::string& path, std::string body) const {
    QV_ASSIGN_OR_RETURN(auto res, Exchange(ctx, step, std::move(method), path, std::move(body)));
    return Checked(step, res);
  }

  std::string key_, secret_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory DNSMadeEasyFactory(const BuiltinOptions& options) {
  return MakeFactory("dnsmadeeasy", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("DNSMADEEASY_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("DNSMADEEASY_API_SECRET"));
    QV_ASSIGN_OR_RETURN(bool sandbox, b.V.Bool("DNSMADEEASY_SANDBOX", false));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "dnsmadeeasy", "DNSMADEEASY",
                                                        {.TTL = 120, .MinTTL = 1, .HTTPTimeout = 10}));
    settings.Api.SetErrorText(DNSMadeEasyErrorText);
    std::string base = b.BaseURL("dnsmadeeasy", sandbox ? kDNSMadeEasySandbox : kDNSMadeEasyAPI);
    return std::unique_ptr<DNSProvider>(std::make_unique<dnsmadeeasyProvider>(
        std::move(base), std::move(settings), std::move(key), std::move(secret), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
