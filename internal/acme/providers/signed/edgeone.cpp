// Tencent EdgeOne (API 3.0, service teo, version 2022-09-01): DNS records
// of a site, requests signed with TC3-HMAC-SHA256. Follows edgeone.ai's
// API documentation: "Signature v3", "DescribeZones" (filter zone-name),
// "CreateDnsRecord", "DescribeDnsRecords" (filters name and type) and
// "DeleteDnsRecords". Record names are full names; TTLs run from 60 s.
// EDGEONE_ZONES_MAPPING names the site ID of zones beforehand.

#include <map>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kEdgeOneAPI = "https://teo.tencentcloudapi.com";

nlohmann::json EdgeOneFilter(std::string_view name, std::string_view value) {
  return {{"Name", name}, {"Values", nlohmann::json::array({value})}};
}

class edgeoneProvider final : public DNSProvider {
 public:
  edgeoneProvider(TC3Client tc, RESTSettings settings, std::map<std::string, std::string> mapping)
      : tc_(std::move(tc)), api_(std::move(settings.Api)), ttl_(settings.TTL), timing_(settings.Timing),
        mapping_(std::move(mapping)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    nlohmann::json params = {{"ZoneId", zone_id}, {"Name", Dotless(ch.FQDN)}, {"Type", "TXT"}, {"Content", ch.Value},
                             {"TTL", ttl_}};
    QV_ASSIGN_OR_RETURN(auto res, tc_.Call(ctx, api_, "create record", "CreateDnsRecord", params));
    if (IDOf(res, "RecordId").empty()) return api_.Fail("create record", "the answer names no record: " + Shown(res));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone_id, FindZone(ctx, ch.FQDN));
    const std::string name = Dotless(ch.FQDN);
    nlohmann::json params = {{"ZoneId", zone_id},
                             {"Filters", nlohmann::json::array({EdgeOneFilter("name", name), EdgeOneFilter("type", "TXT")})}};
    QV_ASSIGN_OR_RETURN(auto items, tc_.List(ctx, api_, "list records", "DescribeDnsRecords", params, "DnsRecords", "",
                                             "TotalCount"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "RecordId", .Name = "Name", .Type = "Type", .Value = "Content",
                                                   .TTL = "TTL"}));
    auto ids = TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return Dotless(n) == name; });
    if (ids.empty()) return Ok();
    nlohmann::json del = {{"ZoneId", zone_id}, {"RecordIds", ids}};
    QV_ASSIGN_OR_RETURN(auto res, tc_.Call(ctx, api_, "delete record", "DeleteDnsRecords", del));
    (void)res;
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  // The site ID of the zone of fqdn: from the mapping, else the longest
  // candidate the account has a site for.
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    std::vector<std::string> mapped;
    for (const auto& [zone, id] : mapping_) mapped.push_back(zone);
    if (auto best = LongestZone(fqdn, mapped)) return mapping_.at(*best);
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      nlohmann::json params = {{"Filters", nlohmann::json::array({EdgeOneFilter("zone-name", candidate)})}};
      QV_ASSIGN_OR_RETURN(auto zones, tc_.List(ctx, api_, "find zone", "DescribeZones", params, "Zones", "", "TotalCount"));
      for (const auto& z : zones) {
        if (Dotless(StringAt(z, "ZoneName")) == candidate && !StringAt(z, "ZoneId").empty()) return StringAt(z, "ZoneId");
      }
    }
    return api_.Fail("find zone", "no site of this account holds " + Dotless(fqdn));
  }

  TC3Client tc_;
  API api_;
  int ttl_;
  PropagationTiming timing_;
  std::map<std::string, std::string> mapping_;
};

// "example.org:id1,example.com:id2".
Result<std::map<std::string, std::string>> EdgeOneMapping(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto raw : base::Split(text, ",")) {
    std::string_view item = base::TrimSpace(raw);
    if (item.empty()) continue;
    auto colon = item.find(':');
    std::string zone = colon == std::string_view::npos ? "" : Dotless(base::TrimSpace(item.substr(0, colon)));
    std::string id = colon == std::string_view::npos ? "" : std::string(base::TrimSpace(item.substr(colon + 1)));
    if (zone.empty() || id.empty()) {
      return Error("EDGEONE_ZONES_MAPPING: not zone:site-id pairs separated by commas: " + base::Quote(item));
    }
    out[zone] = id;
  }
  return out;
}

}  // namespace

DNSProviderFactory EdgeOneFactory(const BuiltinOptions& options) {
  return MakeFactory("edgeone", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string id, b.V.Require("EDGEONE_SECRET_ID"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("EDGEONE_SECRET_KEY"));
    QV_ASSIGN_OR_RETURN(auto mapping, EdgeOneMapping(b.V.Or("EDGEONE_ZONES_MAPPING", "")));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "edgeone", "EDGEONE",
                                                        {.TTL = 60, .MinTTL = 60, .PropagationTimeout = 1200,
                                                         .PollingInterval = 30}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "Message", "Code"); });
    TC3Client tc{.Base = WithoutTrailingSlash(b.BaseURL("edgeone", kEdgeOneAPI)), .Service = "teo",
                 .Version = "2022-09-01", .Region = b.V.Or("EDGEONE_REGION", ""), .SecretID = id, .SecretKey = key,
                 .SessionToken = b.V.Or("EDGEONE_SESSION_TOKEN", ""), .Clock = &b.Clock};
    return std::unique_ptr<DNSProvider>(
        std::make_unique<edgeoneProvider>(std::move(tc), std::move(settings), std::move(mapping)));
  });
}

}  // namespace quorvane::acme::providers
