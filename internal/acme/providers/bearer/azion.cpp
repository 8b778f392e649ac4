// Azion Edge DNS (API v4, api.azion.com/v4, "workspace/dns"): zones by
// their domain and their records, both paged with page and page_size
// against "count", records holding their values in "rdata"; the personal
// token as "Authorization: Token".

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kAzionAPI = "https://api.azion.com/v4";

// Every result of url across pages of size items.
Result<std::vector<nlohmann::json>> AzionAll(const base::Context& ctx, const API& api, std::string_view step,
                                            const std::string& url, int size) {
  // The server may hand out fewer than asked for: pages go on until
  // "count" results came.
  long long seen = 0;
  return ListNumberedPages(
      ctx, api, step,
      [&](int page) { return url + "?page_size=" + std::to_string(size) + "&page=" + std::to_string(page); },
      "results", "results", [&seen](const nlohmann::json& j, int) {
        const auto& results = j["results"];
        if (results.empty()) return false;
        seen += static_cast<long long>(results.size());
        return seen < IntAt(j, "count", 0);
      });
}

std::string AzionErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (j.is_object() && j.contains("errors") && j["errors"].is_array() && !j["errors"].empty()) {
    return MessageAndCode(j["errors"][0].dump(), "detail", "title");
  }
  return MessageAndCode(res.Body, "detail", "");
}

}  // namespace

DNSProviderFactory AzionFactory(const BuiltinOptions& options) {
  return MakeFactory("azion", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("AZION_PERSONAL_TOKEN"));
    QV_ASSIGN_OR_RETURN(int size, b.V.Int("AZION_PAGE_SIZE", 50));
    if (size < 1) return Error("AZION_PAGE_SIZE: the page size must be at least 1");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "azion", "AZION", {.TTL = 120}));
    settings.Api.SetToken("Authorization", "Token", token);
    settings.Api.SetErrorText(AzionErrorText);
    const std::string zones = WithoutTrailingSlash(b.BaseURL("azion", kAzionAPI)) + "/workspace/dns/zones";
    const int ttl = settings.TTL;
    auto records = [zones](const ZoneRef& z) { return zones + "/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [zones, size](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(auto all, AzionAll(ctx, api, "find zone", zones, size));
          return ZoneFromListing(api, fqdn, all, "domain");
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"name", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"rdata", {value}}, {"ttl", ttl}});
        },
        .List = [records, size](const base::Context& ctx, const API& api, const ZoneRef& z,
                                const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto items, AzionAll(ctx, api, "list records", records(z), size));
          // A record with one value carries it as "content"; others are never ours.
          for (auto& r : items) {
            if (!r.is_object()) continue;
            const auto rdata = r.value("rdata", nlohmann::json());
            r.erase("rdata");
            if (rdata.is_array() && rdata.size() == 1) r["content"] = rdata[0];
          }
          return items;
        },
        .Fields = {},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
