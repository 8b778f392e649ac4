// DigitalOcean's API (version 2): domains and their records.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDigitalOceanAPI = "https://api.digitalocean.com";

class digitalOceanProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    nlohmann::json body = {{"type", "TXT"}, {"name", rel.empty() ? "@" : rel}, {"data", ch.Value}, {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "add TXT record", JSONRequest("POST", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string url = RecordsURL(zone) + "?type=TXT&name=" + URLEscape(Dotless(ch.FQDN)) + "&per_page=200";
    std::vector<long long> ids;
    for (int page = 0; !url.empty(); page++) {
      if (page >= kMaxPages) return api_.Fail("list TXT records", "too many pages");
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list TXT records", Get(url)));
      if (!j.contains("domain_records") || !j["domain_records"].is_array()) {
        return api_.Fail("list TXT records", "the answer lists no records");
      }
      for (const auto& r : j["domain_records"]) {
        if (StringAt(r, "type") == "TXT" && Unquoted(StringAt(r, "data")) == ch.Value && r.contains("id") &&
            r["id"].is_number_integer()) {
          ids.push_back(r["id"].get<long long>());
        }
      }
      url.clear();
      if (j.contains("links") && j["links"].is_object() && j["links"].contains("pages")) {
        url = StringAt(j["links"]["pages"], "next");
        // Follow only pages of the same API.
        if (!url.starts_with(base_ + "/")) url.clear();
      }
    }
    for (long long id : ids) {
      QV_RETURN_IF_ERROR(api_.Delete(ctx, "remove TXT record", RecordsURL(zone) + "/" + std::to_string(id)));
    }
    return Ok();
  }

 private:
  std::string RecordsURL(const std::string& zone) const { return base_ + "/v2/domains/" + URLEscape(zone) + "/records"; }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& c) { return base_ + "/v2/domains/" + URLEscape(c); },
        [](const nlohmann::json& j, const std::string& c) {
          return j.contains("domain") && Dotless(StringAt(j["domain"], "name")) == c;
        });
  }
};

}  // namespace

DNSProviderFactory DigitalOceanFactory(const BuiltinOptions& options) {
  return MakeFactory("digitalocean", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DO_AUTH_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "digitalocean", "DO", {.TTL = 30, .PollingInterval = 5}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "id"); });
    // RESTProvider drops the address's trailing slashes.
    return std::unique_ptr<DNSProvider>(
        std::make_unique<digitalOceanProvider>(b.V.Or("DO_API_URL", kDigitalOceanAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
