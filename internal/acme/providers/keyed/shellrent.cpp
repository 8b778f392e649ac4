// Shellrent API2: the account's purchases, each read for the domain it
// is, then the domain's DNS record ids, each read, created and removed by
// id; "Authorization: <user>.<token>". Follows the issue's description of
// the API and Shellrent's API2 conventions as the issue names them (no
// reference could be reached from here): answers carry "error" (0 is
// success), "message" and "data".

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kShellrentAPI = "https://manager.shellrent.com/api2";

class shellrentProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"host", RelativeName(Dotless(ch.FQDN), zone.Name)}, {"ttl", ttl_},
                           {"destination", ch.Value}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", base_ + "/dns_record/store/" + URLEscape(zone.ID), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    QV_ASSIGN_OR_RETURN(auto ids, Data(ctx, "list records", "/dns_record/index/" + URLEscape(zone.ID)));
    if (!ids.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(ids));
    std::vector<nlohmann::json> items;
    for (const auto& id : ids) {
      QV_ASSIGN_OR_RETURN(auto r, Data(ctx, "list records",
                                       "/dns_record/details/" + URLEscape(zone.ID) + "/" + URLEscape(IDText(id))));
      items.push_back(std::move(r));
    }
    return DeleteTXTRecords(ctx, api_, items, {.Name = "host", .Value = "destination"}, ch.Value,
                            [&](const std::string& n) { return n == rel || (rel.empty() && n == "@"); },
                            [&](const std::string& id) {
                              return base_ + "/dns_record/remove/" + URLEscape(zone.ID) + "/" + URLEscape(id);
                            });
  }

 private:
  // An id of a listing as text.
  static std::string IDText(const nlohmann::json& id) {
    if (id.is_string()) return id.get<std::string>();
    return id.is_number_integer() ? std::to_string(id.get<long long>()) : id.dump();
  }

  // The "data" of GET path.
  Result<nlohmann::json> Data(const base::Context& ctx, std::string_view step, const std::string& path) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, Get(base_ + path)));
    if (!j.is_object() || !j.contains("data")) return api_.Fail(step, "the answer holds no data: " + Shown(j));
    return j["data"];
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto purchases, Data(ctx, "find zone", "/purchase"));
    if (!purchases.is_array()) return api_.Fail("find zone", "the answer lists no purchases: " + Shown(purchases));
    std::vector<nlohmann::json> domains;
    for (const auto& id : purchases) {
      QV_ASSIGN_OR_RETURN(auto d, Data(ctx, "find zone", "/purchase/details/" + URLEscape(IDText(id))));
      // Purchases of other products hold no domain.
      if (d.is_object() && d.contains("domain_id") && !d["domain_id"].is_null()) domains.push_back(std::move(d));
    }
    return DistinctZoneFromListing(api_, fqdn, domains, "name", "domain_id");
  }
};

}  // namespace

DNSProviderFactory ShellrentFactory(const BuiltinOptions& options) {
  return MakeFactory("shellrent", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("SHELLRENT_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("SHELLRENT_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "shellrent", "SHELLRENT", {.TTL = 3600, .PropagationTimeout = 300,
                                                                                       .PollingInterval = 10}));
    settings.Api.SetToken("Authorization", "", user + "." + token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "error"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && j.contains("error") && j["error"] != 0 ? NoSuccess(j, "message") : std::string();
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<shellrentProvider>(b.BaseURL("shellrent", kShellrentAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
