// Octenium: the account's zones listed, a zone's records listed, created and
// deleted by id; the key in the X-API-Key header. Follows the issue's
// description of the API (no reference of it could be reached from here):
// domains, and a domain's DNS records under it by id.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory OcteniumFactory(const BuiltinOptions& options) {
  return MakeFactory("octenium", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("OCTENIUM_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "octenium", "OCTENIUM", {.TTL = 120, .HTTPTimeout = 30,
                                                                             .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"X-API-Key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    auto calls = ZoneRecordsCalls(b.BaseURL("octenium", "https://api.octenium.com/v1"),
                                  {.Zones = "/domains", .ZonesKey = "data", .NameKey = "domain", .IDKey = "id",
                                   .Records = "/dns-records", .RecordsKey = "data", .Fields = {.Value = "value"}, .FullNames = false,
                                   .Body = [](const std::string& rel, const std::string&, const std::string& value, int ttl) {
                                     return nlohmann::json{{"type", "TXT"}, {"name", rel}, {"value", value}, {"ttl", ttl}};
                                   }},
                                  settings.TTL);
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
