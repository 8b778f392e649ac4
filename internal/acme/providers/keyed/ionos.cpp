// IONOS hosting DNS API (version 1): zones and their records.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kIonosAPI = "https://api.hosting.ionos.com/dns";

std::string IonosErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  std::string out;
  auto add = [&](const nlohmann::json& e) {
    if (!out.empty()) out += "; ";
    out += StringAt(e, "message");
    if (auto c = StringAt(e, "code"); !c.empty()) out += " (" + c + ")";
  };
  if (j.is_array()) {
    for (const auto& e : j) add(e);
  } else if (j.is_object()) {
    add(j);
  }
  return out;
}

class ionosProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    nlohmann::json body = nlohmann::json::array({{{"name", Dotless(ch.FQDN)},
                                                  {"type", "TXT"},
                                                  {"content", ch.Value},
                                                  {"ttl", ttl_},
                                                  {"prio", 0},
                                                  {"disabled", false}}});
    QV_RETURN_IF_ERROR(
        api_.Expect2xx(ctx, "add TXT record", JSONRequest("POST", base_ + "/v1/zones/" + zone_id + "/records", body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    std::string url = base_ + "/v1/zones/" + zone_id + "?recordType=TXT&recordName=" + URLEscape(Dotless(ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "read TXT records", Get(url)));
    if (!j.contains("records") || !j["records"].is_array()) return api_.Fail("read TXT records", "no record list");
    for (const auto& r : j["records"]) {
      if (StringAt(r, "type") != "TXT" || Unquoted(StringAt(r, "content")) != ch.Value) continue;
      QV_RETURN_IF_ERROR(api_.Delete(ctx, "remove TXT record", base_ + "/v1/zones/" + zone_id + "/records/" + URLEscape(StringAt(r, "id"))));
    }
    return Ok();
  }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list zones", Get(base_ + "/v1/zones")));
    if (!j.is_array()) return api_.Fail("list zones", "the answer is no list");
    std::vector<std::string> names;
    for (const auto& z : j) names.push_back(Dotless(StringAt(z, "name")));
    auto best = LongestZone(fqdn, names);
    if (!best) return api_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
    for (const auto& z : j) {
      if (Dotless(StringAt(z, "name")) == *best) return URLEscape(StringAt(z, "id"));
    }
    return api_.Fail("find zone", "lost the zone");
  }
};

}  // namespace

DNSProviderFactory IonosFactory(const BuiltinOptions& options) {
  return MakeFactory("ionos", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("IONOS_API_KEY"));
    if (key.find('.') == std::string::npos) return Error("IONOS_API_KEY: expected the form <prefix>.<secret>");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ionos", "IONOS", {.TTL = 300, .PropagationTimeout = 900}));
    settings.Api.SetHeader("X-API-Key", key);
    settings.Api.SetErrorText(IonosErrorText);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<ionosProvider>(b.BaseURL("ionos", kIonosAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
