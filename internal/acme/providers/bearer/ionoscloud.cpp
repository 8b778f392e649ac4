// IONOS Cloud DNS (api.ionos.com/docs/dns/v1): zones filtered by name and
// their records, listed with offset and limit while "_links.next" names a
// further page, created and deleted by id; bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kIonosCloudAPI = "https://dns.de-fra.ionos.com";
constexpr int kIonosCloudPage = 100;

std::string IonosCloudErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array() || j["messages"].empty()) return "";
  return MessageAndCode(j["messages"][0].dump(), "message", "errorCode");
}

// Items of url (which has a query already), offset by offset, with the
// id beside the properties.
Result<std::vector<nlohmann::json>> IonosCloudItems(const base::Context& ctx, const API& api, std::string_view step,
                                                   const std::string& url) {
  return ListPages(ctx, api, step, "0", [&](const base::Context& c, const std::string& offset) -> Result<Page> {
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url + "&limit=" + std::to_string(kIonosCloudPage) + "&offset=" + offset)));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, "items", "items"));
    Page p{.Items = {}, .Next = std::nullopt};
    for (auto& item : items) {
      nlohmann::json flat = item.is_object() ? item.value("properties", nlohmann::json::object()) : nlohmann::json();
      if (flat.is_object()) flat["id"] = item.value("id", nlohmann::json());
      p.Items.push_back(std::move(flat));
    }
    if (j.contains("_links") && j["_links"].is_object() && !StringAt(j["_links"], "next").empty()) {
      p.Next = std::to_string(std::stoll(offset) + static_cast<long long>(items.size()));
    }
    return p;
  });
}

}  // namespace

DNSProviderFactory IonosCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("ionoscloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("IONOSCLOUD_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ionoscloud", "IONOSCLOUD", {.TTL = 120, .PropagationTimeout = 120}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText(IonosCloudErrorText);
    const std::string base = WithoutTrailingSlash(b.BaseURL("ionoscloud", kIonosCloudAPI));
    const int ttl = settings.TTL;
    auto records = [base](const ZoneRef& z) { return base + "/zones/" + URLEscape(z.ID) + "/records"; };
    PlainRecordsAPI calls{
        .FindZone = [base](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          for (const auto& candidate : ZoneCandidates(fqdn)) {
            QV_ASSIGN_OR_RETURN(auto zones, IonosCloudItems(ctx, api, "find zone",
                                                            base + "/zones?filter.zoneName=" + URLEscape(candidate)));
            for (const auto& z : zones) {
              if (Dotless(StringAt(z, "zoneName")) == candidate && !IDOf(z).empty()) return ZoneRef{candidate, IDOf(z)};
            }
          }
          return api.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z),
                             {{"properties",
                               {{"name", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"content", value}, {"ttl", ttl},
                                {"enabled", true}}}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z, const std::string& rel) {
          return IonosCloudItems(ctx, api, "list records",
                                 records(z) + "?filter.type=TXT&filter.name=" + URLEscape(rel.empty() ? "@" : rel));
        },
        .Fields = {},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
