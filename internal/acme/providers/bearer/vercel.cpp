// Vercel DNS (vercel.com/docs/rest-api/dns): a domain's records, listed
// with cursor paging ("pagination.next" given back as "until"), created
// and deleted by id; bearer token, teamId on every call for team domains.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kVercelAPI = "https://api.vercel.com";

std::string VercelErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("error")) return "";
  return MessageAndCode(j["error"].dump(), "message", "code");
}

class vercelProvider final : public RESTProvider {
 public:
  vercelProvider(std::string base, RESTSettings settings, std::string team)
      : RESTProvider(std::move(base), std::move(settings)), team_(std::move(team)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"name", RelativeName(Dotless(ch.FQDN), zone)}, {"type", "TXT"}, {"value", ch.Value},
                           {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", URL("/v2/domains/" + URLEscape(zone) + "/records", ""), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", "",
                                              [&](const base::Context& c, const std::string& until) -> Result<Page> {
                                                std::string query = "limit=100";
                                                if (!until.empty()) query += "&until=" + URLEscape(until);
                                                QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "list records", Get(URL("/v5/domains/" + URLEscape(zone) + "/records", query))));
                                                QV_ASSIGN_OR_RETURN(auto records, ArrayAt(api_, "list records", j, "records", "records"));
                                                Page p{.Items = std::move(records), .Next = std::nullopt};
                                                if (j.contains("pagination") && j["pagination"].is_object()) {
                                                  const auto& next = j["pagination"].value("next", nlohmann::json());
                                                  if (next.is_number_integer()) p.Next = next.dump();
                                                }
                                                return p;
                                              }));
    return DeleteTXTRecords(ctx, api_, items, {.Value = "value"}, ch.Value,
                            [&](const std::string& n) { return n == rel; },
                            [&](const std::string& id) { return URL("/v2/domains/" + URLEscape(zone) + "/records/" + URLEscape(id), ""); });
  }

 private:
  // path with query and, for a team, its teamId.
  std::string URL(const std::string& path, std::string query) const {
    if (!team_.empty()) query += std::string(query.empty() ? "" : "&") + "teamId=" + URLEscape(team_);
    return base_ + path + (query.empty() ? "" : "?" + query);
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& z) { return URL("/v5/domains/" + URLEscape(z) + "/records", "limit=1"); },
        [](const nlohmann::json& j, const std::string&) { return j.contains("records") && j["records"].is_array(); });
  }

  std::string team_;
};

}  // namespace

DNSProviderFactory VercelFactory(const BuiltinOptions& options) {
  return MakeFactory("vercel", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("VERCEL_API_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "vercel", "VERCEL", {.TTL = 60, .PollingInterval = 5}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText(VercelErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<vercelProvider>(
        b.BaseURL("vercel", kVercelAPI), std::move(settings), b.V.Or("VERCEL_TEAM_ID", "")));
  });
}

}  // namespace quorvane::acme::providers
