// PowerDNS authoritative server through its HTTP API (version 1).

#include <algorithm>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/rewrites.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

std::string PDNSErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  return StringAt(j, "error");
}

class pdnsProvider final : public RewritingProvider {
 public:
  pdnsProvider(std::string base, std::string server, int api_version, RESTSettings settings)
      : RewritingProvider(std::move(base), std::move(settings)),
        server_(std::move(server)), api_version_(api_version) {}

 private:
  struct zoneInfo {
    std::string ID, Name, Kind;
  };

  Result<std::string> ServerURL(const base::Context& ctx) {
    if (api_version_ < 0) {
      // The server lists the API versions it speaks; version 1 is the one
      // of every release since 4.0.
      QV_ASSIGN_OR_RETURN(auto list, api_.JSON(ctx, "read API versions", Get(base_ + "/api")));
      int best = 0;
      if (list.is_array()) {
        for (const auto& v : list) {
          if (v.is_object() && v.contains("version") && v["version"].is_number_integer()) {
            best = std::max(best, v["version"].get<int>());
          }
        }
      }
      api_version_ = best;
    }
    if (api_version_ < 1) {
      return api_.Fail("read API versions", "the server offers no API version 1 or later");
    }
    return base_ + "/api/v1/servers/" + URLEscape(server_);
  }

  Result<zoneInfo> FindZone(const base::Context& ctx, const std::string& server_url, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto zones, api_.JSON(ctx, "list zones", Get(server_url + "/zones")));
    if (!zones.is_array()) return api_.Fail("list zones", "the answer is no list");
    std::optional<zoneInfo> best;
    std::string name = Dotless(fqdn);
    for (const auto& z : zones) {
      zoneInfo info{StringAt(z, "id"), StringAt(z, "name"), StringAt(z, "kind")};
      std::string zone = Dotless(info.Name);
      if (!InZone(name, zone)) continue;
      if (!best || zone.size() > Dotless(best->Name).size()) best = info;
    }
    if (!best) return api_.Fail("find zone", "no zone of this server holds " + name);
    return *best;
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    const bool add = change == SetChange::Add;
    const std::string step = add ? "add TXT record" : "remove TXT record";
    QV_ASSIGN_OR_RETURN(std::string server_url, ServerURL(ctx));
    QV_ASSIGN_OR_RETURN(zoneInfo zone, FindZone(ctx, server_url, ch.FQDN));
    std::string zone_url = server_url + "/zones/" + URLEscape(zone.ID);
    QV_ASSIGN_OR_RETURN(auto detail, api_.JSON(ctx, "read zone", Get(zone_url)));

    std::string name = Dotless(ch.FQDN) + ".";
    std::vector<std::string> values;
    int ttl = ttl_;
    if (detail.contains("rrsets") && detail["rrsets"].is_array()) {
      for (const auto& rr : detail["rrsets"]) {
        if (!base::EqualFoldASCII(StringAt(rr, "name"), name) || StringAt(rr, "type") != "TXT") continue;
        if (add && rr.contains("ttl") && rr["ttl"].is_number_integer()) ttl = rr["ttl"].get<int>();
        if (!rr.contains("records") || !rr["records"].is_array()) continue;
        for (const auto& r : rr["records"]) values.push_back(StringAt(r, "content"));
      }
    }
    const std::string content = Quoted(ch.Value);
    auto it = std::find(values.begin(), values.end(), content);
    if (add) {
      if (it != values.end()) return Ok();
      values.push_back(content);
    } else {
      if (it == values.end()) return Ok();
      values.erase(it);
    }

    nlohmann::json rrset = {{"name", name}, {"type", "TXT"}};
    if (values.empty()) {
      rrset["changetype"] = "DELETE";
    } else {
      rrset["changetype"] = "REPLACE";
      rrset["ttl"] = ttl;
      nlohmann::json records = nlohmann::json::array();
      for (const auto& v : values) records.push_back({{"content", v}, {"disabled", false}});
      rrset["records"] = records;
    }
    nlohmann::json body = {{"rrsets", nlohmann::json::array({rrset})}};
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, step, JSONRequest("PATCH", zone_url, body)));
    // Secondaries of a primary zone hear of the change at once.
    if (zone.Kind == "Master" || zone.Kind == "Primary") {
      httpc::Request notify;
      notify.Method = "PUT";
      notify.URL = zone_url + "/notify";
      QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "notify secondaries", std::move(notify)));
    }
    return Ok();
  }

  std::string server_;
  int api_version_;
};

}  // namespace

DNSProviderFactory PDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("pdns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("PDNS_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string url, b.V.Require("PDNS_API_URL"));
    while (url.ends_with('/')) url.pop_back();
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return Error("PDNS_API_URL: not an http or https address: " + base::Quote(url));
    }
    QV_ASSIGN_OR_RETURN(int version, b.V.Int("PDNS_API_VERSION", -1));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "pdns", "PDNS", {.PropagationTimeout = 120}));
    settings.Api.SetHeader("X-API-Key", key);
    settings.Api.SetErrorText(PDNSErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<pdnsProvider>(
        url, b.V.Or("PDNS_SERVER_NAME", "localhost"), version, std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
