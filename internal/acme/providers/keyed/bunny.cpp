// bunny.net DNS: zones listed page by page, TXT records added to and
// deleted from the zone by id; the key in the AccessKey header. Follows
// docs.bunny.net/api-reference/core/dns-zone ("List DNS Zones" with
// page, perPage and HasMoreItems; "Get DNS Zone"; "Add DNS Record",
// PUT dnszone/{zoneId}/records; "Delete DNS Record").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kBunnyAPI = "https://api.bunny.net";
// The record type enumeration of the API: 3 is TXT.
constexpr int kBunnyTXT = 3;

class bunnyProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"Type", kBunnyTXT}, {"Name", RelativeName(Dotless(ch.FQDN), zone.Name)},
                           {"Value", ch.Value}, {"Ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("PUT", ZoneURL(zone) + "/records", body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(ZoneURL(zone))));
    QV_ASSIGN_OR_RETURN(auto listed, ArrayAt(api_, "list records", j, "Records", "records"));
    // Types come as their number or their name.
    std::vector<nlohmann::json> items;
    for (auto r : listed) {
      if (r.is_object() && r.contains("Type") && r["Type"].is_number_integer()) {
        r["Type"] = r["Type"].get<int>() == kBunnyTXT ? "TXT" : "other";
      }
      items.push_back(std::move(r));
    }
    return DeleteTXTRecords(ctx, api_, items, {.ID = "Id", .Name = "Name", .Type = "Type", .Value = "Value", .TTL = "Ttl"},
                            ch.Value, [&](const std::string& n) { return n == rel; },
                            [&](const std::string& id) { return ZoneURL(zone) + "/records/" + URLEscape(id); });
  }

 private:
  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto zones, ListNumberedPages(
                                        ctx, api_, "find zone",
                                        [&](int page) { return base_ + "/dnszone?perPage=1000&page=" + std::to_string(page); },
                                        "Items", "zones",
                                        [](const nlohmann::json& j, int) {
                                          return j.is_object() && j.contains("HasMoreItems") && j["HasMoreItems"] == true;
                                        }));
    return DistinctZoneFromListing(api_, fqdn, zones, "Domain", "Id");
  }

  std::string ZoneURL(const ZoneRef& zone) const { return base_ + "/dnszone/" + URLEscape(zone.ID); }
};

}  // namespace

DNSProviderFactory BunnyFactory(const BuiltinOptions& options) {
  return MakeFactory("bunny", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("BUNNY_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "bunny", "BUNNY",
                                                        {.TTL = 60, .MinTTL = 0, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 120, .PollingInterval = 2}));
    settings.Api.SetKeyHeaders({{"AccessKey", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "Message", "ErrorKey"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<bunnyProvider>(b.BaseURL("bunny", kBunnyAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
