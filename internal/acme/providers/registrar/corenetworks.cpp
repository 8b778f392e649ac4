// Core Networks' DNS API. Follows beta.api.core-networks.de/doc/
// ("Authentifizierung": POST /auth/token with login and password gives a
// token used as Bearer, valid for "expires" seconds; "DNS Zonen": GET
// /dnszones/; "Records": GET and POST /dnszones/{zone}/records/, POST
// .../records/delete with the fields of the records to go; "Commit": POST
// /dnszones/{zone}/records/commit publishes the changes). A refused token
// (401) after a login is taken as an ended session: one new login.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/session.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kCoreNetworksAPI = "https://beta.api.core-networks.de";

class corenetworksProvider final : public RESTProvider {
 public:
  corenetworksProvider(std::string base, RESTSettings settings, std::string login, std::string password)
      : RESTProvider(std::move(base), std::move(settings)),
        session_([this, login = std::move(login), password = std::move(password)](const base::Context& ctx) {
          return Login(ctx, login, password);
        }) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(bool there, Has(ctx, zone, name, ch.Value));
    if (there) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "POST", RecordsURL(zone),
                            nlohmann::json{{"name", name}, {"ttl", ttl_}, {"type", "TXT"}, {"data", Quoted(ch.Value)}}));
    return Commit(ctx, zone);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(bool there, Has(ctx, zone, name, ch.Value));
    if (!there) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "POST", RecordsURL(zone) + "delete",
                            nlohmann::json{{"name", name}, {"type", "TXT"}, {"data", Quoted(ch.Value)}}));
    return Commit(ctx, zone);
  }

 private:
  std::string RecordsURL(const std::string& zone) const { return base_ + "/dnszones/" + URLEscape(zone) + "/records/"; }

  Result<std::string> Login(const base::Context& ctx, const std::string& login, const std::string& password) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "log in", JSONRequest("POST", base_ + "/auth/token",
                                                                     {{"login", login}, {"password", password}})));
    std::string token = StringAt(j, "token");
    if (token.empty()) return api_.Fail("log in", "the answer holds no token");
    return token;
  }

  // A request with the session's token; a 401 ends the session.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string method, std::string url,
                              std::optional<nlohmann::json> body = std::nullopt) {
    return session_.Run<nlohmann::json>(ctx, [&](const std::string& token) {
      return BearerSessionCall(ctx, api_, step, method, url, body, token);
    });
  }

  Result<void> Commit(const base::Context& ctx, const std::string& zone) {
    QV_RETURN_IF_ERROR(Call(ctx, "commit zone", "POST", RecordsURL(zone) + "commit", nlohmann::json::object()));
    return Ok();
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "find zone", "GET", base_ + "/dnszones/"));
    if (!j.is_array()) return api_.Fail("find zone", "the answer lists no zones: " + Shown(j));
    std::vector<std::string> names;
    for (const auto& z : j) names.push_back(Dotless(StringAt(z, "name")));
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<bool> Has(const base::Context& ctx, const std::string& zone, const std::string& name, const std::string& value) {
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "list records", "GET", RecordsURL(zone) + "?type=TXT&name=" + URLEscape(name)));
    if (!j.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(j));
    for (const auto& r : j) {
      if (!r.is_object() || !r.contains("data") || !r["data"].is_string()) {
        return api_.Fail("list records", "a record without data: " + Shown(r));
      }
      if (StringAt(r, "type") == "TXT" && StringAt(r, "name") == name && Unquoted(StringAt(r, "data")) == value) return true;
    }
    return false;
  }

  Session session_;
};

}  // namespace

DNSProviderFactory CoreNetworksFactory(const BuiltinOptions& options) {
  return MakeFactory("corenetworks", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string login, b.V.Require("CORENETWORKS_LOGIN"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("CORENETWORKS_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "corenetworks", "CORENETWORKS",
                                                        {.TTL = 3600, .Sequence = 60}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(std::make_unique<corenetworksProvider>(
        b.BaseURL("corenetworks", kCoreNetworksAPI), std::move(settings), login, password));
  });
}

}  // namespace quorvane::acme::providers
