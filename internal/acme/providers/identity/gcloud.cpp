// Google Cloud DNS (API v1), signed in as a service account with a JWT it
// signs itself; optionally acting as another service account.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/oauth.h"
#include "acme/providers/signing.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/wake.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kGoogleDNS = "https://dns.googleapis.com";
constexpr std::string_view kGoogleIAM = "https://iamcredentials.googleapis.com";
constexpr std::string_view kGoogleToken = "https://oauth2.googleapis.com/token";
constexpr std::string_view kCloudDNSScope = "https://www.googleapis.com/auth/ndev.clouddns.readwrite";

class gcloudProvider final : public DNSProvider {
 public:
  struct Config {
    std::string DNSBase, IAMBase;
    std::string ClientEmail, KeyID, KeyPEM, TokenURI;
    std::string Project, ZoneID, Impersonate;
    bool AllowPrivate = false;
    int TTL = 120;
    PropagationTiming Timing;
  };

  gcloudProvider(Config c, const base::Clock& clock)
      : c_(std::move(c)), clock_(clock), api_("gcloud", std::chrono::seconds(30)) {
    api_.SetErrorText(OAuthErrorText);
  }

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, false); }
  PropagationTiming Timing() const override { return c_.Timing; }

 private:
  Result<std::string> Token(const base::Context& ctx) {
    if (Fresh(token_, clock_)) return token_.Value;
    long long now = base::ToUnix(clock_.Now());
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!c_.KeyID.empty()) header["kid"] = c_.KeyID;
    nlohmann::json claims = {{"iss", c_.ClientEmail}, {"scope", kCloudDNSScope}, {"aud", c_.TokenURI},
                             {"iat", now}, {"exp", now + 3600}};
    QV_ASSIGN_OR_RETURN(std::string jwt, RS256JWT(header.dump(), claims.dump(), c_.KeyPEM));
    QV_ASSIGN_OR_RETURN(BearerToken own,
                        FetchToken(ctx, api_, "sign in", c_.TokenURI,
                                   {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}},
                                   clock_));
    if (c_.Impersonate.empty()) {
      token_ = std::move(own);
      return token_.Value;
    }
    auto req = JSONRequest("POST",
                           c_.IAMBase + "/v1/projects/-/serviceAccounts/" + URLEscape(c_.Impersonate) +
                               ":generateAccessToken",
                           {{"scope", {kCloudDNSScope}}});
    req.Header.emplace_back("Authorization", "Bearer " + own.Value);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "act as " + c_.Impersonate, std::move(req)));
    BearerToken t{StringAt(j, "accessToken"), clock_.Now() + std::chrono::minutes(50)};
    if (auto exp = base::ParseRFC3339(StringAt(j, "expireTime"))) t.Expires = *exp;
    if (t.Value.empty()) return api_.Fail("act as " + c_.Impersonate, "the answer holds no access token");
    token_ = std::move(t);
    return token_.Value;
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, httpc::Request req) {
    QV_ASSIGN_OR_RETURN(std::string token, Token(ctx));
    req.Header.emplace_back("Authorization", "Bearer " + token);
    return api_.JSON(ctx, step, std::move(req));
  }

  std::string ProjectURL() const { return c_.DNSBase + "/dns/v1/projects/" + URLEscape(c_.Project); }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    if (!c_.ZoneID.empty()) return c_.ZoneID;
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      std::string page_token;
      for (int page = 0;; page++) {
        if (page >= kMaxPages) return api_.Fail("find managed zone", "too many pages");
        std::string url = ProjectURL() + "/managedZones?dnsName=" + URLEscape(candidate + ".") +
                          (page_token.empty() ? "" : "&pageToken=" + URLEscape(page_token));
        QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "find managed zone", Get(url)));
        if (j.contains("managedZones") && j["managedZones"].is_array()) {
          for (const auto& z : j["managedZones"]) {
            if (Dotless(StringAt(z, "dnsName")) != candidate) continue;
            if (StringAt(z, "visibility") == "private" && !c_.AllowPrivate) continue;
            if (!StringAt(z, "name").empty()) return StringAt(z, "name");
          }
        }
        page_token = StringAt(j, "nextPageToken");
        if (page_token.empty()) break;
      }
    }
    return api_.Fail("find managed zone", "no managed zone of project " + c_.Project + " holds " + Dotless(fqdn));
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, bool add) {
    const std::string step = add ? "add TXT record" : "remove TXT record";
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string zone_url = ProjectURL() + "/managedZones/" + URLEscape(zone);
    std::string name = Dotless(ch.FQDN) + ".";
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "read TXT records",
                                     Get(zone_url + "/rrsets?name=" + URLEscape(name) + "&type=TXT")));
    std::optional<nlohmann::json> old;
    std::vector<std::string> values;
    if (j.contains("rrsets") && j["rrsets"].is_array()) {
      for (const auto& rr : j["rrsets"]) {
        if (!base::EqualFoldASCII(StringAt(rr, "name"), name) || StringAt(rr, "type") != "TXT") continue;
        old = rr;
        if (rr.contains("rrdatas") && rr["rrdatas"].is_array()) {
          for (const auto& d : rr["rrdatas"]) {
            if (d.is_string()) values.push_back(d.get<std::string>());
          }
        }
      }
    }
    std::string value = Quoted(ch.Value);
    auto it = std::find(values.begin(), values.end(), value);
    if (add == (it != values.end())) return Ok();
    if (add) {
      values.push_back(value);
    } else {
      values.erase(it);
    }
    nlohmann::json change = {{"kind", "dns#change"}};
    if (old) change["deletions"] = nlohmann::json::array({*old});
    if (!values.empty()) {
      int ttl = old && old->contains("ttl") && (*old)["ttl"].is_number_integer() ? (*old)["ttl"].get<int>() : c_.TTL;
      change["additions"] = nlohmann::json::array(
          {{{"name", name}, {"type", "TXT"}, {"ttl", ttl}, {"rrdatas", values}}});
    }
    QV_ASSIGN_OR_RETURN(auto done, Call(ctx, step, JSONRequest("POST", zone_url + "/changes", change)));
    // Changes apply within seconds; wait for that, within the propagation limit.
    base::Time deadline = clock_.Now() + c_.Timing.Timeout;
    std::string id = StringAt(done, "id");
    while (StringAt(done, "status") == "pending" && !id.empty()) {
      if (clock_.Now() >= deadline) return api_.Fail(step, "the change is still pending");
      if (!base::Sleep(ctx, clock_, c_.Timing.Interval)) return *ctx.Err();
      QV_ASSIGN_OR_RETURN(done, Call(ctx, "wait for the change", Get(zone_url + "/changes/" + URLEscape(id))));
    }
    return Ok();
  }

  Config c_;
  const base::Clock& clock_;
  API api_;
  BearerToken token_;
};

}  // namespace

DNSProviderFactory GCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("gcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    std::string account_json;
    if (auto path = b.V.Get("GCE_SERVICE_ACCOUNT_FILE")) {
      QV_ASSIGN_OR_RETURN(account_json, ReadVariableFile("GCE_SERVICE_ACCOUNT_FILE", *path));
    } else if (auto inline_json = b.V.Get("GCE_SERVICE_ACCOUNT")) {
      account_json = *inline_json;
    } else {
      return MissingVariables({"GCE_SERVICE_ACCOUNT_FILE", "GCE_SERVICE_ACCOUNT"});
    }
    auto j = ParseBounded(account_json);
    if (!j.is_object()) return Error("gcloud: the service account is no JSON object");
    gcloudProvider::Config c;
    c.ClientEmail = StringAt(j, "client_email");
    c.KeyPEM = StringAt(j, "private_key");
    c.KeyID = StringAt(j, "private_key_id");
    c.TokenURI = StringAt(j, "token_uri");
    if (c.TokenURI.empty()) c.TokenURI = kGoogleToken;
    if (StringAt(j, "type") != "service_account" || c.ClientEmail.empty() || c.KeyPEM.empty()) {
      return Error("gcloud: the service account JSON lacks type \"service_account\", client_email or private_key");
    }
    if (!c.TokenURI.starts_with("https://") && !c.TokenURI.starts_with("http://")) {
      return Error("gcloud: the service account's token_uri is no http or https address");
    }
    c.Project = b.V.Or("GCE_PROJECT", StringAt(j, "project_id"));
    if (c.Project.empty()) return MissingVariables({"GCE_PROJECT"});
    c.ZoneID = b.V.Or("GCE_ZONE_ID", "");
    c.Impersonate = b.V.Or("GCE_IMPERSONATE_SERVICE_ACCOUNT", "");
    QV_ASSIGN_OR_RETURN(c.AllowPrivate, b.V.Bool("GCE_ALLOW_PRIVATE_ZONE", false));
    QV_ASSIGN_OR_RETURN(c.TTL, b.V.Int("GCE_TTL", 120));
    QV_ASSIGN_OR_RETURN(c.Timing, TimingOf(b.V, "GCE", 180, 5));
    c.DNSBase = b.BaseURL("gcloud", kGoogleDNS);
    c.IAMBase = b.BaseURL("gcloud", kGoogleIAM);
    return std::unique_ptr<DNSProvider>(std::make_unique<gcloudProvider>(std::move(c), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
