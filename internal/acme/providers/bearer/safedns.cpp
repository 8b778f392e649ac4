// ANS SafeDNS (API v1, developers.ukfast.io/documentation/safedns): zones
// by name and their records, paged with page and per_page up to
// "meta.pagination.total_pages". The API key goes bare in Authorization;
// TXT content is sent in quotes, as zone files write it.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kSafeDNSAPI = "https://api.ukfast.io/safedns/v1";

// The first "errors" entry of an ANS error body.
std::string SafeDNSErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (!j.is_object() || !j.contains("errors") || !j["errors"].is_array() || j["errors"].empty()) return "";
  const auto& e = j["errors"][0];
  std::string title = StringAt(e, "title"), detail = StringAt(e, "detail");
  return detail.empty() ? title : title + ": " + detail;
}

bool SafeDNSMore(const nlohmann::json& j, int page) {
  if (!j.contains("meta") || !j["meta"].is_object() || !j["meta"].contains("pagination")) return false;
  return page < IntAt(j["meta"]["pagination"], "total_pages", 1);
}

class safeDNSProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"name", Dotless(ch.FQDN)}, {"type", "TXT"}, {"content", Quoted(ch.Value)}, {"ttl", ttl_}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "list records",
                                        [&](int page) { return RecordsURL(zone) + "?per_page=50&page=" + std::to_string(page); },
                                        "data", "records", SafeDNSMore));
    const std::string name = Dotless(ch.FQDN);
    return DeleteTXTRecords(ctx, api_, items, {}, ch.Value, [&](const std::string& n) { return Dotless(n) == name; },
                            [&](const std::string& id) { return RecordsURL(zone) + "/" + URLEscape(id); });
  }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& z) { return base_ + "/zones/" + URLEscape(z); },
        [](const nlohmann::json& j, const std::string& z) {
          return j.contains("data") && Dotless(StringAt(j["data"], "name")) == z;
        });
  }

  std::string RecordsURL(const std::string& zone) const { return base_ + "/zones/" + URLEscape(zone) + "/records"; }
};

}  // namespace

DNSProviderFactory SafeDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("safedns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("SAFEDNS_AUTH_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "safedns", "SAFEDNS", {.TTL = 120}));
    settings.Api.SetToken("Authorization", "", token);
    settings.Api.SetErrorText(SafeDNSErrorText);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<safeDNSProvider>(b.BaseURL("safedns", kSafeDNSAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
