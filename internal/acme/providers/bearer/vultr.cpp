// Vultr's API (version 2): domains and their records.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kVultrAPI = "https://api.vultr.com/v2";

class vultrProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindDomain(ctx, ch.FQDN));
    nlohmann::json body = {{"name", RelativeName(Dotless(ch.FQDN), zone)},
                           {"type", "TXT"},
                           {"data", Quoted(ch.Value)},
                           {"ttl", ttl_},
                           {"priority", 0}};
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "add TXT record", JSONRequest("POST", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindDomain(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    std::vector<std::string> ids;
    std::string cursor;
    for (int page = 0;; page++) {
      if (page >= kMaxPages) return api_.Fail("list records", "too many pages");
      std::string url = RecordsURL(zone) + "?per_page=500" + (cursor.empty() ? "" : "&cursor=" + URLEscape(cursor));
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(url)));
      if (!j.contains("records") || !j["records"].is_array()) return api_.Fail("list records", "no record list");
      for (const auto& r : j["records"]) {
        if (StringAt(r, "type") == "TXT" && StringAt(r, "name") == rel && Unquoted(StringAt(r, "data")) == ch.Value) {
          ids.push_back(StringAt(r, "id"));
        }
      }
      cursor.clear();
      if (j.contains("meta") && j["meta"].is_object() && j["meta"].contains("links")) {
        cursor = StringAt(j["meta"]["links"], "next");
      }
      if (cursor.empty()) break;
    }
    for (const auto& id : ids) {
      QV_RETURN_IF_ERROR(api_.Delete(ctx, "remove TXT record", RecordsURL(zone) + "/" + URLEscape(id)));
    }
    return Ok();
  }

 private:
  std::string RecordsURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone) + "/records"; }

  Result<std::string> FindDomain(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& c) { return base_ + "/domains/" + URLEscape(c); },
        [](const nlohmann::json& j, const std::string& c) {
          return j.contains("domain") && Dotless(StringAt(j["domain"], "domain")) == c;
        });
  }
};

}  // namespace

DNSProviderFactory VultrFactory(const BuiltinOptions& options) {
  return MakeFactory("vultr", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("VULTR_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "vultr", "VULTR", {}));
    settings.Api.SetBearer(key);
    settings.Api.SetErrorText([](const httpc::Response& res) { return StringAt(ParseBounded(res.Body), "error"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<vultrProvider>(b.BaseURL("vultr", kVultrAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
