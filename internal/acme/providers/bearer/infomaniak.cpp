// Infomaniak (developer.infomaniak.com, "Domain / DNS"): the domain's
// product id by its name, then its DNS records, created and deleted by
// id; bearer token. Answers carry "result": "error" with an "error"
// object on failure, whatever the status.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kInfomaniakAPI = "https://api.infomaniak.com";

std::string InfomaniakFailure(const nlohmann::json& j) {
  if (StringAt(j, "result") != "error") return "";
  const auto& e = j.value("error", nlohmann::json());
  std::string text = MessageAndCode(e.dump(), "description", "code");
  return text.empty() ? "unknown error" : text;
}

}  // namespace

DNSProviderFactory InfomaniakFactory(const BuiltinOptions& options) {
  return MakeFactory("infomaniak", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("INFOMANIAK_ACCESS_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "infomaniak", "INFOMANIAK",
                                                        {.TTL = 300, .PropagationTimeout = 120, .PollingInterval = 10}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      auto j = ParseBounded(res.Body);
      return j.is_discarded() ? std::string() : InfomaniakFailure(j);
    });
    settings.Api.SetAnswerCheck(InfomaniakFailure);
    const std::string base = WithoutTrailingSlash(b.V.Or("INFOMANIAK_ENDPOINT", b.BaseURL("infomaniak", kInfomaniakAPI)));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/1/domain/" + URLEscape(z.ID) + "/dns/record"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) {
          return SearchZone(
              ctx, api, fqdn,
              [&](const std::string& c) { return base + "/1/product?service_name=domain&customer_name=" + URLEscape(c); },
              "data", "customer_name");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"source", rel.empty() ? "." : rel}, {"type", "TXT"}, {"ttl", ttl}, {"target", value}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
          return ArrayAt(api, "list records", j, "data", "records");
        },
        .Fields = {.Name = "source", .Value = "target"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
