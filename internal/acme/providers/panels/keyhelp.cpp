// KeyHelp's REST API v2 (wiki.keyhelp.de, "API": the base /api/v2, the
// X-API-Key header, GET /domains and the lookups by name such as
// /clients/name/<NAME>). The domain is found by name, longest candidate
// first, at /domains/name/<NAME>; its DNS records are read with GET
// /dns/<id> and written back whole with PUT /dns/<id>, "records" >
// "other" holding the entries besides the SOA. No page of the wiki
// describing the DNS calls could be found, so these follow the panel's
// pattern as described to us; every other entry is written back as read.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class keyhelpProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, false); }

 private:
  struct Zone {
    std::string Name, ID;
  };

  Result<Zone> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    std::string id;
    QV_ASSIGN_OR_RETURN(std::string name,
                        FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c, const std::string& cand) -> Result<bool> {
                          QV_ASSIGN_OR_RETURN(auto res, api_.Send(c, "find zone", Get(base_ + "/domains/name/" + URLEscape(cand))));
                          if (res.Status == 404) return false;
                          if (res.Status < 200 || res.Status > 299) return api_.StatusError("find zone", res);
                          QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api_.Provider(), "find zone", res.Body));
                          if (auto failure = api_.FailureIn(j); !failure.empty()) return api_.Fail("find zone", failure);
                          if (!j.is_object() || Dotless(StringAt(j, "domain")) != cand) return false;
                          id = IDOf(j);
                          if (id.empty()) return api_.Fail("find zone", "the domain has no id: " + Shown(j));
                          return true;
                        }));
    return Zone{name, id};
  }

  // The entries besides the SOA, as the panel holds them.
  Result<nlohmann::json> ReadOther(const base::Context& ctx, std::string_view step, const Zone& zone) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, Get(base_ + "/dns/" + URLEscape(zone.ID))));
    if (!j.is_object() || !j.contains("records") || !j["records"].is_object() || !j["records"].contains("other") ||
        !j["records"]["other"].is_array()) {
      return api_.Fail(step, "the answer lists no records: " + Shown(j));
    }
    for (const auto& r : j["records"]["other"]) {
      if (!r.is_object() || !r.contains("host") || !r["host"].is_string() || !r.contains("type") ||
          !r["type"].is_string() || !r.contains("value") || !r["value"].is_string()) {
        return api_.Fail(step, "a record is incomplete: " + Shown(r));
      }
    }
    return j["records"]["other"];
  }

  static bool Ours(const nlohmann::json& r, const std::string& host, const std::string& value) {
    return StringAt(r, "host") == host && StringAt(r, "type") == "TXT" && Unquoted(StringAt(r, "value")) == value;
  }

  static bool Holds(const nlohmann::json& other, const std::string& host, const std::string& value) {
    return std::any_of(other.begin(), other.end(), [&](const nlohmann::json& r) { return Ours(r, host, value); });
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, bool add) const {
    QV_ASSIGN_OR_RETURN(Zone zone, FindZone(ctx, ch.FQDN));
    std::string host = RelativeName(Dotless(ch.FQDN), zone.Name);
    if (host.empty()) host = "@";
    QV_ASSIGN_OR_RETURN(nlohmann::json other, ReadOther(ctx, "list records", zone));
    if (Holds(other, host, ch.Value) == add) return Ok();
    nlohmann::json next = nlohmann::json::array();
    for (const auto& r : other) {
      if (!Ours(r, host, ch.Value)) next.push_back(r);
    }
    if (add) next.push_back({{"host", host}, {"ttl", ttl_}, {"type", "TXT"}, {"value", ch.Value}});
    httpc::Request req = JSONRequest("PUT", base_ + "/dns/" + URLEscape(zone.ID), {{"records", {{"other", next}}}});
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, add ? "create record" : "delete record", std::move(req)));
    QV_ASSIGN_OR_RETURN(nlohmann::json after, ReadOther(ctx, "confirm record", zone));
    if (Holds(after, host, ch.Value) != add) {
      return api_.Fail("confirm record", add ? "the value is not listed after it was added"
                                             : "the value is still listed after it was deleted");
    }
    return Ok();
  }
};

}  // namespace

DNSProviderFactory KeyHelpFactory(const BuiltinOptions& options) {
  return MakeFactory("keyhelp", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string server, ServerURL(b, "keyhelp", "KEYHELP_BASE_URL"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("KEYHELP_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "keyhelp", "KEYHELP", {.TTL = 120}));
    settings.Api.SetKeyHeaders({{"X-API-Key", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    // Refusals are {"code": <HTTP status>, "message": ...}; one inside a 200
    // answer is still a refusal.
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) -> std::string {
      if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer() || j["code"].get<long long>() < 400) {
        return "";
      }
      return StringAt(j, "message") + " (" + std::to_string(j["code"].get<long long>()) + ")";
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<keyhelpProvider>(server + "/api/v2", std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
