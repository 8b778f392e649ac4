// easyDNS REST API: a domain's records listed, TXT records added and
// deleted by id; basic auth with the API token and key. Follows
// docs.sandbox.rest.easydns.net ("zones/records/all/{domain}",
// "zones/records/add/{domain}/{type}": PUT, "zones/records/{domain}/{id}":
// DELETE; answers with "msg", "status" and "data"; errors with "error").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {

DNSProviderFactory EasyDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("easydns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("EASYDNS_TOKEN"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("EASYDNS_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "easydns", "EASYDNS", {.TTL = 120, .Sequence = 60}));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "EASYDNS_ENDPOINT", "easydns", "https://rest.easydns.net"));
    settings.Api.SetBasicAuth(token, key);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      auto j = ParseBounded(res.Body);
      return j.is_object() && j.contains("error") ? MessageAndCode(j["error"].dump(), "message", "code") : std::string();
    });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && j.contains("error") && j["error"].is_object() ? StringAt(j["error"], "message") : std::string();
    });
    const int ttl = settings.TTL;
    auto all = [base](const std::string& zone) { return base + "/zones/records/all/" + URLEscape(zone); };
    PlainRecordsAPI calls{
        .FindZone = [all](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone, api.ProbeZone(ctx, fqdn, all, [](const nlohmann::json& j, const std::string&) {
            return j.is_object() && j.contains("data") && j["data"].is_array();
          }));
          return ZoneRef{zone, zone};
        },
        .Create = [base, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("PUT", base + "/zones/records/add/" + URLEscape(z.Name) + "/TXT",
                             {{"domain", z.Name}, {"host", rel.empty() ? "@" : rel}, {"ttl", ttl}, {"prio", "0"},
                              {"type", "TXT"}, {"rdata", value}});
        },
        .List = [all](const base::Context& ctx, const API& api, const ZoneRef& z,
                      const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(all(z.Name))));
          return ArrayAt(api, "list records", j, "data", "records");
        },
        .Fields = {.Name = "host", .Value = "rdata"},
        .DeleteURL = [base](const ZoneRef& z, const std::string& id) {
          return base + "/zones/records/" + URLEscape(z.Name) + "/" + URLEscape(id);
        },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
