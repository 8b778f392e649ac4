// Gravity (BeryJu's DNS, DHCP and discovery server) through its REST API:
// a session cookie from login, the zone among the server's zones, TXT
// records put under a uid of their own at a hostname and deleted by it.
// Follows gravity.beryju.io's API reference (POST /api/v1/auth/login with
// username and password, answered with a session cookie and
// "successful"; GET /api/v1/dns/zones; GET, PUT and DELETE
// /api/v1/dns/zones/records with zone, hostname, uid and type).

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

// The "name=value" of a Set-Cookie field, without its attributes.
std::string GravityCookie(std::string_view set_cookie) {
  auto semi = set_cookie.find(';');
  std::string pair(set_cookie.substr(0, semi));
  return pair.find('=') == std::string::npos ? "" : pair;
}

class gravityProvider final : public RESTProvider {
 public:
  gravityProvider(std::string base, RESTSettings settings, std::string user, std::string password)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(API api, Session(ctx));
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, api, ch.FQDN));
    QV_RETURN_IF_ERROR(api.Expect2xx(ctx, "create record", JSONRequest("PUT", RecordURL(zone, ch), {
        {"type", "TXT"}, {"data", ch.Value}, {"ttl", ttl_}})));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(API api, Session(ctx));
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, api, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(base_ + "/api/v1/dns/zones/records?zone=" +
                                                                   URLEscape(zone + ".") + "&hostname=" + URLEscape(Host(zone, ch)))));
    QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api, "list records", j, "records", "records"));
    for (const auto& r : records) {
      if (!r.is_object() || StringAt(r, "type") != "TXT" || StringAt(r, "data") != ch.Value) continue;
      if (StringAt(r, "uid").empty()) return api.Fail("list records", "a record without uid: " + Shown(r));
      httpc::Request del = Get(RecordURL(zone, ch, StringAt(r, "uid")) + "&type=TXT");
      del.Method = "DELETE";
      QV_RETURN_IF_ERROR(api.Expect2xx(ctx, "delete record", std::move(del)));
    }
    return Ok();
  }

 private:
  static std::string Host(const std::string& zone, const DNSChallenge& ch) {
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    return rel.empty() ? "@" : rel;
  }
  // Our record's uid: one per value, so that values at a hostname coexist.
  static std::string UID(const DNSChallenge& ch) { return "acme-" + Hex(SHA256Digest(ch.Value)).substr(0, 16); }

  std::string RecordURL(const std::string& zone, const DNSChallenge& ch, const std::string& uid = "") const {
    return base_ + "/api/v1/dns/zones/records?zone=" + URLEscape(zone + ".") + "&hostname=" + URLEscape(Host(zone, ch)) +
           "&uid=" + URLEscape(uid.empty() ? UID(ch) : uid);
  }

  // The API with the session cookie, logging in when there is none yet.
  Result<API> Session(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (cookie_.empty()) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, "login", JSONRequest("POST", base_ + "/api/v1/auth/login", {
          {"username", user_}, {"password", password_}})));
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("gravity", "login", res.Body));
      if (std::string why = api_.FailureIn(j); !why.empty()) return api_.Fail("login", why);
      if (!j.is_object() || !j.contains("successful") || !j["successful"].is_boolean() || !j["successful"].get<bool>()) {
        return api_.Fail("login", "the server refused the user name or password");
      }
      std::string cookie = GravityCookie(res.Get("Set-Cookie"));
      if (cookie.empty() || cookie.size() > 4096) return api_.Fail("login", "the answer sets no session cookie");
      cookie_ = cookie;
    }
    API api = api_;
    api.SetHeader("Cookie", cookie_);
    return api;
  }

  Result<std::string> FindZone(const base::Context& ctx, const API& api, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(base_ + "/api/v1/dns/zones")));
    QV_ASSIGN_OR_RETURN(auto zones, ArrayAt(api, "find zone", j, "zones", "zones"));
    std::vector<std::string> names;
    for (const auto& z : zones) names.push_back(StringAt(z, "name"));
    return FindZoneInListing(api, fqdn, names);
  }

  std::string user_, password_;
  std::mutex mu_;
  std::string cookie_;
};

}  // namespace

DNSProviderFactory GravityFactory(const BuiltinOptions& options) {
  return MakeFactory("gravity", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "gravity", "GRAVITY_SERVER_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("GRAVITY_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("GRAVITY_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "gravity", "GRAVITY", {.Sequence = 1}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "error", ""); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) { return StringAt(j, "error"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<gravityProvider>(std::move(base), std::move(settings), std::move(user), std::move(password)));
  });
}

}  // namespace quorvane::acme::providers
