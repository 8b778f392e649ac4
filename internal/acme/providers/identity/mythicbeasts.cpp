// Mythic Beasts Primary DNS API v2 with a bearer token from its auth
// service (OAuth 2.0 client credentials: the API key id and secret, which
// the variables call user name and password). Follows
// www.mythic-beasts.com/support/api/dnsv2 ("Selecting records", "post
// /zones/{zone}/records/{host}/{type}", "delete ... ?data=") and
// www.mythic-beasts.com/support/api/auth ("Obtaining a token").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kMythicDNS = "https://api.mythic-beasts.com/dns/v2";
constexpr std::string_view kMythicAuth = "https://auth.mythic-beasts.com/login";

class mythicbeastsProvider final : public BearerRESTProvider {
 public:
  mythicbeastsProvider(std::string base, std::string auth_url, RESTSettings settings, API auth, const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), auth_url_(std::move(auth_url)),
        auth_(std::move(auth)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(auto grant,
                        FetchGrant(ctx, auth_, "get token", auth_url_, {{"grant_type", "client_credentials"}}, clock_));
    return FromGrant(grant);
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, api, ch.FQDN));
    const std::string host = Host(ch.FQDN, zone);
    if (add) {
      nlohmann::json body = {{"records", {{{"host", host}, {"ttl", ttl_}, {"type", "TXT"}, {"data", ch.Value}}}}};
      QV_RETURN_IF_ERROR(api.JSON(ctx, "create record", JSONRequest("POST", RecordsURL(zone, host), body)));
      return Ok();
    }
    httpc::Request req;
    req.Method = "DELETE";
    // The filter removes our value alone; none left is no failure.
    req.URL = RecordsURL(zone, host) + "?data=" + URLEscape(ch.Value);
    QV_RETURN_IF_ERROR(api.JSON(ctx, "delete record", std::move(req)));
    return Ok();
  }

 private:
  static std::string Host(std::string_view fqdn, const std::string& zone) {
    std::string rel = RelativeName(Dotless(fqdn), zone);
    return rel.empty() ? "@" : rel;
  }

  std::string RecordsURL(const std::string& zone, const std::string& host) const {
    return base_ + "/zones/" + URLEscape(zone) + "/records/" + URLEscape(host) + "/TXT";
  }

  Result<std::string> FindZone(const base::Context& ctx, const API& api, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(base_ + "/zones")));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, "find zone", j, "zones", "zones"));
    std::vector<std::string> zones;
    for (const auto& z : items) {
      if (z.is_string()) zones.push_back(z.get<std::string>());
    }
    return FindZoneInListing(api, fqdn, zones);
  }

  std::string auth_url_;
  API auth_;
};

}  // namespace

DNSProviderFactory MythicBeastsFactory(const BuiltinOptions& options) {
  return MakeFactory("mythicbeasts", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("MYTHICBEASTS_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("MYTHICBEASTS_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "MYTHICBEASTS_API_ENDPOINT", "mythicbeasts", kMythicDNS));
    QV_ASSIGN_OR_RETURN(std::string auth_url,
                        APIAddress(b, "MYTHICBEASTS_AUTH_API_ENDPOINT", "mythicbeasts-auth", kMythicAuth));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "mythicbeasts", "MYTHICBEASTS", {.HTTPTimeout = 10}));
    settings.Api.SetErrorText(OAuthErrorText);
    API auth = settings.Api;
    // The key id and secret go in a Basic header, never in the URL.
    auth.SetBasicAuth(user, password);
    return std::unique_ptr<DNSProvider>(std::make_unique<mythicbeastsProvider>(base, auth_url, std::move(settings),
                                                                                std::move(auth), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
