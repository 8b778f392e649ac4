// BlueCat Address Manager through its RESTful v2 API: a session from the
// user name and password, the configuration, view and zone found by
// filters, TXT resource records created, listed and deleted in the zone,
// the zone quick-deployed unless the operator skips it, the session ended.
// Follows the Address Manager RESTful v2 API Guide ("Basic
// authentication": POST /api/v2/sessions, the answer's
// basicAuthenticationCredentials in "Authorization: Basic"; the
// collections /configurations, /configurations/{id}/views,
// /views/{id}/zones, /zones/{id}/resourceRecords, /resourceRecords/{id}
// and /zones/{id}/deployments with filter=field:eq('value'), and
// collection pages linked by _links.next).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

// filter=<field>:eq('<value>'); a quote in the value is doubled, as the
// filter grammar escapes it.
std::string BlueCatFilter(std::string_view field, std::string_view value) {
  std::string v;
  for (char c : value) {
    v.push_back(c);
    if (c == '\'') v.push_back('\'');
  }
  return "filter=" + URLEscape(std::string(field) + ":eq('" + v + "')");
}

class bluecatv2Provider final : public RESTProvider {
 public:
  bluecatv2Provider(std::string base, RESTSettings settings, std::string user, std::string password,
                    std::string config, std::string view, bool skip_deploy)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)),
        config_(std::move(config)), view_(std::move(view)), skip_deploy_(skip_deploy) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return WithSession(ctx, [&](const API& api) -> Result<void> {
      QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, api, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto ours, OurRecords(ctx, api, zone, ch));
      if (!ours.empty()) return Ok();
      std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
      nlohmann::json body = {{"type", "TXTRecord"}, {"name", rel}, {"ttl", ttl_}, {"text", ch.Value}};
      QV_ASSIGN_OR_RETURN(auto made, api.JSON(ctx, "create record",
                                              JSONRequest("POST", base_ + "/zones/" + URLEscape(zone.ID) + "/resourceRecords", body)));
      if (IDOf(made).empty()) return api.Fail("create record", "the answer names no new record: " + Shown(made));
      return Deploy(ctx, api, zone);
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return WithSession(ctx, [&](const API& api) -> Result<void> {
      QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, api, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto ours, OurRecords(ctx, api, zone, ch));
      for (const auto& id : ours) {
        QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api, base_ + "/resourceRecords/" + URLEscape(id)));
      }
      return ours.empty() ? Ok() : Deploy(ctx, api, zone);
    });
  }

 private:
  // Opens a session, runs work with an API that carries it, ends it.
  Result<void> WithSession(const base::Context& ctx, const std::function<Result<void>(const API&)>& work) const {
    QV_ASSIGN_OR_RETURN(auto s, api_.JSON(ctx, "login", JSONRequest("POST", base_ + "/sessions",
                                                                    {{"username", user_}, {"password", password_}})));
    const std::string creds = s.is_object() ? StringAt(s, "basicAuthenticationCredentials") : "";
    if (creds.empty() || creds.size() > 1024 ||
        creds.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos) {
      return api_.Fail("login", "the answer holds no session credentials");
    }
    API api = api_;
    api.SetToken("Authorization", "Basic", creds);
    auto result = work(api);
    auto out = api.Expect2xx(ctx, "logout", JSONRequest("PATCH", base_ + "/sessions/current", {{"state", "LOGGED_OUT"}}));
    if (!result) return result;
    if (!out) return std::move(out).error();
    return Ok();
  }

  // Every member of a collection, following _links.next.
  Result<std::vector<nlohmann::json>> Collection(const base::Context& ctx, const API& api, std::string_view step,
                                                 std::string first) const {
    return ListPages(ctx, api, step, std::move(first), [&](const base::Context& c, const std::string& url) -> Result<Page> {
      QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url)));
      QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, "data", "data"));
      Page p{.Items = std::move(items), .Next = std::nullopt};
      if (j.contains("_links") && j["_links"].is_object() && j["_links"].contains("next") &&
          j["_links"]["next"].is_object()) {
        std::string href = StringAt(j["_links"]["next"], "href");
        // Links are paths on the same server.
        if (!href.starts_with("/api/v2/")) return api.Fail(step, "the next page is no path of this API: " + BodySnippet(href));
        auto at = base_.find("/api/v2");
        p.Next = base_.substr(0, at) + href;
      }
      return p;
    });
  }

  // The one member named name; none or two fail.
  Result<std::string> One(const API& api, std::string_view step, const std::vector<nlohmann::json>& items,
                          std::string_view key, std::string_view name, std::string_view what) const {
    std::string id;
    for (const auto& e : items) {
      if (!e.is_object() || !base::EqualFoldASCII(Dotless(StringAt(e, key)), Dotless(name))) continue;
      if (!id.empty()) return api.Fail(step, "the server lists the " + std::string(what) + " " + std::string(name) + " twice");
      id = IDOf(e);
      if (id.empty()) return api.Fail(step, "a " + std::string(what) + " without id: " + Shown(e));
    }
    return id;
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, const API& api, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto configs, Collection(ctx, api, "find configuration",
                                                 base_ + "/configurations?" + BlueCatFilter("name", config_)));
    QV_ASSIGN_OR_RETURN(std::string config, One(api, "find configuration", configs, "name", config_, "configuration"));
    if (config.empty()) return api.Fail("find configuration", "no configuration named " + config_);
    QV_ASSIGN_OR_RETURN(auto views, Collection(ctx, api, "find view", base_ + "/configurations/" + URLEscape(config) +
                                                                          "/views?" + BlueCatFilter("name", view_)));
    QV_ASSIGN_OR_RETURN(std::string view, One(api, "find view", views, "name", view_, "view"));
    if (view.empty()) return api.Fail("find view", "no view named " + view_);
    for (const auto& cand : ZoneCandidates(Dotless(fqdn))) {
      QV_ASSIGN_OR_RETURN(auto zones, Collection(ctx, api, "find zone", base_ + "/views/" + URLEscape(view) + "/zones?" +
                                                                            BlueCatFilter("absoluteName", cand)));
      QV_ASSIGN_OR_RETURN(std::string id, One(api, "find zone", zones, "absoluteName", cand, "zone"));
      if (!id.empty()) return ZoneRef{cand, id};
    }
    return api.Fail("find zone", "no zone of the view holds " + Dotless(fqdn));
  }

  // The ids of the zone's TXT records with our name and value.
  Result<std::vector<std::string>> OurRecords(const base::Context& ctx, const API& api, const ZoneRef& zone,
                                              const DNSChallenge& ch) const {
    QV_ASSIGN_OR_RETURN(auto records, Collection(ctx, api, "list records", base_ + "/zones/" + URLEscape(zone.ID) +
                                                                               "/resourceRecords?" +
                                                                               BlueCatFilter("type", "TXTRecord")));
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (!r.is_object()) return api.Fail("list records", "a record is no object: " + Shown(r));
      if (StringAt(r, "type") != "TXTRecord" || Dotless(StringAt(r, "absoluteName")) != Dotless(ch.FQDN) ||
          StringAt(r, "text") != ch.Value) {
        continue;
      }
      std::string id = IDOf(r);
      if (id.empty()) return api.Fail("list records", "a record without id: " + Shown(r));
      out.push_back(id);
    }
    return out;
  }

  Result<void> Deploy(const base::Context& ctx, const API& api, const ZoneRef& zone) const {
    if (skip_deploy_) return Ok();
    QV_RETURN_IF_ERROR(api.Expect2xx(ctx, "deploy zone", JSONRequest("POST", base_ + "/zones/" + URLEscape(zone.ID) + "/deployments",
                                                                     {{"type", "QuickDeployment"}})));
    return Ok();
  }

  std::string user_, password_, config_, view_;
  bool skip_deploy_;
};

}  // namespace

DNSProviderFactory BlueCatV2Factory(const BuiltinOptions& options) {
  return MakeFactory("bluecatv2", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string server, ServerURL(b, "bluecatv2", "BLUECATV2_SERVER_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("BLUECATV2_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("BLUECATV2_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string config, b.V.Require("BLUECATV2_CONFIG_NAME"));
    QV_ASSIGN_OR_RETURN(std::string view, b.V.Require("BLUECATV2_VIEW_NAME"));
    QV_ASSIGN_OR_RETURN(bool skip, b.V.Bool("BLUECATV2_SKIP_DEPLOY", false));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "bluecatv2", "BLUECATV2", {.TTL = 120}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    // Errors are {"status": <HTTP status>, "reason", "code", "message"}; one
    // inside a 2xx answer is still an error.
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) -> std::string {
      if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer() ||
          j["status"].get<long long>() < 400) {
        return "";
      }
      std::string code = StringAt(j, "code");
      return StringAt(j, "message") + (code.empty() ? "" : " (" + code + ")");
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<bluecatv2Provider>(
        server + "/api/v2", std::move(settings), std::move(user), std::move(password), std::move(config),
        std::move(view), skip));
  });
}

}  // namespace quorvane::acme::providers
