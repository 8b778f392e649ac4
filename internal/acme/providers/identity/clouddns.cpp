// vshosting CloudDNS REST API with a bearer token from the customer
// administration's login. Follows the vendor's API documentation
// (github.com/vshosting/clouddns, README.md: POST /api/public/auth/login
// with email and password answering auth.accessToken, valid 30 minutes;
// POST /clouddns/domain/search filtered by clientId and domainName;
// GET /clouddns/domain/{id} with lastDomainRecordList; POST
// /clouddns/record-txt, DELETE /clouddns/record/{id}; PUT
// /clouddns/domain/{id}/publish; errors as {"error":{"code","message"}})
// and its examples (examples/getDomains.php, editRecord.php).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCloudDNS = "https://admin.vshosting.cloud";
// The documented lifetime of an access token; the login answer names none.
constexpr std::chrono::minutes kCloudDNSTokenLife{30};

// The message of {"error":{"code","message"}}, which the API also sends
// with status 200.
std::string CloudDNSFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("error")) return "";
  const auto& e = j["error"];
  if (!e.is_object()) return Shown(e);
  std::string msg = StringAt(e, "message");
  if (msg.empty()) return Shown(e);
  if (auto code = IntAt(e, "code", -1); code >= 0) msg += " (" + std::to_string(code) + ")";
  return msg;
}

class clouddnsProvider final : public BearerRESTProvider {
 public:
  clouddnsProvider(std::string base, RESTSettings settings, std::string client_id, std::string email,
                   std::string password, const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), client_id_(std::move(client_id)),
        email_(std::move(email)), password_(std::move(password)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    // The password travels in the body only.
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "get token",
                                          JSONRequest("POST", base_ + "/api/public/auth/login",
                                                      {{"email", email_}, {"password", password_}})));
    std::string token = j.is_object() && j.contains("auth") ? StringAt(j["auth"], "accessToken") : "";
    return IdentityToken{.Value = token, .Expires = clock_.Now() + kCloudDNSTokenLife, .Once = false, .Catalog = {}};
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    std::string domain_id;
    auto known = [&](const base::Context& c, const std::string& candidate) -> Result<bool> {
      nlohmann::json search = {
          {"search",
           {{{"name", "clientId"}, {"operator", "eq"}, {"type", "string"}, {"value", client_id_}},
            {{"name", "domainName"}, {"operator", "eq"}, {"type", "string"}, {"value", candidate + "."}}}}};
      QV_ASSIGN_OR_RETURN(auto j,
                          api.JSON(c, "find zone", JSONRequest("POST", base_ + "/clouddns/domain/search", search)));
      QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, "find zone", j, "items", "domains"));
      for (const auto& d : items) {
        if (d.is_object() && Dotless(StringAt(d, "domainName")) == candidate) {
          domain_id = IDOf(d);
          if (domain_id.empty()) return api.Fail("find zone", "the domain has no id: " + Shown(d));
          return true;
        }
      }
      return false;
    };
    QV_RETURN_IF_ERROR(FindZoneByName(ctx, api, ch.FQDN, known));
    const std::string domain = base_ + "/clouddns/domain/" + URLEscape(domain_id);
    QV_ASSIGN_OR_RETURN(auto detail, api.JSON(ctx, "list records", Get(domain)));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, "list records", detail, "lastDomainRecordList", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api, "list records", items, {.Value = "value", .TTL = ""}));
    const std::string fqdn = Dotless(ch.FQDN);
    auto ids = TXTRecordIDs(records, ch.Value, [&](const std::string& name) { return Dotless(name) == fqdn; });

    if (add) {
      if (!ids.empty()) return Ok();
      QV_RETURN_IF_ERROR(CreateRecord(ctx, api, JSONRequest("POST", base_ + "/clouddns/record-txt",
                                                             {{"type", "TXT"}, {"name", fqdn + "."},
                                                              {"value", ch.Value}, {"domainId", domain_id}})));
    } else {
      if (ids.empty()) return Ok();
      for (const auto& id : ids) {
        QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api, base_ + "/clouddns/record/" + URLEscape(id)));
      }
    }
    // Changes wait in the domain's latest version until it is published.
    QV_RETURN_IF_ERROR(api.JSON(ctx, "publish", JSONRequest("PUT", domain + "/publish", nlohmann::json::object())));
    return Ok();
  }

 private:
  std::string client_id_, email_, password_;
};

}  // namespace

DNSProviderFactory CloudDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("clouddns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string client_id, b.V.Require("CLOUDDNS_CLIENT_ID"));
    QV_ASSIGN_OR_RETURN(std::string email, b.V.Require("CLOUDDNS_EMAIL"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("CLOUDDNS_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "clouddns", "CLOUDDNS",
                                                        {.TTL = 300, .PropagationTimeout = 120, .PollingInterval = 5}));
    settings.Api.SetErrorText(OAuthErrorText);
    settings.Api.SetAnswerCheck(CloudDNSFailure);
    return std::unique_ptr<DNSProvider>(std::make_unique<clouddnsProvider>(
        b.BaseURL("clouddns", kCloudDNS), std::move(settings), std::move(client_id), std::move(email),
        std::move(password), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
