// webnames.ca: the account's domains listed, a domain's DNS records
// listed, created and deleted by id; the API user and key in the API-User
// and API-Key headers. Follows the description of the API (no
// reference of it could be reached from here).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory WebnamesCAFactory(const BuiltinOptions& options) {
  return MakeFactory("webnamesca", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("WEBNAMESCA_API_USER"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("WEBNAMESCA_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "webnamesca", "WEBNAMESCA", {.TTL = 120}));
    settings.Api.SetKeyHeaders({{"API-User", user}, {"API-Key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    auto calls = ZoneRecordsCalls(b.BaseURL("webnamesca", "https://www.webnames.ca/_/APICore"),
                                  {.Zones = "/domains", .ZonesKey = "result", .NameKey = "domainName", .IDKey = "id",
                                   .Records = "/records", .RecordsKey = "result", .Fields = {}, .FullNames = false,
                                   .Body = [](const std::string& rel, const std::string&, const std::string& value, int ttl) {
                                     return nlohmann::json{{"name", rel}, {"type", "TXT"}, {"content", value}, {"ttl", ttl}};
                                   }},
                                  settings.TTL);
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
