// BlueCat Address Manager through its legacy REST API (v1): a session
// token from login, the configuration and view by name, the zone by its
// labels below the view, TXT records added, listed and deleted under the
// zone, the zone deployed at once unless the operator skips it, logout.
// Follows the Address Manager API guide, legacy REST v1 (login with
// username and password, the "BAMAuthToken" header; getEntityByName,
// getEntities with start and count, addTXTRecord, delete, quickDeploy,
// logout; entity properties as "key=value|").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/panels.h"
#include "acme/providers/records.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr int kBlueCatPage = 100;

// A value of an entity's "key=value|key=value|" properties.
std::string BlueCatProperty(const nlohmann::json& entity, std::string_view key) {
  std::string props = StringAt(entity, "properties");
  std::string want = std::string(key) + "=";
  for (std::size_t at = 0; at < props.size();) {
    auto bar = props.find('|', at);
    std::string item = props.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
    if (item.starts_with(want)) return item.substr(want.size());
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return "";
}

class bluecatProvider final : public RESTProvider {
 public:
  bluecatProvider(std::string base, RESTSettings settings, std::string user, std::string password, std::string config,
                  std::string view, bool skip_deploy)
      : RESTProvider(std::move(base), std::move(settings)), user_(std::move(user)), password_(std::move(password)),
        config_(std::move(config)), view_(std::move(view)), skip_deploy_(skip_deploy) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return WithSession(ctx, [&](const API& api) -> Result<void> {
      QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, api, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto id, api.JSON(ctx, "create record", Call("POST", "addTXTRecord", {
          {"absoluteName", Dotless(ch.FQDN)}, {"txt", ch.Value}, {"ttl", std::to_string(ttl_)}, {"viewId", where.first}})));
      if (!id.is_number_integer() || id.get<long long>() <= 0) {
        return api.Fail("create record", "the answer names no new record: " + Shown(id));
      }
      return Deploy(ctx, api, where.second);
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return WithSession(ctx, [&](const API& api) -> Result<void> {
      QV_ASSIGN_OR_RETURN(auto where, Locate(ctx, api, ch.FQDN));
      QV_ASSIGN_OR_RETURN(auto txts, Children(ctx, api, "list records", where.second, "TXTRecord"));
      bool deleted = false;
      for (const auto& t : txts) {
        if (Dotless(BlueCatProperty(t, "absoluteName")) != Dotless(ch.FQDN) || BlueCatProperty(t, "txt") != ch.Value) {
          continue;
        }
        std::string id = IDOf(t);
        if (id.empty()) return api.Fail("list records", "a record without id: " + Shown(t));
        QV_RETURN_IF_ERROR(api.Expect2xx(ctx, "delete record", Call("DELETE", "delete", {{"objectId", id}})));
        deleted = true;
      }
      return deleted ? Deploy(ctx, api, where.second) : Ok();
    });
  }

 private:
  httpc::Request Call(std::string method, std::string_view function, const std::vector<std::pair<std::string, std::string>>& args) const {
    httpc::Request req = Get(base_ + "/Services/REST/v1/" + std::string(function) + "?" + FormBody(args));
    req.Method = std::move(method);
    return req;
  }

  // Logs in, runs work with an API that carries the session token, logs out.
  Result<void> WithSession(const base::Context& ctx, const std::function<Result<void>(const API&)>& work) const {
    QV_ASSIGN_OR_RETURN(auto answer, api_.JSON(ctx, "login", Call("GET", "login", {{"username", user_}, {"password", password_}})));
    std::string text = answer.is_string() ? answer.get<std::string>() : "";
    auto at = text.find("BAMAuthToken: ");
    std::string token = at == std::string::npos ? "" : text.substr(at + 14, text.find(' ', at + 14) - at - 14);
    if (token.empty() || token.size() > 256 || token.find_first_of("\r\n\t") != std::string::npos) {
      return api_.Fail("login", "the answer holds no session token: " + BodySnippet(text));
    }
    API api = api_;
    api.SetToken("Authorization", "", "BAMAuthToken: " + token);
    auto result = work(api);
    auto out = api.Expect2xx(ctx, "logout", Call("GET", "logout", {}));
    if (!result) return result;
    if (!out) return std::move(out).error();
    return Ok();
  }

  // The view's id and the zone's id of fqdn.
  Result<std::pair<std::string, std::string>> Locate(const base::Context& ctx, const API& api, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(std::string config, ByName(ctx, api, "find configuration", "0", config_, "Configuration"));
    QV_ASSIGN_OR_RETURN(std::string view, ByName(ctx, api, "find view", config, view_, "View"));
    // Zones nest by label below the view: "test", then "example" in it.
    std::vector<std::string> labels;
    std::string name = Dotless(fqdn);
    for (std::size_t at = 0; at <= name.size();) {
      auto dot = name.find('.', at);
      labels.insert(labels.begin(), name.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    std::string parent = view, zone;
    for (const auto& label : labels) {
      QV_ASSIGN_OR_RETURN(auto zones, Children(ctx, api, "find zone", parent, "Zone"));
      std::string found;
      for (const auto& z : zones) {
        if (!base::EqualFoldASCII(StringAt(z, "name"), label)) continue;
        if (!found.empty()) return api.Fail("find zone", "the view lists the zone " + label + " twice");
        found = IDOf(z);
        if (found.empty()) return api.Fail("find zone", "a zone without id: " + Shown(z));
      }
      if (found.empty()) break;
      parent = zone = found;
    }
    if (zone.empty()) return api.Fail("find zone", "no zone of the view holds " + name);
    return std::pair{view, zone};
  }

  Result<std::string> ByName(const base::Context& ctx, const API& api, std::string_view step, const std::string& parent,
                             const std::string& name, std::string_view type) const {
    QV_ASSIGN_OR_RETURN(auto e, api.JSON(ctx, step, Call("GET", "getEntityByName",
                                                         {{"parentId", parent}, {"name", name}, {"type", std::string(type)}})));
    std::string id = e.is_object() ? IDOf(e) : "";
    if (id.empty() || id == "0") return api.Fail(step, "no " + std::string(type) + " named " + name);
    return id;
  }

  Result<std::vector<nlohmann::json>> Children(const base::Context& ctx, const API& api, std::string_view step,
                                               const std::string& parent, std::string_view type) const {
    return ListPages(ctx, api, step, "0", [&](const base::Context& c, const std::string& start) -> Result<Page> {
      QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Call("GET", "getEntities", {{"parentId", parent}, {"type", std::string(type)},
                                                                             {"start", start}, {"count", std::to_string(kBlueCatPage)}})));
      if (!j.is_array()) return api.Fail(step, "the answer is no list of entities: " + Shown(j));
      // A server may answer fewer than asked before the end: only an
      // empty page ends the listing.
      Page p{.Items = j.get<std::vector<nlohmann::json>>(), .Next = std::nullopt};
      if (!p.Items.empty()) p.Next = std::to_string(std::stoll(start) + static_cast<long long>(p.Items.size()));
      return p;
    });
  }

  Result<void> Deploy(const base::Context& ctx, const API& api, const std::string& zone) const {
    if (skip_deploy_) return Ok();
    QV_RETURN_IF_ERROR(api.Expect2xx(ctx, "deploy zone", Call("POST", "quickDeploy", {{"entityId", zone}})));
    return Ok();
  }

  std::string user_, password_, config_, view_;
  bool skip_deploy_;
};

}  // namespace

DNSProviderFactory BlueCatFactory(const BuiltinOptions& options) {
  return MakeFactory("bluecat", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string base, ServerURL(b, "bluecat", "BLUECAT_SERVER_URL"));
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("BLUECAT_USER_NAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("BLUECAT_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string config, b.V.Require("BLUECAT_CONFIG_NAME"));
    QV_ASSIGN_OR_RETURN(std::string view, b.V.Require("BLUECAT_DNS_VIEW"));
    QV_ASSIGN_OR_RETURN(bool skip, b.V.Bool("BLUECAT_SKIP_DEPLOY", false));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "bluecat", "BLUECAT", {.TTL = 120}));
    settings.Api.SetErrorText([](const httpc::Response& res) {
      auto j = ParseBounded(res.Body);
      return j.is_string() ? j.get<std::string>() : "";
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<bluecatProvider>(
        std::move(base), std::move(settings), std::move(user), std::move(password), std::move(config), std::move(view),
        skip));
  });
}

}  // namespace quorvane::acme::providers
