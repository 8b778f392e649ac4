// ISPConfig 3 through its remote JSON API: a session from login, the zone
// and its client, TXT records added, read and deleted, and logout. Follows
// the ISPConfig 3 remote API reference (remote/json.php?<method> with a
// JSON body; answers {"code": "ok" | "remote_fault", "message",
// "response"}; login, logout, dns_zone_get with a filter,
// client_get_id, dns_txt_add, dns_txt_get, dns_txt_delete).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

// Session ids are short tokens; anything else is no answer of the panel.
constexpr std::size_t kISPConfigMaxSession = 256;

std::string ISPConfigFailure(const nlohmann::json& j) {
  if (!j.is_object()) return "the answer is no object";
  if (StringAt(j, "code") == "ok") return "";
  std::string msg = StringAt(j, "message");
  return msg.empty() ? "the answer has no code ok: " + Shown(j) : msg;
}

class ispconfigProvider final : public RESTProvider {
 public:
  ispconfigProvider(std::string base, RESTSettings settings, std::string user, std::string password)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return WithSession(ctx, [&](const std::string& session) -> Result<void> {
      QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, session, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto client, Call(ctx, "find client", "client_get_id",
                                            {{"session_id", session}, {"sys_userid", zone.SysUser}}));
      nlohmann::json params = {{"server_id", zone.Server}, {"zone", zone.ID},
                               {"name", Dotless(ch.FQDN) + "."}, {"type", "txt"}, {"data", ch.Value},
                               {"aux", "0"}, {"ttl", std::to_string(ttl_)}, {"active", "y"}};
      QV_RETURN_IF_ERROR(Call(ctx, "create record", "dns_txt_add",
                              {{"session_id", session}, {"client_id", client}, {"params", params},
                               {"update_serial", true}}));
      return Ok();
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return WithSession(ctx, [&](const std::string& session) -> Result<void> {
      QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, session, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto found, Call(ctx, "list records", "dns_txt_get",
                                           {{"session_id", session},
                                            {"primary_id", {{"zone", zone.ID}, {"name", Dotless(ch.FQDN) + "."}}}}));
      if (found.is_boolean() && !found.get<bool>()) return Ok();
      if (!found.is_array()) return api_.Fail("list records", "the answer lists no records: " + Shown(found));
      for (const auto& r : found) {
        if (!r.is_object() || StringAt(r, "data") != ch.Value || Dotless(StringAt(r, "name")) != Dotless(ch.FQDN)) continue;
        std::string id = IDOf(r);
        if (id.empty()) return api_.Fail("list records", "a record without id: " + Shown(r));
        QV_RETURN_IF_ERROR(Call(ctx, "delete record", "dns_txt_delete",
                                {{"session_id", session}, {"primary_id", id}, {"update_serial", true}}));
      }
      return Ok();
    });
  }

 private:
  struct Zone {
    std::string ID, Server, SysUser;
  };

  // The answer's "response" of method, or the panel's refusal.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view method,
                              const nlohmann::json& body) const {
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, JSONRequest("POST", base_ + "/remote/json.php?" + std::string(method), body)));
    return j.contains("response") ? j["response"] : nlohmann::json();
  }

  Result<void> WithSession(const base::Context& ctx, const std::function<Result<void>(const std::string&)>& work) {
    QV_ASSIGN_OR_RETURN(auto session, Call(ctx, "login", "login", {{"username", user_}, {"password", password_}}));
    if (!session.is_string() || session.get<std::string>().empty() ||
        session.get<std::string>().size() > kISPConfigMaxSession ||
        session.get<std::string>().find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_,") != std::string::npos) {
      return api_.Fail("login", "the answer holds no session id");
    }
    auto result = work(session.get<std::string>());
    // The session ends either way; a failed logout only matters when the
    // work itself went well.
    auto out = Call(ctx, "logout", "logout", {{"session_id", session.get<std::string>()}});
    if (!result) return result;
    if (!out) return std::move(out).error();
    return Ok();
  }

  Result<Zone> FindZone(const base::Context& ctx, const std::string& session, std::string_view fqdn) const {
    // A filter by origin answers a list, empty for no such zone (where
    // dns_zone_get_id would fault).
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto zones, Call(ctx, "find zone", "dns_zone_get",
                                           {{"session_id", session}, {"primary_id", {{"origin", candidate + "."}}}}));
      if (zones.is_boolean() && !zones.get<bool>()) continue;
      if (!zones.is_array()) return api_.Fail("find zone", "the answer lists no zones: " + Shown(zones));
      if (zones.empty()) continue;
      if (zones.size() > 1) return api_.Fail("find zone", "the panel lists the zone " + candidate + " twice");
      const auto& zone = zones[0];
      if (!zone.is_object() || IDOf(zone).empty() || IDOf(zone, "server_id").empty() || IDOf(zone, "sys_userid").empty()) {
        return api_.Fail("find zone", "the answer describes no zone: " + Shown(zone));
      }
      return Zone{.ID = IDOf(zone), .Server = IDOf(zone, "server_id"), .SysUser = IDOf(zone, "sys_userid")};
    }
    return api_.Fail("find zone", "no zone of this account holds " + Dotless(fqdn));
  }

  std::string user_, password_;
};

}  // namespace

DNSProviderFactory ISPConfigFactory(const BuiltinOptions& options) {
  return MakeFactory("ispconfig", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "ispconfig", "ISPCONFIG_SERVER_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("ISPCONFIG_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("ISPCONFIG_PASSWORD"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ispconfig", "ISPCONFIG", {.TTL = 120}));
    QV_RETURN_IF_ERROR(ApplyTLS(b, "ispconfig", settings.Api, "ISPCONFIG_INSECURE_SKIP_VERIFY"));
    settings.Api.SetAnswerCheck(ISPConfigFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<ispconfigProvider>(std::move(base), std::move(settings), std::move(user), std::move(password)));
  });
}

}  // namespace quorvane::acme::providers
