// DNSimple API v2: the account from whoami, its zones, and the zone's
// records. Follows developer.dnsimple.com/v2/ (identity "whoami", zones
// "list zones", zone records "list, create, delete") and its pagination
// page (page and per_page, "pagination.total_pages").

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDNSimpleAPI = "https://api.dnsimple.com";

// Whether DNSimple's pagination object names a page after page.
bool DNSimpleMore(const nlohmann::json& j, int page) {
  if (!j.contains("pagination")) return false;
  return page < IntAt(j["pagination"], "total_pages", 1);
}

class dnsimpleProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string account, Account(ctx));
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, account, ch.FQDN));
    nlohmann::json body = {{"name", RelativeName(Dotless(ch.FQDN), zone)}, {"type", "TXT"}, {"content", ch.Value},
                           {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", RecordsURL(account, zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string account, Account(ctx));
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, account, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    const std::string list = RecordsURL(account, zone) + "?type=TXT&name=" + URLEscape(rel) + "&page=";
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "list records", [&](int page) { return list + std::to_string(page); },
                                        "data", "records", DNSimpleMore));
    return DeleteTXTRecords(ctx, api_, items, {}, ch.Value,
                            [&](const std::string& n) { return n == rel; },
                            [&](const std::string& id) { return RecordsURL(account, zone) + "/" + URLEscape(id); });
  }

 private:
  // The account of the token, asked once.
  Result<std::string> Account(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (!account_.empty()) return account_;
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find account", Get(base_ + "/v2/whoami")));
    const nlohmann::json* account = nullptr;
    if (j.contains("data") && j["data"].is_object() && j["data"].contains("account")) account = &j["data"]["account"];
    std::string id = account ? IDOf(*account) : "";
    if (id.empty()) return api_.Fail("find account", "the token belongs to no account (an account token is needed): " + Shown(j));
    account_ = id;
    return account_;
  }

  Result<std::string> FindZone(const base::Context& ctx, const std::string& account, std::string_view fqdn) const {
    const std::string list = base_ + "/v2/" + URLEscape(account) + "/zones?page=";
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "find zone", [&](int page) { return list + std::to_string(page); },
                                        "data", "zones", DNSimpleMore));
    std::vector<std::string> zones;
    for (const auto& z : items) zones.push_back(StringAt(z, "name"));
    return FindZoneInListing(api_, fqdn, zones);
  }

  std::string RecordsURL(const std::string& account, const std::string& zone) const {
    return base_ + "/v2/" + URLEscape(account) + "/zones/" + URLEscape(zone) + "/records";
  }

  std::mutex mu_;
  std::string account_;
};

}  // namespace

DNSProviderFactory DNSimpleFactory(const BuiltinOptions& options) {
  return MakeFactory("dnsimple", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DNSIMPLE_OAUTH_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "dnsimple", "DNSIMPLE", {.TTL = 120, .MinTTL = 60}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    std::string base = b.V.Or("DNSIMPLE_BASE_URL", b.BaseURL("dnsimple", kDNSimpleAPI));
    return std::unique_ptr<DNSProvider>(std::make_unique<dnsimpleProvider>(base, std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
