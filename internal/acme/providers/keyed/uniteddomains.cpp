// UnitedDomains: the account's zones listed, a zone's records listed,
// created and deleted by id; the key in the X-API-Key header. Follows
// united-domains.de/help/faq-article/getting-started-with-the-united-
// domains-dns-api (the X-API-Key header, the key as prefix.secret); the
// paths and record shapes follow the description of the API, no
// reference of them being reachable from here.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory UnitedDomainsFactory(const BuiltinOptions& options) {
  return MakeFactory("uniteddomains", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("UNITEDDOMAINS_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "uniteddomains", "UNITEDDOMAINS", {.TTL = 300, .HTTPTimeout = 120,
                                                                             .PropagationTimeout = 900, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"X-API-Key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    auto calls = ZoneRecordsCalls(b.BaseURL("uniteddomains", "https://api.united-domains.de/dns/v1"),
                                  {.Zones = "/zones", .ZonesKey = "data", .NameKey = "name", .IDKey = "id",
                                   .Records = "/records", .RecordsKey = "data", .Fields = {}, .FullNames = false,
                                   .Body = [](const std::string& rel, const std::string&, const std::string& value, int ttl) {
                                     return nlohmann::json{{"name", rel}, {"type", "TXT"}, {"content", value}, {"ttl", ttl}};
                                   }},
                                  settings.TTL);
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
