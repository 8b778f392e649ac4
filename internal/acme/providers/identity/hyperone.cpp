// HyperOne DNS API v2 with a bearer JWT the integration signs itself
// (RS256) with its service account's passport. Follows the vendor's
// client documentation of the API (github.com/hyperonecom/h1-client-go,
// docs/DnsProjectZoneApi.md: the zone list, the record set list and
// create, the record create and delete under
// /dns/{locationId}/project/{projectId}/zone; docs/Zone.md, DnsRecordset.md
// and DnsRecord.md for the objects) and its credentials helpers
// (github.com/hyperonecom/h1-credentials-helper-go and -js: the passport's
// subject_id, certificate_id, issuer and private_key; a JWT with kid, iss,
// sub, aud (the API address), iat and an expiry five minutes on).

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kHyperOneAPI = "https://api.hyperone.com/v2";
constexpr std::string_view kPassportVar = "HYPERONE_PASSPORT_LOCATION";
// The JWTs live as long as the vendor's helpers make them.
constexpr std::chrono::minutes kHyperOneJWTLife{5};

struct HyperOnePassport {
  std::string Subject, KeyID, Issuer, PEM, Project;
};

// The passport file's fields; errors name the variable and the path,
// never the content.
Result<HyperOnePassport> ReadHyperOnePassport(const std::string& path) {
  const std::string var(kPassportVar);
  QV_ASSIGN_OR_RETURN(std::string text, ReadVariableFile(var, path));
  auto j = ParseBounded(text);
  if (!j.is_object()) return Error(var + ": the passport file " + path + " is no JSON object");
  HyperOnePassport p{StringAt(j, "subject_id"), StringAt(j, "certificate_id"), StringAt(j, "issuer"),
                     StringAt(j, "private_key"), ""};
  if (p.PEM.empty()) return Error(var + ": the passport file " + path + " holds no private key");
  if (!SignRS256(p.PEM, "check")) return Error(var + ": the passport's private_key is no RSA private key");
  if (p.Subject.empty() || p.KeyID.empty() || p.Issuer.empty()) {
    return Error(var + ": the passport names no subject_id, certificate_id or issuer");
  }
  // "/iam/project/<project>/sa/<account>": the project the zones belong to.
  constexpr std::string_view kPrefix = "/iam/project/";
  if (p.Subject.starts_with(kPrefix)) {
    const auto end = p.Subject.find('/', kPrefix.size());
    p.Project = p.Subject.substr(kPrefix.size(), end == std::string::npos ? end : end - kPrefix.size());
  }
  if (p.Project.empty()) return Error(var + ": the passport's subject_id names no project");
  return p;
}

class hyperoneProvider final : public BearerRESTProvider {
 public:
  hyperoneProvider(std::string base, std::string location, HyperOnePassport passport, RESTSettings settings,
                   const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), location_(std::move(location)),
        passport_(std::move(passport)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context&) override {
    const base::Time now = clock_.Now();
    const long long iat = base::ToUnix(now);
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", passport_.KeyID}};
    nlohmann::json claims = {{"iss", passport_.Issuer}, {"sub", passport_.Subject}, {"aud", base_},
                             {"iat", iat}, {"exp", iat + std::chrono::seconds(kHyperOneJWTLife).count()}};
    auto jwt = RS256JWT(header.dump(), claims.dump(), passport_.PEM);
    if (!jwt) return api_.Fail("sign token", "the passport's key cannot sign");
    return IdentityToken{.Value = *jwt, .Expires = now + kHyperOneJWTLife, .Once = false, .Catalog = {}};
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    const std::string project = base_ + "/dns/" + URLEscape(location_) + "/project/" + URLEscape(passport_.Project);
    QV_ASSIGN_OR_RETURN(auto zones, api.JSON(ctx, "find zone", Get(project + "/zone")));
    if (!zones.is_array()) return api.Fail("find zone", "the answer is no list of zones: " + Shown(zones));
    QV_ASSIGN_OR_RETURN(ZoneRef zone, ZoneFromListing(api, ch.FQDN, zones.get<std::vector<nlohmann::json>>(),
                                                      "dnsName", "id"));
    const std::string sets = project + "/zone/" + URLEscape(zone.ID) + "/recordset";
    const std::string fqdn = Dotless(ch.FQDN);

    QV_ASSIGN_OR_RETURN(auto listed, api.JSON(ctx, "list records", Get(sets)));
    if (!listed.is_array()) return api.Fail("list records", "the answer is no list of record sets: " + Shown(listed));
    std::string set_id;
    std::vector<ListedRecord> values;
    for (const auto& s : listed) {
      if (!s.is_object()) return api.Fail("list records", "a record set is no object: " + Shown(s));
      if (StringAt(s, "type") != "TXT" || Dotless(StringAt(s, "name")) != fqdn) continue;
      if (!set_id.empty()) return api.Fail("list records", "the name is listed twice: " + Shown(s));
      set_id = IDOf(s);
      if (set_id.empty()) return api.Fail("list records", "the record set has no id: " + Shown(s));
      if (s.contains("record")) {
        if (!s["record"].is_array()) {
          return api.Fail("list records", "the record set's records are no list: " + Shown(s));
        }
        QV_ASSIGN_OR_RETURN(values, ReadRecords(api, "list records", s["record"].get<std::vector<nlohmann::json>>(),
                                                {.Name = "", .Type = "", .TTL = ""}));
      }
    }
    auto ours = std::find_if(values.begin(), values.end(), [&](const ListedRecord& r) { return r.Value == ch.Value; });

    if (add) {
      if (ours != values.end()) return Ok();
      if (set_id.empty()) {
        nlohmann::json body = {{"name", fqdn + "."}, {"type", "TXT"}, {"ttl", ttl_},
                               {"record", {{{"content", ch.Value}}}}};
        QV_RETURN_IF_ERROR(CreateRecord(ctx, api, JSONRequest("POST", sets, body)));
        return Ok();
      }
      QV_RETURN_IF_ERROR(CreateRecord(ctx, api, JSONRequest("POST", sets + "/" + URLEscape(set_id) + "/record",
                                                             {{"content", ch.Value}})));
      return Ok();
    }
    if (ours == values.end()) return Ok();
    // The set goes with its last value; otherwise only our record.
    if (values.size() == 1) return DeleteRecordByID(ctx, api, sets + "/" + URLEscape(set_id));
    return DeleteRecordByID(ctx, api, sets + "/" + URLEscape(set_id) + "/record/" + URLEscape(ours->ID));
  }

 private:
  std::string location_;
  HyperOnePassport passport_;
};

}  // namespace

DNSProviderFactory HyperOneFactory(const BuiltinOptions& options) {
  return MakeFactory("hyperone", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    std::string path = b.V.Or(kPassportVar, "");
    if (path.empty()) {
      if (const char* home = std::getenv("HOME"); home != nullptr) path = std::string(home) + "/.h1/passport.json";
    }
    QV_ASSIGN_OR_RETURN(HyperOnePassport passport, ReadHyperOnePassport(path));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "HYPERONE_API_URL", "hyperone", kHyperOneAPI));
    std::string location = b.V.Or("HYPERONE_LOCATION_ID", "pl-waw-1");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "hyperone", "HYPERONE", {.TTL = 120}));
    // The private key never appears in an error either.
    std::vector<std::string> secrets = b.Secrets;
    secrets.push_back(passport.PEM);
    settings.Api.SetSecrets(secrets);
    return std::unique_ptr<DNSProvider>(std::make_unique<hyperoneProvider>(
        std::move(base), std::move(location), std::move(passport), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
