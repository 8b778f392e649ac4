// Neodigit and Virtualname, one TCPanel API under two addresses: a
// domain searched by name, its records filtered by name and type,
// created and deleted by id; the token in X-TCPanel-Token. Follows
// developers.neodigit.net ("domains?name=", "domains/{id}/records": GET,
// POST with a "record" object; "records/{id}": DELETE; errors with
// "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

// The integration of code, whose variables start with prefix.
DNSProviderFactory TCPanelFactory(std::string_view code, std::string prefix, std::string_view address,
                                  const BuiltinOptions& options) {
  return MakeFactory(code, options, [code = std::string(code), prefix = std::move(prefix),
                                     address = std::string(address)](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require(prefix + "_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, code, prefix, {.TTL = 120, .PropagationTimeout = 300,
                                                                          .PollingInterval = 10}));
    settings.Api.SetKeyHeaders({{"X-TCPanel-Token", token}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    const std::string base = WithoutTrailingSlash(b.BaseURL(code, address));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/domains/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) {
          return SearchZone(ctx, api, fqdn, [&](const std::string& c) { return base + "/domains?name=" + URLEscape(c); }, "");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"record", {{"name", rel}, {"type", "TXT"}, {"content", value}, {"ttl", ttl}}}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string& rel) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z) + "?type=TXT&name=" + URLEscape(rel))));
          if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
          return j.get<std::vector<nlohmann::json>>();
        },
        .Fields = {},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace

DNSProviderFactory NeodigitFactory(const BuiltinOptions& options) {
  return TCPanelFactory("neodigit", "NEODIGIT", "https://api.neodigit.net/v1", options);
}

DNSProviderFactory VirtualnameFactory(const BuiltinOptions& options) {
  return TCPanelFactory("virtualname", "VIRTUALNAME", "https://api.virtualname.net/v1", options);
}

}  // namespace quorvane::acme::providers
