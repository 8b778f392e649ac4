// Derak Cloud: the account's zones listed (or the one DERAK_WEBSITE_ID
// names), a zone's DNS records listed, created and deleted by id; basic
// auth with the user "api" and the key. Follows the description
// of the API (no reference of it could be reached from here).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory DerakFactory(const BuiltinOptions& options) {
  return MakeFactory("derak", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("DERAK_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "derak", "DERAK", {.TTL = 120, .PropagationTimeout = 120,
                                                                               .PollingInterval = 5}));
    settings.Api.SetBasicAuth("api", key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && j.contains("success") && j["success"] == false ? NoSuccess(j, "message") : std::string();
    });
    auto calls = ZoneRecordsCalls(b.BaseURL("derak", "https://api.derak.cloud/v1.0"),
                                  {.Zones = "/zones", .ZonesKey = "result", .NameKey = "name", .IDKey = "id",
                                   .Records = "/dnsrecords", .RecordsKey = "result", .Fields = {.Name = "host"},
                                   .FullNames = false,
                                   .Body = [](const std::string& rel, const std::string&, const std::string& value, int ttl) {
                                     return nlohmann::json{{"host", rel}, {"type", "TXT"}, {"content", value}, {"ttl", ttl}};
                                   }},
                                  settings.TTL);
    // A forced website id stands for the zone the listing names by that id.
    if (auto website = b.V.Get("DERAK_WEBSITE_ID")) {
      calls.FindZone = [find = calls.FindZone, id = *website](const base::Context& ctx, const API& api,
                                                              std::string_view fqdn) -> Result<ZoneRef> {
        QV_ASSIGN_OR_RETURN(ZoneRef zone, find(ctx, api, fqdn));
        zone.ID = id;
        return zone;
      };
    }
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
