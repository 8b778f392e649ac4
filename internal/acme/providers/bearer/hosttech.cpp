// Hosttech DNS (REST API v1, api.ns1.hosttech.eu/api/documentation):
// zones searched by name, their records listed by type, created and
// deleted by id; the API token as bearer. The REST API takes one token,
// so HOSTTECH_API_KEY carries it and HOSTTECH_PASSWORD is not sent.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kHosttechAPI = "https://api.ns1.hosttech.eu/api/user/v1";

}  // namespace

DNSProviderFactory HosttechFactory(const BuiltinOptions& options) {
  return MakeFactory("hosttech", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("HOSTTECH_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "hosttech", "HOSTTECH", {.TTL = 3600}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("hosttech", kHosttechAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/zones/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) {
          return SearchZone(ctx, api, fqdn, [&](const std::string& c) { return base + "/zones?query=" + URLEscape(c); },
                            "data");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"type", "TXT"}, {"name", rel}, {"text", value}, {"ttl", ttl}, {"comment", ""}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z) + "?type=TXT")));
          return ArrayAt(api, "list records", j, "data", "records");
        },
        .Fields = {.Value = "text"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
