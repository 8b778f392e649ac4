// Yandex 360 for business (yandex.ru/dev/api360, "Domains" and "DNS"): the
// organisation's domain and its DNS records, paged with page and perPage
// up to "pages", created and deleted by recordId; OAuth token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kYandex360API = "https://api360.yandex.net";

}  // namespace

DNSProviderFactory Yandex360Factory(const BuiltinOptions& options) {
  return MakeFactory("yandex360", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("YANDEX360_OAUTH_TOKEN"));
    QV_ASSIGN_OR_RETURN(std::string org, b.V.Require("YANDEX360_ORG_ID"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "yandex360", "YANDEX360", {.TTL = 21600}));
    settings.Api.SetToken("Authorization", "OAuth", token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    const std::string domains =
        WithoutTrailingSlash(b.BaseURL("yandex360", kYandex360API)) + "/directory/v1/org/" + URLEscape(org) + "/domains/";
    const int ttl = settings.TTL;
    auto records = [domains](const ZoneRef& z) { return domains + URLEscape(z.Name) + "/dns"; };
    PlainRecordsAPI calls{
        .FindZone = [domains](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone, api.ProbeZone(
                                                    ctx, fqdn, [&](const std::string& c) { return domains + URLEscape(c); },
                                                    [](const nlohmann::json& j, const std::string& c) {
                                                      return Dotless(StringAt(j, "name")) == c;
                                                    }));
          return ZoneRef{zone, zone};
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z), {{"type", "TXT"}, {"name", rel.empty() ? "@" : rel}, {"text", value}, {"ttl", ttl}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z, const std::string&) {
          return ListNumberedPages(
              ctx, api, "list records", [&](int page) { return records(z) + "?perPage=50&page=" + std::to_string(page); },
              "records", "records", [](const nlohmann::json& j, int page) { return page < IntAt(j, "pages", 1); });
        },
        .Fields = {.ID = "recordId", .Value = "text"},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
