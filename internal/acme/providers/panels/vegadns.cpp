// VegaDNS through its REST API: an OAuth 2.0 client-credentials token from
// the API key and secret, the domain by name, its records listed, a TXT
// record created and one deleted by id. Follows the API's own
// documentation (VegaDNS-API "Authentication": POST /1.0/token with HTTP
// basic authentication of key and secret and grant_type
// client_credentials; "Domains": GET /1.0/domains?search=; "Records":
// GET /1.0/records?domain_id=, POST /1.0/records, DELETE
// /1.0/records/{id}; answers carry "status" ok or error with a "message").

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/oauth.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

std::string VegaDNSFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("status") || StringAt(j, "status") == "ok") return "";
  std::string msg = StringAt(j, "message");
  return msg.empty() ? Shown(j) : msg;
}

class vegadnsProvider final : public RESTProvider {
 public:
  vegadnsProvider(std::string base, RESTSettings settings, API token_api, std::vector<std::string> secrets,
                  const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), token_api_(std::move(token_api)),
        secrets_(std::move(secrets)), clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(API api, Authed(ctx));
    QV_ASSIGN_OR_RETURN(auto domain, FindDomain(ctx, api, ch.FQDN));
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api, FormRequest(base_ + "/1.0/records",
                                                          {{"record_type", "TXT"}, {"name", Dotless(ch.FQDN)},
                                                           {"value", ch.Value}, {"ttl", std::to_string(ttl_)},
                                                           {"domain_id", domain.ID}})));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(API api, Authed(ctx));
    QV_ASSIGN_OR_RETURN(auto domain, FindDomain(ctx, api, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(base_ + "/1.0/records?domain_id=" + URLEscape(domain.ID))));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, "list records", j, "records", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api, "list records", items,
                                                  {.ID = "record_id", .Name = "name", .Type = "record_type",
                                                   .Value = "value", .TTL = "ttl", .Nest = ""}));
    for (const auto& id : TXTRecordIDs(records, ch.Value,
                                       [&](const std::string& n) { return Dotless(n) == Dotless(ch.FQDN); })) {
      QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api, base_ + "/1.0/records/" + URLEscape(id)));
    }
    return Ok();
  }

 private:
  // The API with a token that is good for a while yet.
  Result<API> Authed(const base::Context& ctx) {
    std::lock_guard lock(mu_);
    if (!Fresh(token_, clock_)) {
      QV_ASSIGN_OR_RETURN(auto j, token_api_.JSON(ctx, "get token", FormRequest(base_ + "/1.0/token",
                                                                                {{"grant_type", "client_credentials"}})));
      std::string value = StringAt(j, "access_token");
      if (value.empty()) return token_api_.Fail("get token", "the answer holds no access token: " + Shown(j));
      token_ = {.Value = value, .Expires = clock_.Now() + std::chrono::seconds(IntAt(j, "expires_in", 3600))};
    }
    API api = api_;
    api.SetBearer(token_.Value);
    auto secrets = secrets_;
    secrets.push_back(token_.Value);
    api.SetSecrets(std::move(secrets));
    return api;
  }

  Result<ZoneRef> FindDomain(const base::Context& ctx, const API& api, std::string_view fqdn) const {
    return SearchZone(
        ctx, api, fqdn,
        [&](const std::string& name) { return base_ + "/1.0/domains?search=" + URLEscape(name); }, "domains",
        "domain", "domain_id");
  }

  API token_api_;
  std::vector<std::string> secrets_;
  const base::Clock& clock_;
  std::mutex mu_;
  BearerToken token_;
};

}  // namespace

DNSProviderFactory VegaDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("vegadns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "vegadns", "VEGADNS_URL"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("SECRET_VEGADNS_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("SECRET_VEGADNS_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "vegadns", "VEGADNS",
                                                        {.TTL = 10, .PropagationTimeout = 720, .PollingInterval = 60}));
    settings.Api.SetAnswerCheck(VegaDNSFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    API token_api = settings.Api;
    token_api.SetBasicAuth(key, secret);
    token_api.SetErrorText([](const httpc::Response& res) {
      std::string oauth = OAuthErrorText(res);
      return oauth.empty() ? MessageAndCode(res.Body, "message", "") : oauth;
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<vegadnsProvider>(std::move(base), std::move(settings), std::move(token_api), b.Secrets,
                                          b.Clock));
  });
}

}  // namespace quorvane::acme::providers
