// HostingNL: the account's zones listed, a zone's records listed, created
// and deleted by id; the key in the API-TOKEN header. Follows the issue's
// description of the API (no reference of it could be reached from here):
// domains, and a domain's DNS records under it by id, full names.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory HostingNLFactory(const BuiltinOptions& options) {
  return MakeFactory("hostingnl", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("HOSTINGNL_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "hostingnl", "HOSTINGNL", {.TTL = 120, .HTTPTimeout = 10,
                                                                             .PropagationTimeout = 120, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"API-TOKEN", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", ""); });
    auto calls = ZoneRecordsCalls(b.BaseURL("hostingnl", "https://api.hosting.nl"),
                                  {.Zones = "/domains", .ZonesKey = "data", .NameKey = "domain", .IDKey = "id",
                                   .Records = "/dns", .RecordsKey = "data", .Fields = {}, .FullNames = true,
                                   .Body = [](const std::string&, const std::string& fqdn, const std::string& value, int ttl) {
                                     return nlohmann::json{{"type", "TXT"}, {"name", fqdn}, {"content", value}, {"ttl", ttl}, {"prio", 0}};
                                   }},
                                  settings.TTL);
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
