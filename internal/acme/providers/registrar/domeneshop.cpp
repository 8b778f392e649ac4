// Domeneshop's API v0. Follows api.domeneshop.no/docs/ ("Authentication":
// HTTP Basic with token and secret; "Domains": GET /domains; "DNS":
// GET /domains/{domainId}/dns, POST /domains/{domainId}/dns with host,
// ttl, type and data, DELETE /domains/{domainId}/dns/{recordId}; errors
// with "code" and "help").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDomeneshopAPI = "https://api.domeneshop.no/v0";

}  // namespace

DNSProviderFactory DomeneshopFactory(const BuiltinOptions& options) {
  return MakeFactory("domeneshop", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DOMENESHOP_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("DOMENESHOP_API_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "domeneshop", "DOMENESHOP",
                                                        {.TTL = 300, .MinTTL = 60, .PropagationTimeout = 300,
                                                         .PollingInterval = 20}));
    settings.Api.SetBasicAuth(token, secret);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "help", "code"); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("domeneshop", kDomeneshopAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/domains/" + URLEscape(z.ID) + "/dns"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(base + "/domains")));
          if (!j.is_array()) return api.Fail("find zone", "the answer lists no domains: " + Shown(j));
          return ZoneFromListing(api, fqdn, j.get<std::vector<nlohmann::json>>(), "domain", "id");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"host", rel.empty() ? "@" : rel}, {"ttl", ttl}, {"type", "TXT"}, {"data", value}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string& rel) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records",
                                               Get(records(z) + "?type=TXT&host=" + URLEscape(rel.empty() ? "@" : rel))));
          if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
          return j.get<std::vector<nlohmann::json>>();
        },
        .Fields = {.Name = "host", .Value = "data"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
