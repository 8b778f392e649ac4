// Netlify DNS: the account's DNS zones and their records. Follows the
// Netlify API reference (open-api.netlify.com, "dnsZone": getDnsZones,
// getDnsRecords, createDnsRecord, deleteDnsRecord); bearer token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNetlifyAPI = "https://api.netlify.com/api/v1";

class netlifyProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"hostname", Dotless(ch.FQDN)}, {"value", ch.Value}, {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", RecordsURL(zone_id), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(RecordsURL(zone_id))));
    if (!j.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(j));
    const std::string name = Dotless(ch.FQDN);
    return DeleteTXTRecords(ctx, api_, j.get<std::vector<nlohmann::json>>(), {.Name = "hostname", .Value = "value"},
                            ch.Value, [&](const std::string& n) { return Dotless(n) == name; },
                            [&](const std::string& id) { return RecordsURL(zone_id) + "/" + URLEscape(id); });
  }

 private:
  // The id of the zone that holds fqdn.
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/dns_zones")));
    if (!j.is_array()) return api_.Fail("find zone", "the answer lists no zones: " + Shown(j));
    std::vector<std::string> names;
    for (const auto& z : j) names.push_back(StringAt(z, "name"));
    QV_ASSIGN_OR_RETURN(std::string zone, FindZoneInListing(api_, fqdn, names));
    for (const auto& z : j) {
      if (Dotless(StringAt(z, "name")) == zone && !IDOf(z).empty()) return IDOf(z);
    }
    return api_.Fail("find zone", "the zone " + zone + " has no id");
  }

  std::string RecordsURL(const std::string& zone_id) const {
    return base_ + "/dns_zones/" + URLEscape(zone_id) + "/dns_records";
  }
};

}  // namespace

DNSProviderFactory NetlifyFactory(const BuiltinOptions& options) {
  return MakeFactory("netlify", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("NETLIFY_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "netlify", "NETLIFY", {.TTL = 300}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<netlifyProvider>(b.BaseURL("netlify", kNetlifyAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
