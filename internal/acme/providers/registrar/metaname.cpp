// Metaname's API, release 1.1. Follows metaname.net/api/1.1/doc: JSON-RPC
// POSTs to https://metaname.net/api/1.1; every method takes the account
// reference and the API key as its first two arguments; the DNS methods
// used are dns_zones, dns_zone (the zone's resource records), and
// create_dns_record and delete_dns_record. The record map (name relative
// to the zone, type, aux, ttl, data) is the one the README of Metaname's
// own client, github.com/metaname/python-metaname, shows; that a record is
// named by the reference create_dns_record answers, which dns_zone lists
// and delete_dns_record takes, is this program's reading of the API: the
// documentation page's section on resource records could not be read here.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/jsonrpc.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kMetanameAPI = "https://metaname.net/api/1.1";

class metanameProvider final : public RESTProvider {
 public:
  metanameProvider(std::string base, RESTSettings settings, std::string account, std::string key)
      : RESTProvider(std::move(base), std::move(settings)), account_(std::move(account)), key_(std::move(key)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = Label(ch.FQDN, zone);
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, rel, ch.Value));
    if (!ours.empty()) return Ok();
    nlohmann::json record = {{"name", rel}, {"type", "TXT"}, {"aux", nullptr}, {"ttl", ttl_}, {"data", ch.Value}};
    QV_ASSIGN_OR_RETURN(auto reference, Call(ctx, "create record", "create_dns_record", {zone, record}));
    if (!reference.is_string() || reference.get<std::string>().empty()) {
      return api_.Fail("create record", "the answer names no record reference: " + Shown(reference));
    }
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, Label(ch.FQDN, zone), ch.Value));
    for (const auto& reference : ours) {
      QV_RETURN_IF_ERROR(Call(ctx, "delete record", "delete_dns_record", {zone, reference}));
    }
    return Ok();
  }

 private:
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view method,
                              std::vector<nlohmann::json> args) const {
    nlohmann::json params = nlohmann::json::array({account_, key_});
    for (auto& a : args) params.push_back(std::move(a));
    return JSONRPCCall(ctx, api_, step, base_, method, std::move(params));
  }

  static std::string Label(std::string_view fqdn, const std::string& zone) {
    std::string rel = RelativeName(Dotless(fqdn), zone);
    return rel.empty() ? "@" : rel;
  }

  // dns_zones lists the account's zones by name (as text, or as maps with a name).
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto zones, Call(ctx, "find zone", "dns_zones", {}));
    if (!zones.is_array()) return api_.Fail("find zone", "the answer lists no zones: " + Shown(zones));
    std::vector<std::string> names;
    for (const auto& z : zones) names.push_back(Dotless(z.is_string() ? z.get<std::string>() : StringAt(z, "name")));
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const std::string& rel,
                                        const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto items, Call(ctx, "list records", "dns_zone", {zone}));
    if (!items.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(items));
    QV_ASSIGN_OR_RETURN(auto records,
                        ReadRecords(api_, "list records", std::vector<nlohmann::json>(items.begin(), items.end()),
                                    {.ID = "reference", .Name = "name", .Type = "type", .Value = "data", .TTL = "ttl"}));
    const std::string full = Dotless(rel == "@" ? zone : rel + "." + zone);
    return TXTRecordIDs(records, value, [&](const std::string& n) { return n == rel || Dotless(n) == full; });
  }

  std::string account_, key_;
};

}  // namespace

DNSProviderFactory MetanameFactory(const BuiltinOptions& options) {
  return MakeFactory("metaname", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string account, b.V.Require("METANAME_ACCOUNT_REFERENCE"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("METANAME_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "metaname", "METANAME",
                                                        {.TTL = 120, .PropagationTimeout = 60, .PollingInterval = 2}));
    return std::unique_ptr<DNSProvider>(
        std::make_unique<metanameProvider>(b.BaseURL("metaname", kMetanameAPI), std::move(settings), account, key));
  });
}

}  // namespace quorvane::acme::providers
