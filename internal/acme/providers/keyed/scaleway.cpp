// Scaleway Domains and DNS (version 2beta1): DNS zones and their records.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kScalewayAPI = "https://api.scaleway.com/domain/v2beta1";

class scalewayProvider final : public RESTProvider {
 public:
  scalewayProvider(std::string base, std::string project, RESTSettings settings)
      : RESTProvider(std::move(base), std::move(settings)),
        project_(std::move(project)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json rec = {{"name", RelativeName(Dotless(ch.FQDN), zone)},
                          {"type", "TXT"},
                          {"data", Quoted(ch.Value)},
                          {"ttl", ttl_}};
    nlohmann::json body = {{"changes", {{{"add", {{"records", {rec}}}}}}}, {"return_all_records", false}};
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "add TXT record", JSONRequest("PATCH", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json id = {{"name", RelativeName(Dotless(ch.FQDN), zone)}, {"type", "TXT"}, {"data", Quoted(ch.Value)}};
    nlohmann::json body = {{"changes", {{{"delete", {{"id_fields", id}}}}}}, {"return_all_records", false}};
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "remove TXT record", JSONRequest("PATCH", RecordsURL(zone), body)));
    if (res.Status == 404) return Ok();  // gone already
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("remove TXT record", res);
    return Ok();
  }

 private:
  std::string RecordsURL(const std::string& zone) const { return base_ + "/dns-zones/" + URLEscape(zone) + "/records"; }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      for (int page = 1;; page++) {
        if (page > kMaxPages) return api_.Fail("find DNS zone", "too many pages");
        std::string url = base_ + "/dns-zones?dns_zone=" + URLEscape(candidate) + "&page=" + std::to_string(page) +
                          "&page_size=100" + (project_.empty() ? "" : "&project_id=" + URLEscape(project_));
        QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find DNS zone", Get(url)));
        if (!j.contains("dns_zones") || !j["dns_zones"].is_array()) return api_.Fail("find DNS zone", "no zone list");
        for (const auto& z : j["dns_zones"]) {
          std::string domain = Dotless(StringAt(z, "domain"));
          std::string sub = Dotless(StringAt(z, "subdomain"));
          if ((sub.empty() ? domain : sub + "." + domain) == candidate) return candidate;
        }
        long long total = j.contains("total_count") && j["total_count"].is_number_integer()
                              ? j["total_count"].get<long long>() : 0;
        if (static_cast<long long>(page) * 100 >= total) break;
      }
    }
    return api_.Fail("find DNS zone", "no DNS zone of this project holds " + Dotless(fqdn));
  }

  std::string project_;
};

}  // namespace

DNSProviderFactory ScalewayFactory(const BuiltinOptions& options) {
  return MakeFactory("scaleway", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("SCW_SECRET_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings,
                        ReadRESTSettings(b, "scaleway", "SCW", {.TTL = 60, .PropagationTimeout = 120, .PollingInterval = 10}));
    settings.Api.SetHeader("X-Auth-Token", secret);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "type"); });
    return std::unique_ptr<DNSProvider>(std::make_unique<scalewayProvider>(
        b.BaseURL("scaleway", kScalewayAPI), b.V.Or("SCW_PROJECT_ID", ""), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
