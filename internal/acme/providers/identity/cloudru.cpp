// Cloud.ru Cloud DNS with a bearer token for a service account's access
// key. Follows cloud.ru/docs: clouddns "Аутентификация в API" (POST
// iam.api.cloud.ru/api/v1/auth/token with keyId and secret as JSON; the
// answer's access_token and expires_in), "Методы API для управления
// зонами DNS" (GET /v1/zones?parentId=<service instance>, "items") and
// "... ресурсными записями" (GET /v1/zones/{zoneId}/records; create by
// POST; PATCH and DELETE /v1/zones/{zoneId}/records/{name}/{type}, a
// record holding all values of its name and type, ttl as text, the
// changed fields named by updateMask), endpoint
// console.cloud.ru/api/clouddns.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCloudRuDNS = "https://console.cloud.ru/api/clouddns";
constexpr std::string_view kCloudRuIAM = "https://iam.api.cloud.ru/api/v1/auth/token";

class cloudruProvider final : public BearerRESTProvider {
 public:
  cloudruProvider(std::string base, std::string iam, RESTSettings settings, API auth, std::string parent,
                  std::string key_id, std::string secret, const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), iam_(std::move(iam)), auth_(std::move(auth)),
        parent_(std::move(parent)), key_id_(std::move(key_id)), secret_(std::move(secret)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(auto j, auth_.JSON(ctx, "get token", JSONRequest("POST", iam_, {{"keyId", key_id_}, {"secret", secret_}})));
    IdentityToken t;
    t.Value = StringAt(j, "access_token");
    if (t.Value.empty()) return auth_.Fail("get token", "the answer holds no access token");
    long long expires = IntAt(j, "expires_in", 0);
    t.Once = expires <= 0;
    t.Expires = clock_.Now() + std::chrono::seconds(expires);
    return t;
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    QV_ASSIGN_OR_RETURN(auto zones, api.JSON(ctx, "find zone", Get(base_ + "/v1/zones?parentId=" + URLEscape(parent_))));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, "find zone", zones, "items", "zones"));
    QV_ASSIGN_OR_RETURN(ZoneRef zone, ZoneFromListing(api, ch.FQDN, items));
    const std::string name = Dotless(ch.FQDN) + ".";
    const std::string records = base_ + "/v1/zones/" + URLEscape(zone.ID) + "/records";
    const std::string one = records + "/" + URLEscape(name) + "/TXT";
    RecordSetIO io{
        .Read = [&](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, "read record set", Get(records)));
          QV_ASSIGN_OR_RETURN(auto list, ArrayAt(api, "read record set", j, "items", "records"));
          RecordSet set;
          set.TTL = ttl_;
          for (const auto& r : list) {
            if (!r.is_object()) return api.Fail("read record set", "a record is no object: " + Shown(r));
            if (StringAt(r, "type") != "TXT" || Dotless(StringAt(r, "name")) != Dotless(name)) continue;
            if (set.Exists) return api.Fail("read record set", "the name is listed twice: " + Shown(r));
            if (!r.contains("values") || !r["values"].is_array()) {
              return api.Fail("read record set", "the record has no values: " + Shown(r));
            }
            set.Exists = true;
            for (const auto& v : r["values"]) {
              if (!v.is_string()) return api.Fail("read record set", "a value is no text: " + Shown(v));
              set.Values.push_back(Unquoted(v.get<std::string>()));
            }
          }
          return set;
        },
        .Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          if (next.Values.empty()) {
            QV_RETURN_IF_ERROR(DeleteRecordByID(c, api, one));
            return WriteOutcome::Written;
          }
          nlohmann::json record = {{"zoneId", zone.ID}, {"name", name},     {"type", "TXT"},
                                   {"ttl", std::to_string(ttl_)}, {"values", next.Values}, {"enables", true}};
          if (!next.Exists) {
            QV_RETURN_IF_ERROR(api.JSON(c, "create record", JSONRequest("POST", records, record)));
          } else {
            QV_RETURN_IF_ERROR(api.JSON(c, "update record",
                                        JSONRequest("PATCH", one, {{"record", record}, {"updateMask", "values"}})));
          }
          return WriteOutcome::Written;
        }};
    return RewriteRecordSet(ctx, api, io, ch.Value, add ? SetChange::Add : SetChange::Remove);
  }

 private:
  std::string iam_;
  API auth_;
  std::string parent_, key_id_, secret_;
};

}  // namespace

DNSProviderFactory CloudRuFactory(const BuiltinOptions& options) {
  return MakeFactory("cloudru", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string parent, b.V.Require("CLOUDRU_SERVICE_INSTANCE_ID"));
    QV_ASSIGN_OR_RETURN(std::string key_id, b.V.Require("CLOUDRU_KEY_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("CLOUDRU_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "cloudru", "CLOUDRU",
                                                        {.TTL = 120, .PropagationTimeout = 300, .PollingInterval = 5,
                                                         .Sequence = 120}));
    settings.Api.SetErrorText(OAuthErrorText);
    API auth = settings.Api;
    // The key's secret travels in the token request's body only.
    return std::unique_ptr<DNSProvider>(std::make_unique<cloudruProvider>(
        b.BaseURL("cloudru", kCloudRuDNS), b.BaseURL("cloudru-iam", kCloudRuIAM), std::move(settings), std::move(auth),
        std::move(parent), std::move(key_id), std::move(secret), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
