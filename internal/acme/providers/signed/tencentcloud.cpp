// Tencent Cloud DNS (DNSPod, API 3.0 version 2021-03-23), requests signed
// with TC3-HMAC-SHA256. Follows cloud.tencent.com/document/api/1427:
// "Signature v3" (56189), "DescribeDomainList" (56172), "CreateRecord"
// (56180), "DescribeRecordList" (56166), "DeleteRecord" (56176) and the
// common error codes. Every answer, errors too, comes with status 200
// inside "Response".

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDNSPodAPI = "https://dnspod.tencentcloudapi.com";

class tencentcloudProvider final : public DNSProvider {
 public:
  tencentcloudProvider(TC3Client tc, RESTSettings settings)
      : tc_(std::move(tc)), api_(std::move(settings.Api)), ttl_(settings.TTL), timing_(settings.Timing) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    nlohmann::json params = {{"Domain", zone}, {"SubDomain", rel.empty() ? "@" : rel}, {"RecordType", "TXT"},
                             {"RecordLine", "默认"}, {"Value", ch.Value}, {"TTL", ttl_}};
    QV_ASSIGN_OR_RETURN(auto res, tc_.Call(ctx, api_, "create record", "CreateRecord", params));
    if (IDOf(res, "RecordId").empty()) return api_.Fail("create record", "the answer names no record: " + Shown(res));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    if (rel.empty()) rel = "@";
    nlohmann::json params = {{"Domain", zone}, {"Subdomain", rel}, {"RecordType", "TXT"}};
    QV_ASSIGN_OR_RETURN(auto items, tc_.List(ctx, api_, "list records", "DescribeRecordList", params,
                                               "RecordList", "RecordCountInfo", "TotalCount",
                                               "ResourceNotFound.NoDataOfRecord"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "RecordId", .Name = "Name", .Type = "Type", .Value = "Value",
                                                   .TTL = "TTL"}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      nlohmann::json del = {{"Domain", zone}, {"RecordId", std::stoll(id)}};
      QV_ASSIGN_OR_RETURN(auto res, tc_.Call(ctx, api_, "delete record", "DeleteRecord", del,
                                             "ResourceNotFound.NoDataOfRecord"));
      (void)res;
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto items, tc_.List(ctx, api_, "find zone", "DescribeDomainList", nlohmann::json::object(),
                                               "DomainList", "DomainCountInfo", "AllTotal",
                                               "ResourceNotFound.NoDataOfDomain"));
    std::vector<std::string> zones;
    for (const auto& d : items) zones.push_back(Dotless(StringAt(d, "Name")));
    return FindZoneInListing(api_, fqdn, zones);
  }

  TC3Client tc_;
  API api_;
  int ttl_;
  PropagationTiming timing_;
};

}  // namespace

DNSProviderFactory TencentCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("tencentcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string id, b.V.Require("TENCENTCLOUD_SECRET_ID"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("TENCENTCLOUD_SECRET_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "tencentcloud", "TENCENTCLOUD", {.TTL = 600, .MinTTL = 1}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "Message", "Code"); });
    TC3Client tc{.Base = WithoutTrailingSlash(b.BaseURL("tencentcloud", kDNSPodAPI)), .Service = "dnspod",
                 .Version = "2021-03-23", .Region = b.V.Or("TENCENTCLOUD_REGION", ""), .SecretID = id,
                 .SecretKey = key, .SessionToken = b.V.Or("TENCENTCLOUD_SESSION_TOKEN", ""), .Clock = &b.Clock};
    return std::unique_ptr<DNSProvider>(std::make_unique<tencentcloudProvider>(std::move(tc), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
