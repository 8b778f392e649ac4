// Alibaba Cloud DNS (RPC API, version 2015-01-09), requests signed with
// the RPC signature (HMAC-SHA1). Follows alibabacloud.com/help/en/sdk/
// product-overview/rpc-mechanism (common parameters, signature, the
// DescribeRegions worked example pinned in signed_test.cpp) and the
// Alibaba Cloud DNS API reference: DescribeDomains, AddDomainRecord,
// DescribeSubDomainRecords, DeleteDomainRecord (PageNumber and PageSize).
// A RAM role's key comes from the ECS instance metadata service
// ("latest/meta-data/ram/security-credentials/<role>").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kAliDNSAPI = "https://alidns.aliyuncs.com";
constexpr std::string_view kAliMetadata = "http://100.100.100.200";
class alidnsProvider final : public DNSProvider {
 public:
  alidnsProvider(std::unique_ptr<AliRPCClient> rpc, RESTSettings settings, std::string line)
      : rpc_(std::move(rpc)), api_(std::move(settings.Api)), ttl_(settings.TTL), timing_(settings.Timing),
        line_(std::move(line)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    QV_ASSIGN_OR_RETURN(auto j, rpc_->Call(ctx, api_, "create record", "AddDomainRecord",
                                          {{"DomainName", zone}, {"RR", rel.empty() ? "@" : rel}, {"Type", "TXT"},
                                           {"Value", ch.Value}, {"TTL", std::to_string(ttl_)}, {"Line", line_}}));
    if (IDOf(j, "RecordId").empty()) return api_.Fail("create record", "the answer names no record: " + Shown(j));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string name = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto items, rpc_->List(ctx, api_, "list records", "DescribeSubDomainRecords",
                                               {{"SubDomain", name}, {"Type", "TXT"}, {"DomainName", zone}},
                                               "DomainRecords/Record", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "RecordId", .Name = "RR", .Type = "Type", .Value = "Value",
                                                   .TTL = "TTL"}));
    std::string rel = RelativeName(name, zone);
    if (rel.empty()) rel = "@";
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      QV_ASSIGN_OR_RETURN(auto j, rpc_->Call(ctx, api_, "delete record", "DeleteDomainRecord", {{"RecordId", id}}));
      (void)j;
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto items, rpc_->List(ctx, api_, "find zone", "DescribeDomains", {}, "Domains/Domain",
                                               "domains"));
    std::vector<std::string> zones;
    for (const auto& d : items) zones.push_back(Dotless(StringAt(d, "DomainName")));
    return FindZoneInListing(api_, fqdn, zones);
  }

  std::unique_ptr<AliRPCClient> rpc_;
  API api_;
  int ttl_;
  PropagationTiming timing_;
  std::string line_;
};

}  // namespace

DNSProviderFactory AliDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("alidns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    std::string role = b.V.Or("ALICLOUD_RAM_ROLE", "");
    AliCredentials creds;
    if (role.empty()) {
      QV_ASSIGN_OR_RETURN(creds.AccessKeyID, b.V.Require("ALICLOUD_ACCESS_KEY"));
      QV_ASSIGN_OR_RETURN(creds.AccessKeySecret, b.V.Require("ALICLOUD_SECRET_KEY"));
      creds.SecurityToken = b.V.Or("ALICLOUD_SECURITY_TOKEN", "");
    }
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "alidns", "ALICLOUD",
                                                        {.TTL = 600, .MinTTL = 1, .HTTPTimeout = 10}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "Message", "Code"); });
    auto rpc = std::make_unique<AliRPCClient>(WithoutTrailingSlash(b.BaseURL("alidns", kAliDNSAPI)), "2015-01-09",
                                              std::move(creds), role,
                                              WithoutTrailingSlash(b.BaseURL("alidns-metadata", kAliMetadata)), b.Clock);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<alidnsProvider>(std::move(rpc), std::move(settings), b.V.Or("ALICLOUD_LINE", "default")));
  });
}

}  // namespace quorvane::acme::providers
