// OVHcloud's API (1.0): signed requests with an application key, or
// OAuth 2.0 client credentials, or a given access token.

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/oauth.h"
#include "acme/providers/signing.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

struct ovhEndpoint {
  std::string_view Name, API, Token;  // Token: the OAuth 2.0 token address, empty where there is none
};
constexpr ovhEndpoint kOVHEndpoints[] = {
    {"ovh-eu", "https://eu.api.ovh.com/1.0", "https://www.ovh.com/auth/oauth2/token"},
    {"ovh-ca", "https://ca.api.ovh.com/1.0", "https://ca.ovh.com/auth/oauth2/token"},
    {"ovh-us", "https://api.us.ovhcloud.com/1.0", "https://us.ovhcloud.com/auth/oauth2/token"},
    {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0", ""},
    {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0", ""},
    {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0", ""},
    {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0", ""},
};

class ovhProvider final : public DNSProvider {
 public:
  enum class Auth { Signed, OAuth, Token };
  struct Config {
    std::string Base, TokenURL;
    Auth Mode = Auth::Signed;
    std::string AppKey, AppSecret, ConsumerKey, ClientID, ClientSecret, AccessToken;
    int TTL = 120;
    PropagationTiming Timing;
  };

  ovhProvider(Config c, const base::Clock& clock, std::chrono::seconds timeout)
      : c_(std::move(c)), clock_(clock), api_("ovh", timeout) {
    api_.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "errorCode"); });
  }

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"fieldType", "TXT"}, {"subDomain", RelativeName(Dotless(ch.FQDN), zone)},
                           {"target", ch.Value}, {"ttl", c_.TTL}};
    QV_RETURN_IF_ERROR(Call(ctx, "add TXT record", "POST", "/domain/zone/" + URLEscape(zone) + "/record", body.dump()));
    return Refresh(ctx, zone);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string records = "/domain/zone/" + URLEscape(zone) + "/record";
    QV_ASSIGN_OR_RETURN(auto ids, Call(ctx, "list TXT records", "GET",
                                       records + "?fieldType=TXT&subDomain=" +
                                           URLEscape(RelativeName(Dotless(ch.FQDN), zone)), ""));
    if (!ids.is_array()) return api_.Fail("list TXT records", "the answer is no list");
    bool removed = false;
    for (const auto& id : ids) {
      if (!id.is_number_integer()) continue;
      std::string path = records + "/" + std::to_string(id.get<long long>());
      QV_ASSIGN_OR_RETURN(auto rec, Call(ctx, "read TXT record", "GET", path, ""));
      if (Unquoted(StringAt(rec, "target")) != ch.Value) continue;
      QV_RETURN_IF_ERROR(Call(ctx, "remove TXT record", "DELETE", path, ""));
      removed = true;
    }
    return removed ? Refresh(ctx, zone) : Ok();
  }

  PropagationTiming Timing() const override { return c_.Timing; }

 private:
  Result<void> Refresh(const base::Context& ctx, const std::string& zone) {
    QV_RETURN_IF_ERROR(Call(ctx, "refresh zone", "POST", "/domain/zone/" + URLEscape(zone) + "/refresh", ""));
    return Ok();
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto zones, Call(ctx, "list zones", "GET", "/domain/zone", ""));
    if (!zones.is_array()) return api_.Fail("list zones", "the answer is no list");
    std::vector<std::string> names;
    for (const auto& z : zones) {
      if (z.is_string()) names.push_back(z.get<std::string>());
    }
    auto best = LongestZone(fqdn, names);
    if (!best) return api_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
    return *best;
  }

  // The difference between OVH's clock and ours, asked once: signatures
  // carry OVH's time.
  Result<long long> ServerTime(const base::Context& ctx) {
    if (!delta_) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, "read server time", Get(c_.Base + "/auth/time")));
      auto t = base::ParseInt(base::TrimSpace(res.Body));
      if (!t) return api_.Fail("read server time", "not a number: " + BodySnippet(res.Body));
      delta_ = *t - base::ToUnix(clock_.Now());
    }
    return base::ToUnix(clock_.Now()) + *delta_;
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, const std::string& method,
                              const std::string& path, const std::string& body) {
    httpc::Request req;
    req.Method = method;
    req.URL = c_.Base + path;
    req.Body = body;
    req.Header.emplace_back("Accept", "application/json");
    if (!body.empty()) req.Header.emplace_back("Content-Type", "application/json");
    switch (c_.Mode) {
      case Auth::Signed: {
        QV_ASSIGN_OR_RETURN(long long now, ServerTime(ctx));
        std::string ts = std::to_string(now);
        std::string sig = "$1$" + Hex(SHA1Digest(c_.AppSecret + "+" + c_.ConsumerKey + "+" + method + "+" + req.URL +
                                                 "+" + body + "+" + ts));
        req.Header.emplace_back("X-Ovh-Application", c_.AppKey);
        req.Header.emplace_back("X-Ovh-Consumer", c_.ConsumerKey);
        req.Header.emplace_back("X-Ovh-Timestamp", ts);
        req.Header.emplace_back("X-Ovh-Signature", sig);
        break;
      }
      case Auth::OAuth: {
        if (!Fresh(token_, clock_)) {
          QV_ASSIGN_OR_RETURN(token_, FetchToken(ctx, api_, "sign in", c_.TokenURL,
                                                 {{"grant_type", "client_credentials"},
                                                  {"client_id", c_.ClientID},
                                                  {"client_secret", c_.ClientSecret},
                                                  {"scope", "all"}},
                                                 clock_));
        }
        req.Header.emplace_back("Authorization", "Bearer " + token_.Value);
        break;
      }
      case Auth::Token:
        req.Header.emplace_back("Authorization", "Bearer " + c_.AccessToken);
        break;
    }
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, step, std::move(req)));
    if (base::TrimSpace(res.Body).empty()) return nlohmann::json();
    return ParseJSON("ovh", step, res.Body);
  }

  Config c_;
  const base::Clock& clock_;
  API api_;
  std::optional<long long> delta_;
  BearerToken token_;
};

}  // namespace

DNSProviderFactory OVHFactory(const BuiltinOptions& options) {
  return MakeFactory("ovh", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    ovhProvider::Config c;
    QV_ASSIGN_OR_RETURN(std::string endpoint, b.V.Require("OVH_ENDPOINT"));
    bool known = false;
    for (const auto& e : kOVHEndpoints) {
      if (endpoint == e.Name) {
        c.Base = e.API;
        c.TokenURL = e.Token;
        known = true;
      }
    }
    if (!known) {
      // An API address of its own; its OAuth 2.0 endpoint sits on the same host.
      auto parts = SplitURL(endpoint);
      if (!parts || (parts->Scheme != "https" && parts->Scheme != "http")) {
        return Error("OVH_ENDPOINT: neither a known endpoint (ovh-eu, ovh-ca, ovh-us, kimsufi-eu, kimsufi-ca, "
                     "soyoustart-eu, soyoustart-ca) nor an http or https address: " + base::Quote(endpoint));
      }
      c.Base = endpoint;
      while (c.Base.ends_with('/')) c.Base.pop_back();
      c.TokenURL = parts->Scheme + "://" + parts->Authority + "/auth/oauth2/token";
    }
    auto app_key = b.V.Get("OVH_APPLICATION_KEY");
    auto app_secret = b.V.Get("OVH_APPLICATION_SECRET");
    auto consumer = b.V.Get("OVH_CONSUMER_KEY");
    auto client_id = b.V.Get("OVH_CLIENT_ID");
    auto client_secret = b.V.Get("OVH_CLIENT_SECRET");
    auto token = b.V.Get("OVH_ACCESS_TOKEN");
    if (app_key || app_secret || consumer) {
      std::vector<std::string> missing;
      if (!app_key) missing.push_back("OVH_APPLICATION_KEY");
      if (!app_secret) missing.push_back("OVH_APPLICATION_SECRET");
      if (!consumer) missing.push_back("OVH_CONSUMER_KEY");
      // One missing name at a time reads clearer than an "or" list here.
      if (!missing.empty()) return MissingVariables({missing.front()});
      c.Mode = ovhProvider::Auth::Signed;
      c.AppKey = *app_key;
      c.AppSecret = *app_secret;
      c.ConsumerKey = *consumer;
    } else if (client_id || client_secret) {
      if (!client_id) return MissingVariables({"OVH_CLIENT_ID"});
      if (!client_secret) return MissingVariables({"OVH_CLIENT_SECRET"});
      if (c.TokenURL.empty()) return Error("OVH_ENDPOINT: " + endpoint + " offers no OAuth 2.0 sign-in");
      c.Mode = ovhProvider::Auth::OAuth;
      c.ClientID = *client_id;
      c.ClientSecret = *client_secret;
    } else if (token) {
      c.Mode = ovhProvider::Auth::Token;
      c.AccessToken = *token;
    } else {
      return MissingVariables({"OVH_APPLICATION_KEY", "OVH_CLIENT_ID", "OVH_ACCESS_TOKEN"});
    }
    QV_ASSIGN_OR_RETURN(c.TTL, b.V.Int("OVH_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("OVH_HTTP_TIMEOUT", 180));
    QV_ASSIGN_OR_RETURN(c.Timing, TimingOf(b.V, "OVH", 60, 2));
    return std::unique_ptr<DNSProvider>(std::make_unique<ovhProvider>(std::move(c), b.Clock, timeout));
  });
}

}  // namespace quorvane::acme::providers
