// Yandex Cloud DNS with an IAM token exchanged for a JWT the integration
// signs (PS256) with its service account's authorised key. Follows
// yandex.cloud/en/docs/iam/operations/iam-token/create-for-sa ("Get an IAM
// token using a JWT": kid, iss, aud, PS256; POST iam/v1/tokens) and
// yandex.cloud/en/docs/dns/api-ref/ ("DnsZone.List" with folderId and
// pageToken, "DnsZone.UpsertRecordSets" with merges and deletions, the
// Operation it answers).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kYandexDNS = "https://dns.api.cloud.yandex.net/dns/v1";
// The audience of the JWT, whatever address the token is asked at.
constexpr std::string_view kYandexIAM = "https://iam.api.cloud.yandex.net/iam/v1/tokens";
constexpr std::string_view kKeyVar = "YANDEX_CLOUD_IAM_TOKEN";

struct YandexKey {
  std::string ID, Account, PEM;
};

// The authorised key the variable holds: base64 of its JSON file. Errors
// name the variable, never the content.
Result<YandexKey> ReadYandexKey(const std::string& value) {
  const std::string var(kKeyVar);
  auto raw = base::DecodeBase64(value);
  if (!raw) return Error(var + ": not base64 (the key file's JSON, base64-encoded)");
  auto j = ParseBounded(*raw);
  if (!j.is_object()) return Error(var + ": the decoded key is no JSON object");
  YandexKey k{StringAt(j, "id"), StringAt(j, "service_account_id"), StringAt(j, "private_key")};
  if (k.PEM.empty()) return Error(var + ": the key holds no private key");
  if (k.ID.empty() || k.Account.empty()) return Error(var + ": the key names no key id or service account");
  if (!SignPS256(k.PEM, "check")) return Error(var + ": the key's private_key is no RSA private key");
  return k;
}

// The error of an Operation, when it has one.
std::string OperationError(const nlohmann::json& op) {
  if (!op.is_object() || !op.contains("error") || !op["error"].is_object()) return "";
  std::string msg = StringAt(op["error"], "message");
  return msg.empty() ? Shown(op["error"]) : msg;
}

class yandexcloudProvider final : public BearerRESTProvider {
 public:
  yandexcloudProvider(std::string base, std::string iam, std::string folder, YandexKey key, RESTSettings settings,
                      const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), iam_(std::move(iam)),
        folder_(std::move(folder)), key_(std::move(key)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    const long long now = base::ToUnix(clock_.Now());
    nlohmann::json header = {{"typ", "JWT"}, {"alg", "PS256"}, {"kid", key_.ID}};
    nlohmann::json claims = {{"iss", key_.Account}, {"aud", kYandexIAM}, {"iat", now}, {"exp", now + 3600}};
    QV_ASSIGN_OR_RETURN(std::string jwt, PS256JWT(header.dump(), claims.dump(), key_.PEM));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "get token", JSONRequest("POST", iam_, {{"jwt", jwt}})));
    IdentityToken t{.Value = StringAt(j, "iamToken"), .Expires = {}, .Once = true, .Catalog = {}};
    if (auto exp = base::ParseRFC3339(StringAt(j, "expiresAt"))) {
      t.Expires = *exp;
      t.Once = false;
    }
    return t;
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    {
      const std::string first = base_ + "/zones?folderId=" + URLEscape(folder_);
      QV_ASSIGN_OR_RETURN(auto zones, ListPages(ctx, api, "find zone", first,
                                                [&](const base::Context& c, const std::string& url) -> Result<Page> {
                                                  QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, "find zone", Get(url)));
                                                  Page p{.Items = {}, .Next = std::nullopt};
                                                  if (j.contains("dnsZones")) {
                                                    QV_ASSIGN_OR_RETURN(p.Items, ArrayAt(api, "find zone", j, "dnsZones", "zones"));
                                                  }
                                                  if (std::string t = StringAt(j, "nextPageToken"); !t.empty()) {
                                                    p.Next = first + "&pageToken=" + URLEscape(t);
                                                  }
                                                  return p;
                                                }));
      // Only public zones answer the CA.
      std::vector<nlohmann::json> public_zones;
      for (const auto& z : zones) {
        if (z.contains("publicVisibility")) public_zones.push_back(z);
      }
      QV_ASSIGN_OR_RETURN(ZoneRef zone, ZoneFromListing(api, ch.FQDN, public_zones, "zone", "id"));
      nlohmann::json set = {{"name", Dotless(ch.FQDN) + "."}, {"type", "TXT"}, {"ttl", std::to_string(ttl_)},
                            {"data", {ch.Value}}};
      const std::string step = add ? "add record" : "delete record";
      QV_ASSIGN_OR_RETURN(auto op, api.JSON(ctx, step,
                                            JSONRequest("POST", base_ + "/zones/" + URLEscape(zone.ID) + ":upsertRecordSets",
                                                        {{add ? "merges" : "deletions", {set}}})));
      if (std::string why = OperationError(op); !why.empty()) return api.Fail(step, "the operation failed: " + BodySnippet(why));
      return Ok();
    }
  }

 private:

  std::string iam_, folder_;
  YandexKey key_;
};

}  // namespace

DNSProviderFactory YandexCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("yandexcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string encoded, b.V.Require(kKeyVar));
    QV_ASSIGN_OR_RETURN(YandexKey key, ReadYandexKey(encoded));
    QV_ASSIGN_OR_RETURN(std::string folder, b.V.Require("YANDEX_CLOUD_FOLDER_ID"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "yandexcloud", "YANDEX_CLOUD", {.TTL = 60}));
    settings.Api.SetErrorText(OAuthErrorText);
    // The private key never appears in an error either.
    std::vector<std::string> secrets = b.Secrets;
    secrets.push_back(key.PEM);
    settings.Api.SetSecrets(secrets);
    std::string base = WithoutTrailingSlash(b.BaseURL("yandexcloud", kYandexDNS));
    std::string iam = WithoutTrailingSlash(b.BaseURL("yandexcloud-iam", kYandexIAM));
    return std::unique_ptr<DNSProvider>(std::make_unique<yandexcloudProvider>(base, iam, folder, std::move(key),
                                                                               std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
