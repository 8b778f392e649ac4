// Liara DNS (dns-service.iran.liara.ir, "Zones" and "DNS records" of its
// v1 API): a zone by name, its records with their values in "contents",
// created and deleted by id; bearer token, teamID for team accounts. The
// reference could not be reached from here; this follows its v1 shapes.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kLiaraAPI = "https://dns-service.iran.liara.ir";

// A record of the listing with its one value as "content"; records with
// several values are never ours and keep none.
nlohmann::json LiaraFlat(const nlohmann::json& r) {
  if (!r.is_object()) return r;
  nlohmann::json flat = r;
  flat.erase("contents");
  const auto& contents = r.value("contents", nlohmann::json());
  if (contents.is_array() && contents.size() == 1 && contents[0].is_object()) {
    flat["content"] = contents[0].value("text", nlohmann::json());
  }
  return flat;
}

}  // namespace

DNSProviderFactory LiaraFactory(const BuiltinOptions& options) {
  return MakeFactory("liara", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("LIARA_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "liara", "LIARA", {.TTL = 3600}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "error"); });
    const std::string base = WithoutTrailingSlash(b.BaseURL("liara", kLiaraAPI));
    const std::string team = b.V.Or("LIARA_TEAM_ID", "");
    const int ttl = settings.TTL;
    auto url = [base, team](const std::string& path) {
      return base + "/api/v1/zones/" + path + (team.empty() ? "" : "?teamID=" + URLEscape(team));
    };
    auto records = [url](const ZoneRef& z, const std::string& tail) { return url(URLEscape(z.Name) + "/dns-records" + tail); };
    PlainRecordsAPI calls{
        .FindZone = [url](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
          QV_ASSIGN_OR_RETURN(std::string zone, api.ProbeZone(
                                                    ctx, fqdn, [&](const std::string& c) { return url(URLEscape(c)); },
                                                    [](const nlohmann::json& j, const std::string& c) {
                                                      return j.contains("data") && Dotless(StringAt(j["data"], "name")) == c;
                                                    }));
          return ZoneRef{zone, zone};
        },
        .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
          return JSONRequest("POST", records(z, ""),
                             {{"name", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"ttl", ttl},
                              {"contents", {{{"text", value}}}}});
        },
        .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                          const std::string&) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z, ""))));
          QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, "list records", j, "data", "records"));
          for (auto& r : items) r = LiaraFlat(r);
          return items;
        },
        .Fields = {},
        .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z, "/" + URLEscape(id)); },
    };
    return std::unique_ptr<DNSProvider>(std::make_unique<PlainRecordsProvider>(std::move(settings), std::move(calls)));
  });
}

}  // namespace quorvane::acme::providers
