// Selectel DNS API v1 (legacy DNS hosting) with its static X-Token.
// Follows docs.selectel.ru/api/dns-legacy ("Get the list of domains",
// "Resource records": list, create, delete) and kb.selectel.com/23136054
// (X-Token, error bodies {"error", "code", "field"}).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/selectel_v1.h"

namespace quorvane::acme::providers {
namespace {
constexpr std::string_view kSelectelAPI = "https://api.selectel.ru/domains/v1";
// Both APIs refuse TTLs under a minute.
constexpr int kSelectelMinTTL = 60;
}  // namespace

Result<std::unique_ptr<DNSProvider>> MakeSelectelV1(const Build& b, std::string_view code, std::string_view prefix,
                                                    std::string_view usual) {
  const std::string p(prefix);
  QV_ASSIGN_OR_RETURN(std::string token, b.V.Require(p + "_API_TOKEN"));
  QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, code, prefix, {.TTL = 60, .MinTTL = kSelectelMinTTL,
                                                                        .PropagationTimeout = 120}));
  settings.Api.SetToken("X-Token", "", token);
  settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", "field"); });
  QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, p + "_BASE_URL", code, usual));
  const int ttl = settings.TTL;
  auto records = [base](const ZoneRef& z) { return base + "/" + URLEscape(z.ID) + "/records/"; };
  PlainRecordsAPI calls{
      .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
        QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(base + "/")));
        if (!j.is_array()) return api.Fail("find zone", "the answer lists no domains: " + Shown(j));
        return ZoneFromListing(api, fqdn, j.get<std::vector<nlohmann::json>>());
      },
      .Create = [records, ttl](const ZoneRef& z, const std::string&, const std::string& fqdn, const std::string& value) {
        return JSONRequest("POST", records(z), {{"name", fqdn}, {"type", "TXT"}, {"ttl", ttl}, {"content", value}});
      },
      .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                        const std::string&) -> Result<std::vector<nlohmann::json>> {
        QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
        if (!j.is_array()) return api.Fail("list records", "the answer lists no records: " + Shown(j));
        return j.get<std::vector<nlohmann::json>>();
      },
      .Fields = {},
      .FullNames = true,
      .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + URLEscape(id); },
  };
  return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
}

DNSProviderFactory SelectelFactory(const BuiltinOptions& options) {
  return MakeFactory("selectel", options, [](const Build& b) { return MakeSelectelV1(b, "selectel", "SELECTEL", kSelectelAPI); });
}

}  // namespace quorvane::acme::providers
