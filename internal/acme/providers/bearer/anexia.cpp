// Anexia CloudDNS (Anexia Engine, /api/clouddns/v1): a zone by name, its
// records with their values in "rdata", created under the zone and
// deleted by their "identifier"; bearer token. The reference could not be
// reached from here; this follows the shapes of its v1 API.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kAnexiaAPI = "https://engine.anexia-it.com";

}  // namespace

DNSProviderFactory AnexiaFactory(const BuiltinOptions& options) {
  return MakeFactory("anexia", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("ANEXIA_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "anexia", "ANEXIA", {.TTL = 300}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "ANEXIA_API_URL", "anexia", kAnexiaAPI));
    const int ttl = settings.TTL;
    auto zone_url = [base](const std::string& zone) { return base + "/api/clouddns/v1/zone.json/" + URLEscape(zone); };
    auto records = [zone_url](const ZoneRef& z) { return zone_url(z.Name) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [zone_url](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone,
                              api.ProbeZone(ctx, fqdn, zone_url, [](const nlohmann::json& j, const std::string& c) {
                                return Dotless(StringAt(j, "name")) == c;
                              }));
          return ZoneRef{zone, zone};
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"name", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"rdata", value}, {"ttl", ttl}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
          if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
          return j.get<std::vector<nlohmann::json>>();
        },
        .Fields = {.ID = "identifier", .Value = "rdata"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
