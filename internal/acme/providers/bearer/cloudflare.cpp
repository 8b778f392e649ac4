// Cloudflare's API (version 4): an API token, or the account e-mail and
// global API key.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCloudflareAPI = "https://api.cloudflare.com/client/v4";
// "An identical record already exists."
constexpr int kCloudflareDuplicate = 81058;

std::string CloudflareErrors(const nlohmann::json& j) {
  std::string out;
  if (j.is_object() && j.contains("errors") && j["errors"].is_array()) {
    for (const auto& e : j["errors"]) {
      if (!out.empty()) out += "; ";
      out += StringAt(e, "message");
      if (e.contains("code") && e["code"].is_number_integer()) out += " (" + std::to_string(e["code"].get<int>()) + ")";
    }
  }
  return out;
}

bool HasErrorCode(const nlohmann::json& j, int code) {
  if (!j.is_object() || !j.contains("errors") || !j["errors"].is_array()) return false;
  for (const auto& e : j["errors"]) {
    if (e.contains("code") && e["code"].is_number_integer() && e["code"].get<int>() == code) return true;
  }
  return false;
}

class cloudflareProvider final : public DNSProvider {
 public:
  cloudflareProvider(std::string base, int ttl, PropagationTiming timing, API dns_api, API zone_api)
      : base_(std::move(base)), ttl_(ttl), timing_(timing), dns_(std::move(dns_api)), zones_(std::move(zone_api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"name", Dotless(ch.FQDN)}, {"content", ch.Value}, {"ttl", ttl_}};
    QV_ASSIGN_OR_RETURN(auto res, dns_.Send(ctx, "add TXT record",
                                            JSONRequest("POST", base_ + "/zones/" + zone_id + "/dns_records", body)));
    auto j = ParseBounded(res.Body);
    if (HasErrorCode(j, kCloudflareDuplicate)) return Ok();
    if (res.Status < 200 || res.Status > 299) return dns_.StatusError("add TXT record", res);
    QV_RETURN_IF_ERROR(Succeeded(dns_, "add TXT record", res.Body));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    std::string name = Dotless(ch.FQDN);
    std::vector<std::string> ids;
    for (int page = 1;; page++) {
      if (page > kMaxPages) return dns_.Fail("list TXT records", "too many pages");
      std::string url = base_ + "/zones/" + zone_id + "/dns_records?type=TXT&name=" + URLEscape(name) +
                        "&per_page=100&page=" + std::to_string(page);
      QV_ASSIGN_OR_RETURN(auto res, dns_.Expect2xx(ctx, "list TXT records", Get(url)));
      QV_ASSIGN_OR_RETURN(auto j, Succeeded(dns_, "list TXT records", res.Body));
      if (!j.contains("result") || !j["result"].is_array()) return dns_.Fail("list TXT records", "no result list");
      for (const auto& r : j["result"]) {
        if (Unquoted(StringAt(r, "content")) == ch.Value) ids.push_back(StringAt(r, "id"));
      }
      if (TotalPages(j) <= page) break;
    }
    for (const auto& id : ids) {
      QV_RETURN_IF_ERROR(dns_.Delete(ctx, "remove TXT record", base_ + "/zones/" + zone_id + "/dns_records/" + URLEscape(id)));
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  static int TotalPages(const nlohmann::json& j) {
    if (!j.contains("result_info") || !j["result_info"].is_object()) return 1;
    const auto& info = j["result_info"];
    if (!info.contains("total_pages") || !info["total_pages"].is_number_integer()) return 1;
    return info["total_pages"].get<int>();
  }

  // The body as JSON whose "success" is true.
  static Result<nlohmann::json> Succeeded(const API& api, std::string_view step, std::string_view body) {
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("cloudflare", step, body));
    if (!j.is_object() || !j.contains("success") || j["success"] != true) {
      std::string why = CloudflareErrors(j);
      return api.Fail(step, why.empty() ? "the request did not succeed" : why);
    }
    return j;
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto res, zones_.Expect2xx(ctx, "find zone", Get(base_ + "/zones?name=" + URLEscape(candidate))));
      QV_ASSIGN_OR_RETURN(auto j, Succeeded(zones_, "find zone", res.Body));
      if (!j.contains("result") || !j["result"].is_array()) continue;
      for (const auto& z : j["result"]) {
        if (Dotless(StringAt(z, "name")) == candidate && !StringAt(z, "id").empty()) return StringAt(z, "id");
      }
    }
    return zones_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
  }

  std::string base_;
  int ttl_;
  PropagationTiming timing_;
  API dns_, zones_;
};

}  // namespace

DNSProviderFactory CloudflareFactory(const BuiltinOptions& options) {
  return MakeFactory("cloudflare", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    auto email = b.V.Get("CF_API_EMAIL");
    if (!email) email = b.V.Get("CLOUDFLARE_EMAIL");
    auto key = b.V.Get("CF_API_KEY");
    if (!key) key = b.V.Get("CLOUDFLARE_API_KEY");
    auto dns_token = b.V.Get("CF_DNS_API_TOKEN");
    if (!dns_token) dns_token = b.V.Get("CLOUDFLARE_DNS_API_TOKEN");
    auto zone_token = b.V.Get("CF_ZONE_API_TOKEN");
    if (!zone_token) zone_token = b.V.Get("CLOUDFLARE_ZONE_API_TOKEN");

    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("CLOUDFLARE_HTTP_TIMEOUT", 30));
    API dns_api("cloudflare", timeout), zone_api("cloudflare", timeout);
    dns_api.SetSecrets(b.Secrets);
    zone_api.SetSecrets(b.Secrets);
    if (dns_token) {
      dns_api.SetBearer(*dns_token);
      zone_api.SetBearer(zone_token ? *zone_token : *dns_token);
    } else if (email && key) {
      for (API* api : {&dns_api, &zone_api}) {
        api->SetHeader("X-Auth-Email", *email);
        api->SetHeader("X-Auth-Key", *key);
      }
    } else if (email) {
      return MissingVariables({"CF_API_KEY", "CLOUDFLARE_API_KEY"});
    } else if (key) {
      return MissingVariables({"CF_API_EMAIL", "CLOUDFLARE_EMAIL"});
    } else {
      return MissingVariables({"CF_DNS_API_TOKEN", "CLOUDFLARE_DNS_API_TOKEN", "CF_API_KEY", "CLOUDFLARE_API_KEY"});
    }
    for (API* api : {&dns_api, &zone_api}) {
      api->SetErrorText([](const httpc::Response& res) {
        return CloudflareErrors(ParseBounded(res.Body));
      });
    }
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("CLOUDFLARE_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "CLOUDFLARE", 120, 2));
    std::string base = b.V.Or("CLOUDFLARE_BASE_URL", kCloudflareAPI);
    while (base.ends_with('/')) base.pop_back();
    return std::unique_ptr<DNSProvider>(
        std::make_unique<cloudflareProvider>(base, ttl, timing, std::move(dns_api), std::move(zone_api)));
  });
}

}  // namespace quorvane::acme::providers
