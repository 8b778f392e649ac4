// Spaceship DNS API: a domain's records listed with take and skip, our
// TXT item added without forcing over others and deleted by its exact
// type, name and value; key and secret in X-API-Key and X-API-Secret.
// Follows docs.spaceship.dev ("domains/{domain}", "dns/records/{domain}":
// GET with take and skip, PUT with "force" and "items", DELETE with the
// items; errors with "detail").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kSpaceshipAPI = "https://spaceship.dev/api/v1";
constexpr int kSpaceshipPage = 500;

class spaceshipProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    // Without force, the API keeps the other values at the name.
    nlohmann::json body = {{"force", false}, {"items", {Item(zone, ch)}}};
    body["items"][0]["ttl"] = ttl_;
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "create record", JSONRequest("PUT", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = Item(zone, ch)["name"];
    QV_ASSIGN_OR_RETURN(auto items,
                        ListPages(ctx, api_, "list records", "0", [&](const base::Context& c, const std::string& skip) -> Result<Page> {
                          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "list records", Get(RecordsURL(zone) + "?take=" +
                                                                                         std::to_string(kSpaceshipPage) + "&skip=" + skip)));
                          QV_ASSIGN_OR_RETURN(auto got, ArrayAt(api_, "list records", j, "items", "records"));
                          long long next = std::stoll(skip) + static_cast<long long>(got.size());
                          Page p{.Items = got, .Next = std::nullopt};
                          if (!got.empty() && next < IntAt(j, "total", 0)) p.Next = std::to_string(next);
                          return p;
                        }));
    bool ours = false;
    for (const auto& r : items) {
      QV_RETURN_IF_ERROR(RequireText(api_, "list records", r, {"type", "name", "value"}));
      ours = ours || (r["type"] == "TXT" && base::EqualFoldASCII(r["name"].get<std::string>(), name) &&
                      Unquoted(r["value"].get<std::string>()) == ch.Value);
    }
    if (!ours) return Ok();
    // Deletes name the items exactly, so only our value goes.
    httpc::Request req = JSONRequest("DELETE", RecordsURL(zone), nlohmann::json::array({Item(zone, ch)}));
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "delete record", std::move(req)));
    return Ok();
  }

 private:
  static nlohmann::json Item(const std::string& zone, const DNSChallenge& ch) {
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    return {{"type", "TXT"}, {"name", rel.empty() ? "@" : rel}, {"value", ch.Value}};
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& z) { return base_ + "/domains/" + URLEscape(z); },
        [](const nlohmann::json& j, const std::string& z) { return Dotless(StringAt(j, "name")) == z; });
  }

  std::string RecordsURL(const std::string& zone) const { return base_ + "/dns/records/" + URLEscape(zone); }
};

}  // namespace

DNSProviderFactory SpaceshipFactory(const BuiltinOptions& options) {
  return MakeFactory("spaceship", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("SPACESHIP_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("SPACESHIP_API_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "spaceship", "SPACESHIP", {.TTL = 120, .MinTTL = 60}));
    settings.Api.SetKeyHeaders({{"X-API-Key", key}, {"X-API-Secret", secret}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "detail", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<spaceshipProvider>(b.BaseURL("spaceship", kSpaceshipAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
