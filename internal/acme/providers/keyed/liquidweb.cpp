// Liquid Web Storm API v1: every call a POST with its arguments in
// "params"; zones listed page by page (unless LWAPI_ZONE names the zone),
// TXT records created, listed and deleted by id; basic auth with the API
// user and password. Follows api.liquidweb.com/docs ("Network/DNS/Zone/
// list", "Network/DNS/Record/create", "list" and "delete"; page_num and
// page_total; failures, also with status 200, carry error_class and
// full_message).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kLiquidWebAPI = "https://api.liquidweb.com";

class liquidwebProvider final : public RESTProvider {
 public:
  liquidwebProvider(std::string base, RESTSettings settings, std::optional<std::string> zone)
      : RESTProvider(std::move(base), std::move(settings)), zone_(std::move(zone)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, Call("/Record/create", {{"name", Dotless(ch.FQDN)}, {"rdata", ch.Value},
                                                                       {"ttl", ttl_}, {"type", "TXT"}, {"zone", zone}})));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto items, Pages(ctx, "list records", "/Record/list", {{"zone", zone}}));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items, {.Value = "rdata"}));
    // Deletes are POSTs too.
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return Dotless(n) == fqdn; })) {
      nlohmann::json params = {{"id", id}};
      if (auto n = base::ParseInt(id)) params["id"] = *n;
      QV_RETURN_IF_ERROR(api_.JSON(ctx, "delete record", Call("/Record/delete", params)));
    }
    return Ok();
  }

 private:
  httpc::Request Call(const std::string& path, const nlohmann::json& params) const {
    return JSONRequest("POST", base_ + "/v1/Network/DNS" + path, {{"params", params}});
  }

  // Every item of a paged listing.
  Result<std::vector<nlohmann::json>> Pages(const base::Context& ctx, std::string_view step, const std::string& path,
                                            const nlohmann::json& params) const {
    return ListPages(ctx, api_, step, "1", [&](const base::Context& c, const std::string& page) -> Result<Page> {
      nlohmann::json paged = params;
      paged["page_num"] = std::stoll(page);
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, step, Call(path, paged)));
      QV_ASSIGN_OR_RETURN(auto got, ArrayAt(api_, step, j, "items", "items"));
      Page p{.Items = got, .Next = std::nullopt};
      if (std::stoll(page) < IntAt(j, "page_total", 1)) p.Next = std::to_string(std::stoll(page) + 1);
      return p;
    });
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    if (zone_) return Dotless(*zone_);
    QV_ASSIGN_OR_RETURN(auto zones, Pages(ctx, "find zone", "/Zone/list", nlohmann::json::object()));
    QV_ASSIGN_OR_RETURN(ZoneRef zone, DistinctZoneFromListing(api_, fqdn, zones, "name", "name"));
    return zone.Name;
  }

  std::optional<std::string> zone_;
};

}  // namespace

DNSProviderFactory LiquidWebFactory(const BuiltinOptions& options) {
  return MakeFactory("liquidweb", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("LWAPI_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("LWAPI_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "liquidweb", "LWAPI", {.TTL = 300, .HTTPTimeout = 60,
                                                                                  .PropagationTimeout = 120}));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "LWAPI_URL", "liquidweb", kLiquidWebAPI));
    settings.Api.SetBasicAuth(user, password);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "full_message", "error_class"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && j.contains("error_class") ? NoSuccess(j, "full_message") : std::string();
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<liquidwebProvider>(base, std::move(settings), b.V.Get("LWAPI_ZONE")));
  });
}

}  // namespace quorvane::acme::providers
