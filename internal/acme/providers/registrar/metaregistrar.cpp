// Metaregistrar's REST API. Follows Metaregistrar's own client library,
// github.com/metaregistrar/api-client (its readme points to
// metaregistrar.dev/docu/metaapi/): Connection.php (the API token in a
// "token" header, JSON bodies), Request/DnszoneInfoRequest.php and
// Response/DnszoneInfoResponse.json (GET dnszone/{name} gives the zone
// with all its records, each {name, type, ttl, content, disabled}),
// Request/DnszoneUpdateRequest.php and .json (PATCH dnszone/{name} with
// the records to add and the records to remove, "rem"), and
// Response/ErrorResponse.json ({"status": "error", "error_code",
// "error_message"}; a success says "status": "ok").
//
// The library's examples name only the test system's host
// (api-ote.metaregistrar.com); the live one is taken to be its sibling.
// It shows no TXT record: ours goes in quotes, the zone-file form in which
// the listing gives every other content.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kMetaregistrarAPI = "https://api.metaregistrar.com";

// The provider's message of an answer whose status is not "ok"; the
// library reads both spellings of the error members.
std::string MetaregistrarFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("status")) return "";
  if (j["status"].is_string() && j["status"].get<std::string>() == "ok") return "";
  std::string msg = StringAt(j, "error_message");
  if (msg.empty()) msg = StringAt(j, "errorMessage");
  if (msg.empty()) msg = StringAt(j, "message");
  if (msg.empty()) msg = "the request failed: " + Shown(j);
  std::string code = StringAt(j, "error_code");
  if (code.empty()) code = StringAt(j, "errorCode");
  return code.empty() ? msg : msg + " (" + code + ")";
}

class metaregistrarProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, fqdn));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(zone, fqdn, ch.Value));
    if (!ours.empty()) return Ok();
    nlohmann::json add = {{"name", fqdn},
                          {"type", "TXT"},
                          {"ttl", std::to_string(ttl_)},
                          {"content", Quoted(ch.Value)},
                          {"disabled", false}};
    return Update(ctx, "add record", zone.Name, nlohmann::json::array({add}), nlohmann::json::array());
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, fqdn));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(zone, fqdn, ch.Value));
    if (ours.empty()) return Ok();
    // Removed as listed, so that the API matches exactly our records.
    return Update(ctx, "delete record", zone.Name, nlohmann::json::array(), nlohmann::json(ours));
  }

 private:
  // A zone and its answer, which lists all of its records.
  struct FoundZone {
    std::string Name;
    nlohmann::json Answer;
  };

  std::string ZoneURL(const std::string& zone) const { return base_ + "/dnszone/" + URLEscape(zone); }

  // The longest candidate the API knows; a 404 is a zone of no account.
  Result<FoundZone> FindZone(const base::Context& ctx, const std::string& fqdn) const {
    FoundZone found;
    QV_ASSIGN_OR_RETURN(
        found.Name, FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& z) -> Result<bool> {
          QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "find zone", Get(ZoneURL(z))));
          if (res.Status == 404) return false;
          if (res.Status < 200 || res.Status > 299) return api_.StatusError("find zone", res);
          QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api_.Provider(), "find zone", res.Body));
          if (auto failure = api_.FailureIn(j); !failure.empty()) return api_.Fail("find zone", failure);
          if (!j.is_object() || !j.contains("dnsZone") || !j["dnsZone"].is_object() ||
              !base::EqualFoldASCII(Dotless(StringAt(j["dnsZone"], "name")), z)) {
            return api_.Fail("find zone", "the answer names no zone " + z + ": " + Shown(j));
          }
          found.Answer = std::move(j);
          return true;
        }));
    return found;
  }

  // Our TXT records among the zone's, as the API lists them.
  Result<std::vector<nlohmann::json>> Ours(const FoundZone& zone, const std::string& fqdn, const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, "list records", zone.Answer.at("dnsZone"), "records", "records"));
    std::vector<nlohmann::json> ours;
    for (const auto& r : records) {
      QV_RETURN_IF_ERROR(RequireText(api_, "list records", r, {"name", "type", "content"}));
      if (StringAt(r, "type") == "TXT" && base::EqualFoldASCII(Dotless(StringAt(r, "name")), fqdn) &&
          Unquoted(StringAt(r, "content")) == value) {
        ours.push_back(r);
      }
    }
    return ours;
  }

  Result<void> Update(const base::Context& ctx, std::string_view step, const std::string& zone, nlohmann::json add,
                      nlohmann::json rem) const {
    QV_RETURN_IF_ERROR(
        api_.JSON(ctx, step, JSONRequest("PATCH", ZoneURL(zone), {{"add", std::move(add)}, {"rem", std::move(rem)}})));
    return Ok();
  }
};

}  // namespace

DNSProviderFactory MetaregistrarFactory(const BuiltinOptions& options) {
  return MakeFactory("metaregistrar", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("METAREGISTRAR_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "metaregistrar", "METAREGISTRAR",
                                                        {.TTL = 120, .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.Api.SetToken("token", "", token);
    settings.Api.SetAnswerCheck(MetaregistrarFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MetaregistrarFailure(ParseBounded(res.Body)); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<metaregistrarProvider>(b.BaseURL("metaregistrar", kMetaregistrarAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
