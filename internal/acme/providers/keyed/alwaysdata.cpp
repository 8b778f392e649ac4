// alwaysdata API v1: the account's domains, then records created (an
// answer without body), listed by domain, type and name, and deleted by
// id; basic auth with the key as user, the account named after it where
// the key serves several. Follows help.alwaysdata.com/en/api/
// ("Authentication", "domain", "record": GET, POST, DELETE).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kAlwaysdataAPI = "https://api.alwaysdata.com/v1";

class alwaysdataProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"domain", IDValue(zone.ID)}, {"type", "TXT"},
                           {"name", RelativeName(Dotless(ch.FQDN), zone.Name)}, {"value", ch.Value}, {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "create record", JSONRequest("POST", base_ + "/record/", body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(base_ + "/record/?domain=" + URLEscape(zone.ID) +
                                                                   "&type=TXT&name=" + URLEscape(rel))));
    if (!j.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(j));
    return DeleteTXTRecords(ctx, api_, j.get<std::vector<nlohmann::json>>(), {.Value = "value"}, ch.Value,
                            [&](const std::string& n) { return n == rel; },
                            [&](const std::string& id) { return base_ + "/record/" + URLEscape(id) + "/"; });
  }

 private:
  // Ids are numbers in bodies.
  static nlohmann::json IDValue(const std::string& id) {
    auto n = base::ParseInt(id);
    return n ? nlohmann::json(*n) : nlohmann::json(id);
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/domain/")));
    if (!j.is_array()) return api_.Fail("find zone", "the answer lists no domains: " + Shown(j));
    return DistinctZoneFromListing(api_, fqdn, j.get<std::vector<nlohmann::json>>(), "name", "id");
  }
};

}  // namespace

DNSProviderFactory AlwaysdataFactory(const BuiltinOptions& options) {
  return MakeFactory("alwaysdata", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("ALWAYSDATA_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "alwaysdata", "ALWAYSDATA", {.TTL = 120}));
    auto account = b.V.Get("ALWAYSDATA_ACCOUNT");
    settings.Api.SetBasicAuth(account ? key + " account=" + *account : key, "");
    settings.Api.SetErrorText([](const httpc::Response& res) { return BodySnippet(res.Body); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<alwaysdataProvider>(b.BaseURL("alwaysdata", kAlwaysdataAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
