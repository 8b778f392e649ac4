// ArvanCloud CDN API 4.0: a domain by name, its DNS records searched by
// name page by page, created and deleted by id; "Authorization: Apikey
// <key>". Follows arvancloud.ir/api/cdn/4.0 ("domains/{domain}",
// "domains/{domain}/dns-records": GET with type, search and page, POST;
// "dns-records/{id}": DELETE; TXT values as {"text": ...}; listings with
// meta.current_page and meta.last_page; errors with "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {

DNSProviderFactory ArvanCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("arvancloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("ARVANCLOUD_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "arvancloud", "ARVANCLOUD", {.TTL = 600, .MinTTL = 120,
                                                                                         .PropagationTimeout = 120}));
    // The panel hands out the key with its scheme in front.
    settings.Api.SetToken("Authorization", key.starts_with("Apikey ") ? "" : "Apikey", key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("arvancloud", "https://napi.arvancloud.ir/cdn/4.0"));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/domains/" + URLEscape(z.Name) + "/dns-records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone, api.ProbeZone(
                                                    ctx, fqdn, [&](const std::string& z) { return base + "/domains/" + URLEscape(z); },
                                                    [](const nlohmann::json& j, const std::string& z) {
                                                      return j.is_object() && j.contains("data") && Dotless(StringAt(j["data"], "domain")) == z;
                                                    }));
          return ZoneRef{zone, zone};
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z), {{"type", "txt"}, {"name", rel.empty() ? "@" : rel},
                                                  {"value", {{"text", value}}}, {"ttl", ttl}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string& rel) -> Result<std::vector<nlohmann::json>> {
          const std::string url = records(z) + "?type=txt&search=" + URLEscape(rel.empty() ? "@" : rel) + "&page=";
          QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                              ctx, api, "list records", [&](int page) { return url + std::to_string(page); },
                                              "data", "records", [](const nlohmann::json& j, int page) {
                                                return j.contains("meta") && page < IntAt(j["meta"], "last_page", 1);
                                              }));
          // The text sits in "value".
          for (auto& r : items) {
            if (r.is_object() && r.contains("value") && r["value"].is_object()) r["content"] = r["value"].value("text", nlohmann::json());
          }
          return items;
        },
        .Fields = {},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
