// GoDaddy's domains API (version 1): records of a domain by type and name.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kGoDaddyAPI = "https://api.godaddy.com";

class goDaddyProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, ch.FQDN));
    nlohmann::json body = nlohmann::json::array(
        {{{"type", "TXT"}, {"name", Name(ch.FQDN, domain)}, {"data", ch.Value}, {"ttl", ttl_}}});
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "add TXT record", JSONRequest("PATCH", DomainURL(domain) + "/records", body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, ch.FQDN));
    std::string url = DomainURL(domain) + "/records/TXT/" + URLEscape(Name(ch.FQDN, domain));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "read TXT records", Get(url)));
    if (!j.is_array()) return api_.Fail("read TXT records", "the answer is no list");
    nlohmann::json keep = nlohmann::json::array();
    bool found = false;
    for (const auto& r : j) {
      if (Unquoted(StringAt(r, "data")) == ch.Value) {
        found = true;
        continue;
      }
      nlohmann::json rec = {{"data", StringAt(r, "data")}};
      if (r.contains("ttl") && r["ttl"].is_number_integer()) rec["ttl"] = r["ttl"];
      keep.push_back(rec);
    }
    if (!found) return Ok();
    // The name's records are replaced as a whole; with nothing left they go.
    if (keep.empty()) {
      QV_RETURN_IF_ERROR(api_.Delete(ctx, "remove TXT record", url));
    } else {
      QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "remove TXT record", JSONRequest("PUT", url, keep)));
    }
    return Ok();
  }

 private:
  static std::string Name(std::string_view fqdn, const std::string& domain) {
    std::string rel = RelativeName(Dotless(fqdn), domain);
    return rel.empty() ? "@" : rel;
  }
  std::string DomainURL(const std::string& domain) const { return base_ + "/v1/domains/" + URLEscape(domain); }

  // Names that are no domain of the account answer 404, or 422 when they are
  // not even valid domain names.
  Result<std::string> FindDomain(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& c) { return DomainURL(c); },
        [](const nlohmann::json& j, const std::string& c) { return Dotless(StringAt(j, "domain")) == c; }, {404, 422});
  }
};

}  // namespace

DNSProviderFactory GoDaddyFactory(const BuiltinOptions& options) {
  return MakeFactory("godaddy", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("GODADDY_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("GODADDY_API_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings,
                        ReadRESTSettings(b, "godaddy", "GODADDY", {.TTL = 600, .PropagationTimeout = 120}));
    settings.Api.SetHeader("Authorization", "sso-key " + key + ":" + secret);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<goDaddyProvider>(b.BaseURL("godaddy", kGoDaddyAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
