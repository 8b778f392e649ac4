// all-inkl's KAS API over SOAP. Follows kasapi.kasserver.com/dokumentation/
// phpdoc/ ("Vorwort / Allgemeines": errors are SOAP faults; "Authentifizierung":
// kas_auth_type plain or session; "KasAuth": a session token from the
// login, with session_lifetime; "Flood Protection": KasFloodDelay, the
// seconds to wait before the next request) and the API functions
// get_domains, get_dns_settings, add_dns_settings and delete_dns_settings.
// The pages name no fault for an ended session; a fault whose text starts
// with "session" is taken as one.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/session.h"
#include "acme/providers/soap.h"
#include "base/wake.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kKASAPI = "https://kasapi.kasserver.com/soap";
constexpr std::string_view kKASAuthNS = "urn:xmethodsKasApiAuthentication";
constexpr std::string_view kKASNS = "urn:xmethodsKasApi";

class allinklProvider final : public RESTProvider {
 public:
  allinklProvider(std::string base, RESTSettings settings, std::string login, std::string password,
                  const base::Clock& clock)
      : RESTProvider(std::move(base), std::move(settings)), login_(std::move(login)), clock_(clock),
        session_([this, password = std::move(password)](const base::Context& ctx) { return Auth(ctx, password); }) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, rel, ch.Value));
    if (!ours.empty()) return Ok();
    QV_ASSIGN_OR_RETURN(auto added, Action(ctx, "add record", "add_dns_settings",
                                           {{"zone_host", zone + "."}, {"record_type", "TXT"}, {"record_name", rel},
                                            {"record_data", ch.Value}, {"record_aux", "0"}}));
    if (IDOf(added, "ReturnInfo").empty()) return api_.Fail("add record", "the answer names no record: " + Shown(added));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, RelativeName(Dotless(ch.FQDN), zone), ch.Value));
    for (const auto& id : ours) {
      QV_RETURN_IF_ERROR(Action(ctx, "delete record", "delete_dns_settings", {{"record_id", id}}));
    }
    return Ok();
  }

 private:
  // One SOAP call; a fault fails with its text, one about the session
  // tagged as expired.
  Result<nlohmann::json> Send(const base::Context& ctx, std::string_view step, const std::string& url,
                              std::string_view ns, std::string_view method, const nlohmann::json& params) {
    QV_RETURN_IF_ERROR(KeepFloodDelay(ctx));
    httpc::Request req;
    req.Method = "POST";
    req.URL = url;
    req.Header.emplace_back("Content-Type", "text/xml; charset=utf-8");
    req.Header.emplace_back("SOAPAction", "\"" + std::string(ns) + "#" + std::string(method) + "\"");
    req.Body = soap::Call(ns, method, {{"Params", params.dump()}});
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, step, std::move(req)));
    auto answer = soap::ParseAnswer(res.Body);
    if (answer && answer->Fault) {
      Error e = api_.Fail(step, "fault: " + BodySnippet(answer->Fault->Text));
      if (answer->Fault->Text.starts_with("session")) e.Tag(ErrSessionExpired);
      return e;
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    if (!answer) return api_.Fail(step, answer.error().Message());
    return std::move(answer->Result);
  }

  // The API asks for a pause of KasFloodDelay seconds after each request.
  Result<void> KeepFloodDelay(const base::Context& ctx) {
    base::Time next;
    {
      std::lock_guard lock(mu_);
      next = next_;
    }
    auto left = next - clock_.Now();
    if (left > base::Duration::zero() && !base::Sleep(ctx, clock_, std::chrono::duration_cast<base::Duration>(left))) {
      return *ctx.Err();
    }
    return Ok();
  }

  Result<std::string> Auth(const base::Context& ctx, const std::string& password) {
    QV_ASSIGN_OR_RETURN(auto token, Send(ctx, "log in", base_ + "/KasAuth.php", kKASAuthNS, "KasAuth",
                                         {{"kas_login", login_}, {"kas_auth_type", "plain"}, {"kas_auth_data", password},
                                          {"session_lifetime", 600}, {"session_update_lifetime", "Y"}}));
    if (!token.is_string() || token.get<std::string>().empty()) return api_.Fail("log in", "the answer holds no session token");
    return token.get<std::string>();
  }

  // An API action in the session: its Response member.
  Result<nlohmann::json> Action(const base::Context& ctx, std::string_view step, std::string_view action,
                                const nlohmann::json& params) {
    QV_ASSIGN_OR_RETURN(auto answer, session_.Run<nlohmann::json>(ctx, [&](const std::string& token) {
      auto sent = Send(ctx, step, base_ + "/KasApi.php", kKASNS, "KasApi",
                       {{"kas_login", login_}, {"kas_auth_type", "session"}, {"kas_auth_data", token},
                        {"kas_action", action}, {"KasRequestParams", params}});
      // Refused requests count too: the pause the API named last holds
      // after every request.
      std::lock_guard lock(mu_);
      if (sent && sent->is_object() && sent->contains("Response") && (*sent)["Response"].is_object()) {
        const auto& delay = (*sent)["Response"].value("KasFloodDelay", nlohmann::json());
        if (delay.is_number()) delay_ = std::clamp(delay.get<double>(), 0.0, 60.0);
      }
      next_ = clock_.Now() + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(delay_));
      return sent;
    }));
    if (!answer.is_object() || !answer.contains("Response") || !answer["Response"].is_object()) {
      return api_.Fail(step, "the answer holds no Response: " + Shown(answer));
    }
    return answer["Response"];
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto r, Action(ctx, "find zone", "get_domains", nlohmann::json::object()));
    QV_ASSIGN_OR_RETURN(auto domains, ArrayAt(api_, "find zone", r, "ReturnInfo", "domains"));
    std::vector<std::string> names;
    for (const auto& d : domains) names.push_back(Dotless(StringAt(d, "domain_name")));
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const std::string& rel,
                                        const std::string& value) {
    QV_ASSIGN_OR_RETURN(auto r, Action(ctx, "list records", "get_dns_settings", {{"zone_host", zone + "."}}));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, "list records", r, "ReturnInfo", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "record_id", .Name = "record_name", .Type = "record_type",
                                                   .Value = "record_data", .TTL = ""}));
    return TXTRecordIDs(records, value, [&](const std::string& n) { return Dotless(n) == rel; });
  }

  std::string login_;
  const base::Clock& clock_;
  Session session_;
  std::mutex mu_;
  base::Time next_{};
  double delay_ = 0;
};

}  // namespace

DNSProviderFactory AllInklFactory(const BuiltinOptions& options) {
  return MakeFactory("allinkl", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string login, b.V.Require("ALL_INKL_LOGIN"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("ALL_INKL_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "allinkl", "ALL_INKL", {.TTL = 0, .PropagationTimeout = 60}));
    return std::unique_ptr<DNSProvider>(std::make_unique<allinklProvider>(
        b.BaseURL("allinkl", kKASAPI), std::move(settings), login, password, b.Clock));
  });
}

}  // namespace quorvane::acme::providers
