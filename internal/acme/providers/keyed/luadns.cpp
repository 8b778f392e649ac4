// LuaDNS REST API v1: zones listed, records (full names with their dot)
// listed, created and deleted by id; basic auth with the account's e-mail
// and API token. Follows luadns.com/api.html ("Authentication", "List
// zones", "List records", "Create record", "Delete record"; JSON asked for
// with Accept; errors with "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory LuaDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("luadns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("LUADNS_API_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("LUADNS_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "luadns", "LUADNS", {.TTL = 300, .MinTTL = 300,
                                                                                 .PropagationTimeout = 120}));
    settings.Api.SetBasicAuth(user, token);
    settings.Api.SetHeader("Accept", "application/json");
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("luadns", "https://api.luadns.com/v1"));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/zones/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(base + "/zones")));
          if (!j.is_array()) return api.Fail("find zone", "the answer lists no zones: " + Shown(j));
          return DistinctZoneFromListing(api, fqdn, j.get<std::vector<nlohmann::json>>(), "name", "id");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string&, const std::string& fqdn, const std::string& value) {
          return JSONRequest("POST", records(z), {{"name", fqdn + "."}, {"type", "TXT"}, {"content", value}, {"ttl", ttl}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
          if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
          return j.get<std::vector<nlohmann::json>>();
        },
        .Fields = {},
        .FullNames = true,
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
