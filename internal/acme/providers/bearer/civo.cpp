// Civo DNS (API v2): the account's domains and their records. Follows
// civo.com/api/dns ("List domain names", "List DNS records", "Create a new
// DNS record", "Deleting a DNS record"); bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCivoAPI = "https://api.civo.com/v2";

}  // namespace

DNSProviderFactory CivoFactory(const BuiltinOptions& options) {
  return MakeFactory("civo", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("CIVO_TOKEN"));
    // Civo takes no TTL below 600 seconds.
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "civo", "CIVO",
                                                        {.TTL = 600, .MinTTL = 600, .PropagationTimeout = 300,
                                                         .PollingInterval = 30}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "reason", "code"); });
    auto calls = ZoneRecordsCalls(b.BaseURL("civo", kCivoAPI),
                                  {.Zones = "/dns", .ZonesKey = "", .NameKey = "name", .IDKey = "id",
                                   .Records = "/records", .RecordsKey = "", .Fields = {.Value = "value"}, .FullNames = false,
                                   .Body = [](const std::string& rel, const std::string&, const std::string& value, int ttl) {
                                     return nlohmann::json{{"type", "TXT"}, {"name", rel}, {"value", value}, {"ttl", ttl}};
                                   }},
                                  settings.TTL);
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
