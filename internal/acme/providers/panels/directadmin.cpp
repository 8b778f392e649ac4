// DirectAdmin's DNS control command: TXT records of a domain's zone added
// by name and value and deleted by name and value. Follows
// docs.directadmin.com ("API" > "Authentication": HTTP basic
// authentication with a user and a password or login key; the commands
// CMD_API_SHOW_DOMAINS and CMD_API_DNS_CONTROL with json=yes, "action=add"
// with type, name, value and ttl, and "action=select" with
// "<type>recs<N>=name=<name>&value=<value>" to delete; errors as "error"
// and "result" in an answer that may carry status 200).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

std::string DirectAdminFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("error")) return "";
  std::string error = j["error"].is_string() ? j["error"].get<std::string>() : Shown(j["error"]);
  std::string result = StringAt(j, "result");
  return result.empty() ? error : error + ": " + result;
}

class directadminProvider final : public RESTProvider {
 public:
  directadminProvider(std::string base, RESTSettings settings, std::string zone)
      : RESTProvider(std::move(base), std::move(settings)), zone_(std::move(zone)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, Zone(ctx, ch.FQDN));
    QV_RETURN_IF_ERROR(Control(ctx, "create record", zone,
                               {{"action", "add"}, {"type", "TXT"}, {"name", RelativeName(Dotless(ch.FQDN), zone)},
                                {"value", Quoted(ch.Value)}, {"ttl", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, Zone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(ControlURL(zone))));
    QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, "list records", j, "records", "records"));
    std::string listed;
    for (const auto& r : records) {
      if (!r.is_object() || StringAt(r, "type") != "TXT" || Unquoted(StringAt(r, "value")) != ch.Value) continue;
      std::string name = Dotless(StringAt(r, "name"));
      if (name == rel || name == Dotless(ch.FQDN) || (rel.empty() && name == "@")) listed = StringAt(r, "name");
    }
    if (listed.empty()) return Ok();
    QV_RETURN_IF_ERROR(Control(ctx, "delete record", zone,
                               {{"action", "select"},
                                {"txtrecs0", FormBody({{"name", listed}, {"value", Quoted(ch.Value)}})}}));
    return Ok();
  }

 private:
  std::string ControlURL(const std::string& zone) const {
    return base_ + "/CMD_API_DNS_CONTROL?json=yes&domain=" + URLEscape(zone);
  }

  Result<void> Control(const base::Context& ctx, std::string_view step, const std::string& zone,
                       const FormFields& fields) const {
    QV_RETURN_IF_ERROR(api_.JSON(ctx, step, FormRequest(ControlURL(zone), fields)));
    return Ok();
  }

  // DIRECTADMIN_ZONE_NAME, else the longest of the user's domains that
  // holds fqdn.
  Result<std::string> Zone(const base::Context& ctx, std::string_view fqdn) const {
    if (!zone_.empty()) return zone_;
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/CMD_API_SHOW_DOMAINS?json=yes")));
    if (!j.is_array()) return api_.Fail("find zone", "the answer is no list of domains: " + Shown(j));
    std::vector<std::string> zones;
    for (const auto& d : j) {
      if (d.is_string()) zones.push_back(d.get<std::string>());
    }
    return FindZoneInListing(api_, fqdn, zones);
  }

  std::string zone_;
};

}  // namespace

DNSProviderFactory DirectAdminFactory(const BuiltinOptions& options) {
  return MakeFactory("directadmin", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "directadmin", "DIRECTADMIN_API_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("DIRECTADMIN_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("DIRECTADMIN_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "directadmin", "DIRECTADMIN",
                                                        {.TTL = 30, .PollingInterval = 5}));
    settings.Api.SetBasicAuth(user, password);
    settings.Api.SetAnswerCheck(DirectAdminFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      return DirectAdminFailure(ParseBounded(res.Body));
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<directadminProvider>(
        std::move(base), std::move(settings), Dotless(b.V.Or("DIRECTADMIN_ZONE_NAME", ""))));
  });
}

}  // namespace quorvane::acme::providers
