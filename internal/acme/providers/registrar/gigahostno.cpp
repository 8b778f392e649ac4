// Gigahost's API v0. The login follows gigahost.no/api-dokumentasjon
// ("/authenticate": POST username, password and, with two-factor login,
// code; the answer's data.token is sent as Bearer; answers carry meta with
// status and message). Its DNS pages could not be read while this was
// written: the zone and record calls follow the description this
// integration was built from (REST, records per zone) in the same style:
// GET /dns/zones, GET and POST /dns/zones/{zone_id}/records, DELETE
// /dns/zones/{zone_id}/records/{record_id}. A refused token after a login
// is taken as an ended session: one new login, with a fresh code.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/session.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kGigahostAPI = "https://api.gigahost.no/api/v0";
constexpr RecordFields kGigahostRecord{.ID = "record_id", .Name = "record_name", .Type = "record_type",
                                       .Value = "record_value", .TTL = "record_ttl", .Nest = ""};

std::string GigahostMessage(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("meta") || !j["meta"].is_object()) return "";
  std::string message = StringAt(j["meta"], "message");
  return message.empty() ? StringAt(j["meta"], "status_message") : message;
}

class gigahostnoProvider final : public RESTProvider {
 public:
  gigahostnoProvider(std::string base, RESTSettings settings, const base::Clock& clock, std::string user,
                     std::string password, std::string totp_secret)
      : RESTProvider(std::move(base), std::move(settings)),
        session_([this, &clock, user = std::move(user), password = std::move(password),
                  secret = std::move(totp_secret)](const base::Context& ctx) {
          nlohmann::json body = {{"username", user}, {"password", password}};
          // A string keeps a code's leading zeros.
          if (!secret.empty()) body["code"] = TOTP(secret, clock.Now());
          return Login(ctx, body);
        }) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, zone, rel, ch.Value));
    if (!ids.empty()) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "POST", RecordsURL(zone),
                            nlohmann::json{{"record_name", rel.empty() ? "@" : rel}, {"record_type", "TXT"},
                                           {"record_value", ch.Value}, {"record_ttl", ttl_}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, zone, rel, ch.Value));
    for (const auto& id : ids) {
      QV_RETURN_IF_ERROR(Call(ctx, "delete record", "DELETE", RecordsURL(zone) + "/" + URLEscape(id)));
    }
    return Ok();
  }

 private:
  std::string RecordsURL(const ZoneRef& zone) const { return base_ + "/dns/zones/" + URLEscape(zone.ID) + "/records"; }

  Result<std::string> Login(const base::Context& ctx, const nlohmann::json& body) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "log in", JSONRequest("POST", base_ + "/authenticate", body)));
    std::string token = j.contains("data") ? StringAt(j["data"], "token") : "";
    if (token.empty()) return api_.Fail("log in", "the answer holds no token");
    return token;
  }

  // The data of a request with the session's token; a 401 ends the session.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string method, std::string url,
                              std::optional<nlohmann::json> body = std::nullopt) {
    QV_ASSIGN_OR_RETURN(auto j, session_.Run<nlohmann::json>(ctx, [&](const std::string& token) {
      return BearerSessionCall(ctx, api_, step, method, url, body, token);
    }));
    if (j.is_null()) return j;
    if (!j.is_object()) return api_.Fail(step, "the answer is no object: " + Shown(j));
    return j.contains("data") ? j["data"] : nlohmann::json();
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto data, Call(ctx, "find zone", "GET", base_ + "/dns/zones"));
    if (!data.is_array()) return api_.Fail("find zone", "the answer lists no zones: " + Shown(data));
    return ZoneFromListing(api_, fqdn, std::vector<nlohmann::json>(data.begin(), data.end()), "zone_name", "zone_id");
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const ZoneRef& zone, const std::string& rel,
                                        const std::string& value) {
    QV_ASSIGN_OR_RETURN(auto data, Call(ctx, "list records", "GET", RecordsURL(zone)));
    if (!data.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(data));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", std::vector<nlohmann::json>(data.begin(), data.end()),
                                                  kGigahostRecord));
    const std::string listed = rel.empty() ? "@" : rel;
    return TXTRecordIDs(records, value, [&](const std::string& n) { return n == listed; });
  }

  Session session_;
};

}  // namespace

DNSProviderFactory GigahostNoFactory(const BuiltinOptions& options) {
  return MakeFactory("gigahostno", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("GIGAHOSTNO_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("GIGAHOSTNO_PASSWORD"));
    std::string secret = b.V.Or("GIGAHOSTNO_SECRET", "");
    if (!secret.empty() && !DecodeBase32(secret)) return Error("GIGAHOSTNO_SECRET: not a base32 TOTP secret");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "gigahostno", "GIGAHOSTNO",
                                                        {.TTL = 120, .HTTPTimeout = 30, .PropagationTimeout = 60,
                                                         .PollingInterval = 2}));
    settings.Api.SetErrorText(GigahostMessage);
    return std::unique_ptr<DNSProvider>(std::make_unique<gigahostnoProvider>(
        b.BaseURL("gigahostno", kGigahostAPI), std::move(settings), b.Clock, user, password, secret));
  });
}

}  // namespace quorvane::acme::providers
