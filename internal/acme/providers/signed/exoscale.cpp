// Exoscale DNS (Public API v2), requests signed with EXO2-HMAC-SHA256 and
// an expiry. Follows openapi-v2.exoscale.com: "API Request Signature"
// (topic-api-request-signature: the message's lines, credential,
// signed-query-args, expires) and the DNS operations "list-dns-domains",
// "list-dns-domain-records", "create-dns-domain-record" and
// "delete-dns-domain-record", which answer with an operation whose state
// is success, pending or failure.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kExoscaleAPI = "https://api-ch-gva-2.exoscale.com/v2";
// How long a signature holds: long enough for one exchange, short enough
// that a leaked one is soon worthless.
constexpr auto kExoscaleExpiry = std::chrono::minutes(10);

void SignExoscale(httpc::Request& req, const std::string& key, const std::string& secret, base::Time now) {
  auto parts = SplitSignedURL(req.URL);
  if (!parts) return;
  auto sig = ExoscaleAuthorization(key, secret, req.Method, parts->Path, req.Body, parts->Query, now + kExoscaleExpiry);
  req.Header.emplace_back("Authorization", sig.Authorization);
}

// An operation answer: failure is an error with its message.
Result<void> OperationOK(const API& api, std::string_view step, const nlohmann::json& op) {
  const std::string state = StringAt(op, "state");
  if (state == "success" || state == "pending") return Ok();
  if (state == "failure") return api.Fail(step, "the operation failed: " + Shown(op));
  return api.Fail(step, "the answer is no operation: " + Shown(op));
}

class exoscaleProvider final : public RESTProvider {
 public:
  exoscaleProvider(std::string base, RESTSettings settings) : RESTProvider(std::move(base), std::move(settings)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"name", RelativeName(Dotless(ch.FQDN), zone.Name)}, {"type", "TXT"},
                           {"content", ch.Value}, {"ttl", ttl_}};
    QV_ASSIGN_OR_RETURN(auto op, api_.JSON(ctx, "create record", JSONRequest("POST", RecordsURL(zone), body)));
    return OperationOK(api_, "create record", op);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Get(RecordsURL(zone))));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, "list records", j, "dns-domain-records", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "id", .Name = "name", .Type = "type", .Value = "content",
                                                   .TTL = "ttl"}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api_, RecordsURL(zone) + "/" + URLEscape(id)));
    }
    return Ok();
  }

 private:
  std::string RecordsURL(const ZoneRef& zone) const { return base_ + "/dns-domain/" + URLEscape(zone.ID) + "/record"; }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find zone", Get(base_ + "/dns-domain")));
    QV_ASSIGN_OR_RETURN(auto zones, ArrayAt(api_, "find zone", j, "dns-domains", "zones"));
    return ZoneFromListing(api_, fqdn, zones, "unicode-name", "id");
  }
};

}  // namespace

DNSProviderFactory ExoscaleFactory(const BuiltinOptions& options) {
  return MakeFactory("exoscale", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("EXOSCALE_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("EXOSCALE_API_SECRET"));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "EXOSCALE_ENDPOINT", "exoscale", kExoscaleAPI));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "exoscale", "EXOSCALE",
                                                        {.TTL = 120, .MinTTL = 1, .HTTPTimeout = 60}));
    const base::Clock& clock = b.Clock;
    settings.Api.SetSigner([key, secret, &clock](httpc::Request& req) { SignExoscale(req, key, secret, clock.Now()); });
    settings.Api.SetErrorText([](const httpc::Response& res) { return StringAt(ParseBounded(res.Body), "message"); });
    settings.Api.SetTimeRefusal([](const httpc::Response& res) {
      return res.Status == 403 && StringAt(ParseBounded(res.Body), "message").find("expired") != std::string::npos;
    });
    // A 200 answer that is an error carries only a message.
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      return j.is_object() && !j.contains("id") && !j.contains("dns-domains") && !j.contains("dns-domain-records")
                 ? StringAt(j, "message")
                 : std::string();
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<exoscaleProvider>(std::move(base), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
