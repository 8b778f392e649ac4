// Rainyun: the account's zones listed, a zone's records listed, created and
// deleted by id; the key in the x-api-key header. Follows the issue's
// description of the API (no reference of it could be reached from here):
// the domain's id, then its DNS records by record id, names as host.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory RainyunFactory(const BuiltinOptions& options) {
  return MakeFactory("rainyun", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("RAINYUN_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "rainyun", "RAINYUN", {.TTL = 120, .HTTPTimeout = 30,
                                                                             .PropagationTimeout = 120, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"x-api-key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    auto calls = ZoneRecordsCalls(b.BaseURL("rainyun", "https://api.v2.rainyun.com"),
                                  {.Zones = "/product/domain", .ZonesKey = "data/Records", .NameKey = "domain", .IDKey = "id",
                                   .Records = "/dns", .RecordsKey = "data/Records", .Fields = {.ID = "record_id", .Name = "host", .Value = "value"}, .FullNames = false,
                                   .Body = [](const std::string& rel, const std::string&, const std::string& value, int ttl) {
                                     return nlohmann::json{{"host", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"value", value}, {"ttl", ttl}, {"line", "DEFAULT"}, {"level", 10}};
                                   }},
                                  settings.TTL);
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
