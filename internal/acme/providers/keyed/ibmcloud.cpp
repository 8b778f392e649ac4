// IBM Cloud classic infrastructure (SoftLayer) REST API: the account's
// DNS domain found by an object filter on its name, its TXT resource
// records filtered by host, created and deleted by id; basic auth with
// the user name and API key. Follows sldn.softlayer.com ("REST",
// "objectFilter", SoftLayer_Account::getDomains, SoftLayer_Dns_Domain::
// getResourceRecords, SoftLayer_Dns_Domain_ResourceRecord::createObject
// and deleteObject; errors with "error" and "code").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "base/strings.h"

namespace quorvane::acme::providers {

DNSProviderFactory IBMCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("ibmcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("SOFTLAYER_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("SOFTLAYER_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ibmcloud", "SOFTLAYER", {.TTL = 120}));
    // This provider's request time-out is SOFTLAYER_TIMEOUT.
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("SOFTLAYER_TIMEOUT", 30));
    settings.Api = API("ibmcloud", timeout);
    settings.Api.SetSecrets(b.Secrets);
    settings.Api.SetBasicAuth(user, key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", "code"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) { return StringAt(j, "error"); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("ibmcloud", "https://api.softlayer.com/rest/v3.1"));
    const int ttl = settings.TTL;
    auto filter = [](const nlohmann::json& f) { return "?objectFilter=" + URLEscape(f.dump()); };
    PlainRecordsAPI calls{
        .FindZone = [base, filter](const base::Context& ctx, const API& api, std::string_view fqdn) {
          return SearchZone(ctx, api, fqdn, [&](const std::string& c) {
            return base + "/SoftLayer_Account/getDomains.json" + filter({{"domains", {{"name", {{"operation", c}}}}}});
          }, "");
        },
        .Create = [base, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          nlohmann::json record = {{"host", rel.empty() ? "@" : rel}, {"data", value}, {"type", "txt"}, {"ttl", ttl},
                                   {"domainId", nullptr}};
          // Domain ids are numbers.
          if (auto n = base::ParseInt(z.ID)) record["domainId"] = *n;
          return JSONRequest("POST", base + "/SoftLayer_Dns_Domain_ResourceRecord.json", {{"parameters", {record}}});
        },
        .List = [base, filter](const base::Context& ctx, const API& api, const ZoneRef& z,
                               const std::string& rel) -> Result<std::vector<nlohmann::json>> {
          nlohmann::json f = {{"resourceRecords", {{"type", {{"operation", "txt"}}}, {"host", {{"operation", rel.empty() ? "@" : rel}}}}}};
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(base + "/SoftLayer_Dns_Domain/" + URLEscape(z.ID) +
                                                                        "/getResourceRecords.json" + filter(f))));
          if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
          return j.get<std::vector<nlohmann::json>>();
        },
        .Fields = {.Name = "host", .Value = "data"},
        .DeleteURL = [base](const ZoneRef&, const std::string& id) {
          return base + "/SoftLayer_Dns_Domain_ResourceRecord/" + URLEscape(id) + ".json";
        },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
