// Czechia (api.czechia.com): a domain's DNS records; TXT records are
// added, and removed by name and text, under /DNS/{domain}/TXT. Records
// have no id, so the remove names ours alone. The token goes in the
// "AuthorizationToken" header. The reference could not be reached from
// here; this follows the shapes of its REST API.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCzechiaAPI = "https://api.czechia.com/api";

class czechiaProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", TXTURL(zone), Body(zone, ch, true))));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(httpc::Response res,
                        api_.Send(ctx, "delete record", JSONRequest("DELETE", TXTURL(zone), Body(zone, ch, false))));
    // A record that is gone already counts as removed.
    if (res.Status == 404 || res.Status == 410) return Ok();
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("delete record", res);
    return Ok();
  }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [this](const std::string& c) { return base_ + "/DNS/" + URLEscape(c); },
        [](const nlohmann::json& j, const std::string& c) {
          return j.is_object() && Dotless(StringAt(j, "domainName")) == c;
        });
  }

  nlohmann::json Body(const std::string& zone, const DNSChallenge& ch, bool with_ttl) const {
    nlohmann::json b = {{"hostName", RelativeName(Dotless(ch.FQDN), zone)}, {"text", ch.Value}, {"publishZone", 1}};
    if (with_ttl) b["ttl"] = ttl_;
    return b;
  }

  std::string TXTURL(const std::string& zone) const { return base_ + "/DNS/" + URLEscape(zone) + "/TXT"; }
};

}  // namespace

DNSProviderFactory CzechiaFactory(const BuiltinOptions& options) {
  return MakeFactory("czechia", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("CZECHIA_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "czechia", "CZECHIA", {.TTL = 120}));
    settings.Api.SetToken("AuthorizationToken", "", token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<czechiaProvider>(b.BaseURL("czechia", kCzechiaAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
