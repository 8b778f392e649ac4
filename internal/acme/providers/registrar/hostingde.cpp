// The hosting.de JSON API, DNS service. Follows www.hosting.de/api/
// ("Requests and Authentication": POST to {service}/{version}/json/{method}
// with the authToken in the body; "Responses": status "success", "pending"
// or "error" with an errors list; "Filtering" and "Sorting and Pagination":
// filter, limit, page, totalPages) and its DNS methods zoneConfigsFind,
// recordsFind and recordsUpdate (recordsToAdd, recordsToDelete).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/registrar.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kHostingDEAPI = "https://secure.hosting.de/api/dns/v1/json";

// The first error of an answer whose status is "error", with its code.
std::string HostingDEFailure(const nlohmann::json& j) {
  if (!j.is_object() || StringAt(j, "status") != "error") return "";
  if (j.contains("errors") && j["errors"].is_array() && !j["errors"].empty() && j["errors"][0].is_object()) {
    const auto& e = j["errors"][0];
    std::string text = StringAt(e, "text");
    long long code = IntAt(e, "code", 0);
    return (text.empty() ? std::string("the request failed") : text) + (code ? " (" + std::to_string(code) + ")" : "");
  }
  return "the request failed";
}

class hostingdeProvider final : public RESTProvider {
 public:
  hostingdeProvider(std::string base, RESTSettings settings, std::string key, std::string zone)
      : RESTProvider(std::move(base), std::move(settings)), key_(std::move(key)), zone_(std::move(zone)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, ch));
    if (!ours.empty()) return Ok();
    nlohmann::json add = {{"name", Dotless(ch.FQDN)}, {"type", "TXT"}, {"content", Quoted(ch.Value)}, {"ttl", ttl_}};
    return Update(ctx, "add record", zone, nlohmann::json::array({add}), nlohmann::json::array());
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, ch));
    if (ours.empty()) return Ok();
    return Update(ctx, "delete record", zone, nlohmann::json::array(), ours);
  }

 private:
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view method,
                              nlohmann::json body) const {
    body["authToken"] = key_;
    return api_.JSON(ctx, step, JSONRequest("POST", base_ + "/" + std::string(method), body));
  }

  // Every item a find method lists, page by page.
  Result<std::vector<nlohmann::json>> Find(const base::Context& ctx, std::string_view step, std::string_view method,
                                           const nlohmann::json& filter) const {
    return ListPages(ctx, api_, step, "1", [&](const base::Context& c, const std::string& page) -> Result<Page> {
      QV_ASSIGN_OR_RETURN(auto j, Call(c, step, method, {{"filter", filter}, {"limit", 50}, {"page", std::stoi(page)}}));
      if (!j.contains("response") || !j["response"].is_object()) return api_.Fail(step, "the answer holds no response: " + Shown(j));
      const auto& r = j["response"];
      QV_ASSIGN_OR_RETURN(auto data, ArrayAt(api_, step, r, "data", "entries"));
      Page p{.Items = std::move(data), .Next = std::nullopt};
      long long at = IntAt(r, "page", 1), pages = IntAt(r, "totalPages", 1);
      if (at < pages) p.Next = std::to_string(at + 1);
      return p;
    });
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    auto lookup = [&](const base::Context& c, const std::string& name) -> Result<std::optional<ZoneRef>> {
      QV_ASSIGN_OR_RETURN(auto zones, Find(c, "find zone", "zoneConfigsFind", {{"field", "zoneName"}, {"value", name}}));
      for (const auto& z : zones) {
        if (Dotless(StringAt(z, "name")) == name && !IDOf(z).empty()) return ZoneRef{name, IDOf(z)};
      }
      return std::nullopt;
    };
    if (!zone_.empty()) {
      QV_ASSIGN_OR_RETURN(auto z, lookup(ctx, Dotless(zone_)));
      if (!z) return api_.Fail("find zone", "the account has no zone " + Dotless(zone_));
      return *z;
    }
    std::optional<ZoneRef> found;
    QV_ASSIGN_OR_RETURN(std::string name, FindZoneByName(ctx, api_, fqdn, [&](const base::Context& c,
                                                                               const std::string& candidate) -> Result<bool> {
      QV_ASSIGN_OR_RETURN(found, lookup(c, candidate));
      return found.has_value();
    }));
    return *found;
  }

  // Our TXT records at the name, as recordsToDelete takes them.
  Result<nlohmann::json> Ours(const base::Context& ctx, const ZoneRef& zone, const DNSChallenge& ch) const {
    const std::string name = Dotless(ch.FQDN);
    nlohmann::json filter = {{"subFilterConnective", "AND"},
                             {"subFilter",
                              {{{"field", "zoneConfigId"}, {"value", zone.ID}},
                               {{"field", "recordName"}, {"value", name}},
                               {{"field", "recordType"}, {"value", "TXT"}}}}};
    QV_ASSIGN_OR_RETURN(auto items, Find(ctx, "list records", "recordsFind", filter));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items, {}));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : records) {
      if (r.Type == "TXT" && Dotless(r.Name) == name && r.Value == ch.Value) {
        out.push_back({{"id", r.ID}, {"name", name}, {"type", "TXT"}, {"content", Quoted(r.Value)}});
      }
    }
    return out;
  }

  Result<void> Update(const base::Context& ctx, std::string_view step, const ZoneRef& zone, nlohmann::json add,
                      nlohmann::json remove) const {
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, step, "recordsUpdate",
                                     {{"zoneConfigId", zone.ID}, {"recordsToAdd", std::move(add)},
                                      {"recordsToDelete", std::move(remove)}}));
    std::string status = StringAt(j, "status");
    // "pending": accepted, the name servers follow shortly.
    if (status != "success" && status != "pending") return api_.Fail(step, "the answer has no success: " + Shown(j));
    return Ok();
  }

  std::string key_, zone_;
};

}  // namespace

Result<std::unique_ptr<DNSProvider>> MakeHostingDEStyle(const Build& b, std::string_view code, std::string_view prefix,
                                                        std::string_view usual) {
  const std::string p(prefix);
  QV_ASSIGN_OR_RETURN(std::string key, b.V.Require(p + "_API_KEY"));
  QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, code, prefix, {.TTL = 120, .PropagationTimeout = 120}));
  settings.Api.SetAnswerCheck(HostingDEFailure);
  settings.Api.SetErrorText([](const httpc::Response& res) {
    return HostingDEFailure(ParseBounded(res.Body));
  });
  return std::unique_ptr<DNSProvider>(std::make_unique<hostingdeProvider>(b.BaseURL(code, usual), std::move(settings),
                                                                          key, b.V.Or(p + "_ZONE_NAME", "")));
}

DNSProviderFactory HostingDEFactory(const BuiltinOptions& options) {
  return MakeFactory("hostingde", options, [](const Build& b) {
    return MakeHostingDEStyle(b, "hostingde", "HOSTINGDE", kHostingDEAPI);
  });
}

}  // namespace quorvane::acme::providers
