// Nodion DNS (API v1, docs.nodion.com "DNS Zones" and "DNS Records"):
// zones searched by name, their records filtered by type and name,
// created and deleted by id; bearer token. The reference could not be
// reached from here; this follows the shapes of its v1 API.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNodionAPI = "https://api.nodion.com/v1";

}  // namespace

DNSProviderFactory NodionFactory(const BuiltinOptions& options) {
  return MakeFactory("nodion", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("NODION_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "nodion", "NODION", {.TTL = 120, .PropagationTimeout = 120}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("nodion", kNodionAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/dns_zones/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) {
          return SearchZone(ctx, api, fqdn, [&](const std::string& c) { return base + "/dns_zones?name=" + URLEscape(c); },
                            "dns_zones");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"record_type", "TXT"}, {"name", rel.empty() ? "@" : rel}, {"content", value}, {"ttl", ttl}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string& rel) -> Result<std::vector<nlohmann::json>> {
          std::string url = records(z) + "?record_type=TXT&name=" + URLEscape(rel.empty() ? "@" : rel);
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(url)));
          return ArrayAt(api, "list records", j, "records", "records");
        },
        .Fields = {.Type = "record_type"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
