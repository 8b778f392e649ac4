// Hetzner DNS through the Hetzner Cloud API (zones and their RRSets).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kHetznerAPI = "https://api.hetzner.cloud/v1";

std::string HetznerErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("error")) return "";
  std::string msg = StringAt(j["error"], "message");
  std::string code = StringAt(j["error"], "code");
  return code.empty() ? msg : msg + " (" + code + ")";
}

class hetznerProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(zone z, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"ttl", ttl_}, {"records", {{{"value", Quoted(ch.Value)}}}}};
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "add TXT record",
                                          JSONRequest("POST", RRSetURL(z, ch.FQDN) + "/actions/add_records", body)));
    return CheckAction("add TXT record", j);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(zone z, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"records", {{{"value", Quoted(ch.Value)}}}}};
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "remove TXT record",
                                            JSONRequest("POST", RRSetURL(z, ch.FQDN) + "/actions/remove_records", body)));
    if (res.Status == 404) return Ok();  // the set is gone already
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("remove TXT record", res);
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON("hetzner", "remove TXT record", res.Body));
    return CheckAction("remove TXT record", j);
  }

 private:
  struct zone {
    std::string ID, Name;
  };

  Result<zone> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/zones?name=" + URLEscape(candidate))));
      if (!j.contains("zones") || !j["zones"].is_array()) return api_.Fail("find zone", "the answer lists no zones");
      for (const auto& z : j["zones"]) {
        if (Dotless(StringAt(z, "name")) != candidate) continue;
        std::string id = IDOf(z);
        if (!id.empty()) return zone{id, candidate};
      }
    }
    return api_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
  }

  std::string RRSetURL(const zone& z, std::string_view fqdn) const {
    std::string rel = RelativeName(Dotless(fqdn), z.Name);
    return base_ + "/zones/" + URLEscape(z.ID) + "/rrsets/" + URLEscape(rel.empty() ? "@" : rel) + "/TXT";
  }

  Result<void> CheckAction(std::string_view step, const nlohmann::json& j) const {
    if (!j.contains("action") || !j["action"].is_object()) return api_.Fail(step, "the answer holds no action");
    const auto& a = j["action"];
    if (StringAt(a, "status") == "error") {
      std::string why = a.contains("error") ? StringAt(a["error"], "message") : "";
      return api_.Fail(step, "the action failed" + (why.empty() ? "" : ": " + why));
    }
    return Ok();
  }
};

}  // namespace

DNSProviderFactory HetznerFactory(const BuiltinOptions& options) {
  return MakeFactory("hetzner", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("HETZNER_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "hetzner", "HETZNER", {}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText(HetznerErrorText);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<hetznerProvider>(b.BaseURL("hetzner", kHetznerAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
