// Regfish DNS API: the records of a domain listed, created (full names
// with their dot) and deleted by id; the key in the x-api-key header.
// Follows regfish.readme.io ("Authentication", "GET dns/{domain}/rr",
// "POST dns/rr", "DELETE dns/rr/{id}"; answers with "success" and
// "response", failures with "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {

DNSProviderFactory RegfishFactory(const BuiltinOptions& options) {
  return MakeFactory("regfish", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("REGFISH_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "regfish", "REGFISH", {.TTL = 120, .MinTTL = 60}));
    settings.Api.SetKeyHeaders({{"x-api-key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && j.contains("success") && j["success"] == false ? NoSuccess(j, "message") : std::string();
    });
    const std::string base = WithoutTrailingSlash(b.BaseURL("regfish", "https://api.regfish.de"));
    const int ttl = settings.TTL;
    auto listing = [base](const std::string& zone) { return base + "/dns/" + URLEscape(zone) + "/rr"; };
    PlainRecordsAPI calls{
        .FindZone = [listing](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone, api.ProbeZone(ctx, fqdn, listing, [](const nlohmann::json& j, const std::string&) {
            return j.is_object() && j.contains("response") && j["response"].is_array();
          }));
          return ZoneRef{zone, zone};
        },
        .Create = [base, ttl](const ZoneRef&, const std::string&, const std::string& fqdn, const std::string& value) {
          return JSONRequest("POST", base + "/dns/rr", {{"name", fqdn + "."}, {"type", "TXT"}, {"data", value}, {"ttl", ttl}});
        },
        .List = [listing](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(listing(z.Name))));
          return ArrayAt(api, "list records", j, "response", "records");
        },
        .Fields = {.Value = "data"},
        .FullNames = true,
        .DeleteURL = [base](const ZoneRef&, const std::string& id) { return base + "/dns/rr/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
