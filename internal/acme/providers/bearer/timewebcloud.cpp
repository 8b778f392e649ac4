// Timeweb Cloud (timeweb.cloud/api-docs, "Домены": domain info, DNS
// records of a domain with limit and offset, create and delete); bearer
// token. The reference could not be reached from here; this follows the
// shapes its v1 API documents: records hold their subdomain and value in
// "data", listings report "meta.total".

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kTimewebAPI = "https://api.timeweb.cloud/api/v1";
constexpr int kTimewebPage = 100;

class timewebProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"type", "TXT"}, {"value", ch.Value}, {"subdomain", RelativeName(Dotless(ch.FQDN), zone)}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, JSONRequest("POST", RecordsURL(zone), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto items, ListPages(ctx, api_, "list records", "0",
                                              [&](const base::Context& c, const std::string& offset) -> Result<Page> {
                                                QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "list records", Get(RecordsURL(zone) + "?limit=" + std::to_string(kTimewebPage) + "&offset=" + offset)));
                                                QV_ASSIGN_OR_RETURN(auto got, ArrayAt(api_, "list records", j, "dns_records", "records"));
                                                long long next = std::stoll(offset) + static_cast<long long>(got.size());
                                                long long total = j.contains("meta") ? IntAt(j["meta"], "total", 0) : 0;
                                                Page p{.Items = {}, .Next = std::nullopt};
                                                for (auto& r : got) {
                                                  // The name and value sit in "data".
                                                  nlohmann::json flat = {{"id", r.is_object() ? r.value("id", nlohmann::json()) : nlohmann::json()},
                                                                         {"type", r.is_object() ? r.value("type", nlohmann::json()) : nlohmann::json()}};
                                                  if (r.is_object() && r.contains("data") && r["data"].is_object()) {
                                                    flat["name"] = r["data"].value("subdomain", nlohmann::json());
                                                    flat["content"] = r["data"].value("value", nlohmann::json());
                                                  }
                                                  p.Items.push_back(std::move(flat));
                                                }
                                                if (!got.empty() && next < total) p.Next = std::to_string(next);
                                                return p;
                                              }));
    return DeleteTXTRecords(ctx, api_, items, {}, ch.Value,
                            [&](const std::string& n) { return Dotless(n) == rel; },
                            [&](const std::string& id) { return RecordsURL(zone) + "/" + URLEscape(id); });
  }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    return api_.ProbeZone(
        ctx, fqdn, [&](const std::string& z) { return base_ + "/domains/" + URLEscape(z); },
        [](const nlohmann::json& j, const std::string& z) {
          return j.contains("domain") && Dotless(StringAt(j["domain"], "fqdn")) == z;
        });
  }

  std::string RecordsURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone) + "/dns-records"; }
};

}  // namespace

DNSProviderFactory TimewebCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("timewebcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("TIMEWEBCLOUD_AUTH_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "timewebcloud", "TIMEWEBCLOUD", {.HTTPTimeout = 10}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "error_code"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<timewebProvider>(b.BaseURL("timewebcloud", kTimewebAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
