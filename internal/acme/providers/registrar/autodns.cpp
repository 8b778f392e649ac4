// InterNetX AutoDNS, its JSON API. The owner's own reference could not be
// read while this was written; the record changes follow the AutoDNS API
// page a reseller publishes (faq.iwelt.de/api-dokumentation: HTTP Basic
// auth, the X-Domainrobot-Context header, PATCH
// https://api.autodns.com/v1/zone/{domain}/{nameserver} with
// resourceRecordsAdd or resourceRecordsRem, records of name, ttl, type and
// value, "@" for the apex). The zone's name server comes from POST
// /zone/_search with a filter on the zone name, and its resourceRecords
// from GET /zone/{domain}/{nameserver}, as the description this
// integration was built from has it; every answer carries a status whose
// type is SUCCESS or ERROR. The zone is read before each patch, so a value
// is added once and removed only where it is.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kAutoDNSAPI = "https://api.autodns.com/v1";

// The message of an answer whose status type is ERROR; empty otherwise.
std::string AutoDNSFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("status") || !j["status"].is_object()) return "";
  const auto& status = j["status"];
  if (StringAt(status, "type") != "ERROR") return "";
  std::string text;
  if (j.contains("messages") && j["messages"].is_array() && !j["messages"].empty()) {
    text = MessageAndCode(j["messages"][0].dump(), "text", "code");
  }
  if (text.empty()) text = MessageAndCode(status.dump(), "text", "code");
  return text.empty() ? "the answer reports an error" : text;
}

struct AutoDNSZone {
  std::string Origin, NameServer;
};

class autodnsProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, zone, ch));
    if (there) return Ok();
    return Patch(ctx, "create record", zone, {{"resourceRecordsAdd", {Record(zone, ch)}}});
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, zone, ch));
    if (!there) return Ok();
    return Patch(ctx, "delete record", zone, {{"resourceRecordsRem", {Record(zone, ch)}}});
  }

 private:
  nlohmann::json Record(const AutoDNSZone& zone, const DNSChallenge& ch) const {
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Origin);
    return {{"name", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"value", ch.Value}, {"ttl", ttl_}};
  }

  Result<AutoDNSZone> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    AutoDNSZone found;
    QV_ASSIGN_OR_RETURN(found.Origin,
                        FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
                          nlohmann::json query = {
                              {"filters", {{{"key", "name"}, {"value", z}, {"operator", "EQUAL"}}}}};
                          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "find zone",
                                                                JSONRequest("POST", base_ + "/zone/_search", query)));
                          if (!j.contains("data")) return false;
                          QV_ASSIGN_OR_RETURN(auto zones, ArrayAt(api_, "find zone", j, "data", "zones"));
                          for (const auto& zone : zones) {
                            if (Dotless(StringAt(zone, "origin")) != z) continue;
                            found.NameServer = StringAt(zone, "virtualNameServer");
                            if (found.NameServer.empty()) {
                              return api_.Fail("find zone", "the zone names no virtualNameServer: " + Shown(zone));
                            }
                            return true;
                          }
                          return false;
                        }));
    return found;
  }

  // Whether the zone holds our value at our name.
  Result<bool> Holds(const base::Context& ctx, const AutoDNSZone& zone, const DNSChallenge& ch) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records",
                                          Get(ZoneURL(zone))));
    QV_ASSIGN_OR_RETURN(auto data, ArrayAt(api_, "list records", j, "data", "zones"));
    if (data.size() != 1 || !data[0].is_object()) return api_.Fail("list records", "the answer holds no one zone: " + Shown(j));
    std::vector<nlohmann::json> items;
    if (data[0].contains("resourceRecords")) {
      QV_ASSIGN_OR_RETURN(items, ArrayAt(api_, "list records", data[0], "resourceRecords", "records"));
    }
    // Records have no ids here; their place in the list stands in for one.
    for (std::size_t i = 0; i < items.size(); i++) {
      if (items[i].is_object()) items[i]["id"] = static_cast<int>(i);
    }
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "id", .Name = "name", .Type = "type", .Value = "value",
                                                   .TTL = "ttl", .Nest = ""}));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Origin);
    return !TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel || (rel.empty() && n == "@"); })
                .empty();
  }

  Result<void> Patch(const base::Context& ctx, std::string_view step, const AutoDNSZone& zone,
                     const nlohmann::json& patch) const {
    QV_RETURN_IF_ERROR(api_.JSON(ctx, step, JSONRequest("PATCH", ZoneURL(zone), patch)));
    return Ok();
  }

  std::string ZoneURL(const AutoDNSZone& zone) const {
    return base_ + "/zone/" + URLEscape(zone.Origin) + "/" + URLEscape(zone.NameServer);
  }
};

}  // namespace

DNSProviderFactory AutoDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("autodns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("AUTODNS_API_USER"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("AUTODNS_API_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "AUTODNS_ENDPOINT", "autodns", kAutoDNSAPI));
    QV_ASSIGN_OR_RETURN(int context, b.V.Int("AUTODNS_CONTEXT", 4));
    if (context <= 0) return Error("AUTODNS_CONTEXT: not a context number: " + std::to_string(context));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "autodns", "AUTODNS",
                                                        {.TTL = 600, .HTTPTimeout = 30, .PropagationTimeout = 120,
                                                         .PollingInterval = 2}));
    settings.Api.SetBasicAuth(user, password);
    settings.Api.SetHeader("X-Domainrobot-Context", std::to_string(context));
    settings.Api.SetAnswerCheck(AutoDNSFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return AutoDNSFailure(ParseBounded(res.Body)); });
    return std::unique_ptr<DNSProvider>(std::make_unique<autodnsProvider>(base, std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
