// Alibaba Cloud ESA (Edge Security Acceleration, API version 2024-09-10),
// RPC requests signed as alidns signs them (method V2, HMAC-SHA1 with a
// nonce). Follows alibabacloud.com/help/en/edge-security-acceleration/esa:
// "api-esa-2024-09-10-createrecord" (SiteId, RecordName, Type, Data with
// its Value, Ttl of 30 to 86400 or 1 for automatic), "ListSites",
// "ListRecords" (RecordName with RecordMatchType exact, PageNumber,
// PageSize, TotalCount) and "DeleteRecord", with the RPC mechanism pages
// alidns.cpp names. A RAM role's key comes from the instance metadata
// service, as for alidns.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kESAAPI = "https://esa.cn-hangzhou.aliyuncs.com";
constexpr std::string_view kAliMetadata = "http://100.100.100.200";

class aliesaProvider final : public DNSProvider {
 public:
  aliesaProvider(std::unique_ptr<AliRPCClient> rpc, RESTSettings settings)
      : rpc_(std::move(rpc)), api_(std::move(settings.Api)), ttl_(settings.TTL), timing_(settings.Timing) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef site, FindSite(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto j, rpc_->Call(ctx, api_, "create record", "CreateRecord",
                                          {{"SiteId", site.ID}, {"RecordName", Dotless(ch.FQDN)}, {"Type", "TXT"},
                                           {"Data", nlohmann::json({{"Value", ch.Value}}).dump()},
                                           {"Ttl", std::to_string(ttl_)}}));
    if (IDOf(j, "RecordId").empty()) return api_.Fail("create record", "the answer names no record: " + Shown(j));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef site, FindSite(ctx, ch.FQDN));
    const std::string name = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto items, rpc_->List(ctx, api_, "list records", "ListRecords",
                                               {{"SiteId", site.ID}, {"RecordName", name},
                                                {"RecordMatchType", "exact"}, {"Type", "TXT"}},
                                               "Records", "records"));
    for (const auto& r : items) {
      const nlohmann::json* data = r.is_object() && r.contains("Data") && r["Data"].is_object() ? &r["Data"] : nullptr;
      if (data == nullptr) return api_.Fail("list records", "a record holds no data: " + Shown(r));
      if (StringAt(r, "RecordType") != "TXT" || Dotless(StringAt(r, "RecordName")) != name ||
          Unquoted(StringAt(*data, "Value")) != ch.Value) {
        continue;
      }
      const std::string id = IDOf(r, "RecordId");
      if (id.empty()) return api_.Fail("list records", "a record has no id: " + Shown(r));
      QV_ASSIGN_OR_RETURN(auto j, rpc_->Call(ctx, api_, "delete record", "DeleteRecord", {{"RecordId", id}}));
      (void)j;
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<ZoneRef> FindSite(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto sites, rpc_->List(ctx, api_, "find zone", "ListSites", {}, "Sites", "sites"));
    return ZoneFromListing(api_, fqdn, sites, "SiteName", "SiteId");
  }

  std::unique_ptr<AliRPCClient> rpc_;
  API api_;
  int ttl_;
  PropagationTiming timing_;
};

}  // namespace

DNSProviderFactory AliESAFactory(const BuiltinOptions& options) {
  return MakeFactory("aliesa", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    std::string role = b.V.Or("ALIESA_RAM_ROLE", "");
    AliCredentials creds;
    if (role.empty()) {
      QV_ASSIGN_OR_RETURN(creds.AccessKeyID, b.V.Require("ALIESA_ACCESS_KEY"));
      QV_ASSIGN_OR_RETURN(creds.AccessKeySecret, b.V.Require("ALIESA_SECRET_KEY"));
      creds.SecurityToken = b.V.Or("ALIESA_SECURITY_TOKEN", "");
    }
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "aliesa", "ALIESA", {.TTL = 120, .MinTTL = 30}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "Message", "Code"); });
    auto rpc = std::make_unique<AliRPCClient>(WithoutTrailingSlash(b.BaseURL("aliesa", kESAAPI)), "2024-09-10",
                                              std::move(creds), role,
                                              WithoutTrailingSlash(b.BaseURL("aliesa-metadata", kAliMetadata)), b.Clock);
    return std::unique_ptr<DNSProvider>(std::make_unique<aliesaProvider>(std::move(rpc), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
