// Lima-City API: the account's domains, a domain's records (relative
// names) listed, created and deleted by id, all as .json; basic auth with
// the user "api" and the key. Follows lima-city.de/hilfe/lima-city-api
// ("domains.json", "domains/{id}/records.json": GET, POST with a
// "nameserver_record"; "domains/{id}/records/{id}.json": DELETE; answers
// with "status" and "errors").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory LimaCityFactory(const BuiltinOptions& options) {
  return MakeFactory("limacity", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("LIMACITY_API_KEY"));
    // One value per name at a time: the default sequence interval.
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "limacity", "LIMACITY",
                                                        {.TTL = 60, .PropagationTimeout = 480, .PollingInterval = 80,
                                                         .Sequence = 90}));
    settings.Api.SetBasicAuth("api", key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "errors", "status"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && j.contains("status") && j["status"] != "ok" ? NoSuccess(j, "errors") : std::string();
    });
    const std::string base = WithoutTrailingSlash(b.BaseURL("limacity", "https://www.lima-city.de/usercp"));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/domains/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(base + "/domains.json")));
          QV_ASSIGN_OR_RETURN(auto domains, ArrayAt(api, "find zone", j, "domains", "domains"));
          return DistinctZoneFromListing(api, fqdn, domains, "unicode_fqdn", "id");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z) + ".json",
                             {{"nameserver_record", {{"name", rel}, {"type", "TXT"}, {"content", value}, {"ttl", ttl}}}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z) + ".json")));
          return ArrayAt(api, "list records", j, "records", "records");
        },
        .Fields = {},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id) + ".json"; },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
