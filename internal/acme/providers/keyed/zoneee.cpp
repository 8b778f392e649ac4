// Zone.ee ZoneID API v2: the TXT records of a zone listed, created and
// deleted by id; basic auth with the ZoneID user and API key. Follows
// api.zone.eu/v2 ("Authorization", "dns/{zone}/txt": GET, POST;
// "dns/{zone}/txt/{id}": DELETE; records with name and destination).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {

DNSProviderFactory ZoneeeFactory(const BuiltinOptions& options) {
  return MakeFactory("zoneee", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("ZONEEE_API_USER"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("ZONEEE_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "zoneee", "ZONEEE", {.TTL = 120, .PropagationTimeout = 300,
                                                                                 .PollingInterval = 5}));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "ZONEEE_ENDPOINT", "zoneee", "https://api.zone.eu/v2"));
    settings.Api.SetBasicAuth(user, key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    auto txt = [base](const std::string& zone) { return base + "/dns/" + URLEscape(zone) + "/txt"; };
    PlainRecordsAPI calls{
        .FindZone = [txt](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone, api.ProbeZone(ctx, fqdn, txt, [](const nlohmann::json& j, const std::string&) {
            return j.is_array();
          }));
          return ZoneRef{zone, zone};
        },
        .Create = [txt](const ZoneRef& z, const std::string&, const std::string& fqdn, const std::string& value) {
          return JSONRequest("POST", txt(z.Name), {{"name", fqdn}, {"destination", value}});
        },
        // Every record of this listing is a TXT record; the answers do not say so.
        .List = [txt](const base::Context& ctx, const API& api, const ZoneRef& z,
                      const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(txt(z.Name))));
          if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
          std::vector<nlohmann::json> out;
          for (auto r : j) {
            if (r.is_object()) r["type"] = "TXT";
            out.push_back(std::move(r));
          }
          return out;
        },
        .Fields = {.Value = "destination", .TTL = ""},
        .FullNames = true,
        .DeleteURL = [txt](const ZoneRef& z, const std::string& id) { return txt(z.Name) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
