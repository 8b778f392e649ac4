// Simply.com's API v2. Follows www.simply.com/en/docs/api/ ("Authentication":
// HTTP Basic with the account name and API key; "DNS: List records, Create
// record, Delete record" under /my/products/{object}/dns/records, where the
// object may be named by its domain; errors with "status" and "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kSimplyAPI = "https://api.simply.com/2";

}  // namespace

DNSProviderFactory SimplyFactory(const BuiltinOptions& options) {
  return MakeFactory("simply", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string account, b.V.Require("SIMPLY_ACCOUNT_NAME"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("SIMPLY_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "simply", "SIMPLY",
                                                        {.TTL = 120, .PropagationTimeout = 300, .PollingInterval = 10}));
    settings.Api.SetBasicAuth(account, key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    // Answers carry their own status, which may report a failure under 200.
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) -> std::string {
      long long status = IntAt(j, "status", 200);
      if (status >= 200 && status <= 299) return "";
      std::string message = StringAt(j, "message");
      return (message.empty() ? std::string("the request failed") : message) + " (" + std::to_string(status) + ")";
    });
    const std::string base = WithoutTrailingSlash(b.BaseURL("simply", kSimplyAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/my/products/" + URLEscape(z.Name) + "/dns/records"; };
    PlainRecordsAPI calls{
        .FindZone = [records](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone,
                              FindZoneByName(ctx, api, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
                                QV_ASSIGN_OR_RETURN(auto res, api.Send(c, "find zone", Get(records({z, z}))));
                                if (res.Status == 404) return false;
                                if (res.Status < 200 || res.Status > 299) return api.StatusError("find zone", res);
                                return true;
                              }));
          return ZoneRef{zone, zone};
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"type", "TXT"}, {"name", rel.empty() ? "@" : rel}, {"data", value}, {"ttl", ttl},
                              {"priority", 0}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
          return ArrayAt(api, "list records", j, "records", "records");
        },
        .Fields = {.ID = "record_id", .Value = "data"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
