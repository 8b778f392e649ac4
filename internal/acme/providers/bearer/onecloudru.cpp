// 1cloud.ru (api.1cloud.ru): the account's domains, each listed with its
// records ("LinkedRecords", full host names); a TXT record is created at
// /dns/recordtxt and deleted by domain and record id; bearer token. The
// reference could not be reached from here; this follows the shapes of
// its REST API.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kOneCloudAPI = "https://api.1cloud.ru";

Result<std::vector<nlohmann::json>> OneCloudDomains(const base::Context& ctx, const API& api, const std::string& base,
                                                    std::string_view step) {
  QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, step, Get(base + "/dns")));
  if (!j.is_array()) return api.Fail(step, "the answer lists no domains: " + Shown(j));
  return j.get<std::vector<nlohmann::json>>();
}

}  // namespace

DNSProviderFactory OneCloudRuFactory(const BuiltinOptions& options) {
  return MakeFactory("onecloudru", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("ONECLOUDRU_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "onecloudru", "ONECLOUDRU", {.TTL = 300}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "Message", "Code"); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("onecloudru", kOneCloudAPI));
    const int ttl = settings.TTL;
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(auto domains, OneCloudDomains(ctx, api, base, "find zone"));
          return ZoneFromListing(api, fqdn, domains, "Name", "ID");
        },
        .Create = [base, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", base + "/dns/recordtxt",
                             {{"DomainId", z.ID}, {"Name", rel.empty() ? "@" : rel}, {"Text", value},
                              {"TTL", std::to_string(ttl)}});
        },
        .List = [base](const base::Context& ctx, const API& api, const ZoneRef& z,
                       const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto domains, OneCloudDomains(ctx, api, base, "list records"));
          for (const auto& d : domains) {
            if (IDOf(d, "ID") == z.ID) return ArrayAt(api, "list records", d, "LinkedRecords", "records");
          }
          return api.Fail("list records", "the domain " + z.Name + " is no longer listed");
        },
        .Fields = {.ID = "ID", .Name = "HostName", .Type = "TypeRecord", .Value = "Text", .TTL = "TTL"},
        .FullNames = true,
        .DeleteURL = [base](const ZoneRef& z, const std::string& id) {
          return base + "/dns/" + URLEscape(z.ID) + "/" + URLEscape(id);
        },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
