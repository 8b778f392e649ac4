// JD Cloud DNS (the 云解析 OpenAPI v2 on domainservice.jdcloud-api.com), every
// request signed with JDCLOUD2-HMAC-SHA256. Follows JD Cloud's "签名算法"
// pages on docs.jdcloud.com and the signer of its official SDK
// (jdcloud-sdk-python, core/signer.py): canonical request, x-jdcloud-date in
// basic ISO 8601 form and x-jdcloud-nonce among the signed headers, the
// date/region/service/jdcloud2_request scope under "JDCLOUD2" and the
// secret, the service named by its host. And the DNS API reference:
// describeDomains (GET /v2/regions/{regionId}/domain, pageNumber, pageSize;
// dataList, totalPage), describeResourceRecord (GET
// .../domain/{domainId}/ResourceRecord with search), createResourceRecord
// (POST, req AddRR: hostRecord, hostValue, ttl, type, viewValue),
// deleteResourceRecord (DELETE .../ResourceRecord/{resourceRecordId}) and
// describeViewTree (view -1 by default); answers carry requestId and, on
// failure, error {code, status, message}, as the official SDKs read them.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/random.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kJDCloudAPI = "https://domainservice.jdcloud-api.com";
constexpr std::string_view kJDCloudService = "domainservice";
// Listings ask for this many items a page.
constexpr int kJDCloudPage = 100;
// The default line, which every record without a line of its own answers.
constexpr int kJDCloudDefaultView = -1;

// "<message> (<status>)" of an answer's error object; empty without one.
std::string JDCloudMessage(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "";
  const auto& e = j["error"];
  std::string status = StringAt(e, "status");
  if (status.empty() && e.contains("code") && e["code"].is_number_integer()) {
    status = std::to_string(e["code"].get<long long>());
  }
  const std::string message = StringAt(e, "message");
  if (status.empty()) return message.empty() ? "an error without a message" : message;
  return (message.empty() ? std::string("error") : message) + " (" + status + ")";
}

class jdcloudProvider final : public RESTProvider {
 public:
  jdcloudProvider(std::string base, RESTSettings settings, std::string region)
      : RESTProvider(std::move(base), std::move(settings)), region_(std::move(region)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    nlohmann::json req = {{"hostRecord", Host(ch.FQDN, zone)}, {"hostValue", ch.Value}, {"ttl", ttl_},
                          {"type", "TXT"}, {"viewValue", kJDCloudDefaultView}};
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "create record",
                                          JSONRequest("POST", RecordsURL(zone), nlohmann::json{{"req", req}})));
    const nlohmann::json* rr = nullptr;
    if (j.is_object() && j.contains("result") && j["result"].is_object() && j["result"].contains("dataList")) {
      rr = &j["result"]["dataList"];
    }
    if (rr == nullptr || IDOf(*rr).empty()) return api_.Fail("create record", "the answer names no record: " + Shown(j));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string host = Host(ch.FQDN, zone);
    // search matches host records that contain it; only ours is kept below.
    const std::string list = RecordsURL(zone) + "?search=" + URLEscape(host) +
                             "&pageSize=" + std::to_string(kJDCloudPage) + "&pageNumber=";
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "list records",
                                        [&](int page) { return list + std::to_string(page); }, "result/dataList",
                                        "records", MorePages));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "id", .Name = "hostRecord", .Type = "type",
                                                   .Value = "hostValue", .TTL = "ttl"}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == host; })) {
      httpc::Request req;
      req.Method = "DELETE";
      req.URL = RecordsURL(zone) + "/" + URLEscape(id);
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "delete record", std::move(req)));
      // A record that is gone already is what we wanted.
      if (res.Status == 404) continue;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("delete record", res);
      if (auto msg = JDCloudMessage(ParseBounded(res.Body)); !msg.empty()) {
        return api_.Fail("delete record", "the provider refused: " + BodySnippet(msg));
      }
    }
    return Ok();
  }

 private:
  std::string DomainsURL() const { return base_ + "/v2/regions/" + URLEscape(region_) + "/domain"; }
  std::string RecordsURL(const ZoneRef& zone) const {
    return DomainsURL() + "/" + URLEscape(zone.ID) + "/ResourceRecord";
  }

  static std::string Host(std::string_view fqdn, const ZoneRef& zone) {
    const std::string rel = RelativeName(Dotless(fqdn), zone.Name);
    return rel.empty() ? "@" : rel;
  }

  static bool MorePages(const nlohmann::json& j, int page) {
    if (!j.is_object() || !j.contains("result")) return false;
    return page < IntAt(j["result"], "totalPage", 0);
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    const std::string list = DomainsURL() + "?pageSize=" + std::to_string(kJDCloudPage) + "&pageNumber=";
    QV_ASSIGN_OR_RETURN(auto zones, ListNumberedPages(
                                        ctx, api_, "find zone",
                                        [&](int page) { return list + std::to_string(page); }, "result/dataList",
                                        "zones", MorePages));
    return ZoneFromListing(api_, fqdn, zones, "domainName", "id");
  }

  std::string region_;
};

}  // namespace

DNSProviderFactory JDCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("jdcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string access, b.V.Require("JDCLOUD_ACCESS_KEY_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("JDCLOUD_ACCESS_KEY_SECRET"));
    const std::string region = b.V.Or("JDCLOUD_REGION_ID", "cn-north-1");
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "jdcloud", "JDCLOUD", {.TTL = 120}));
    RequestSigning how{.Scheme = &kJDCloud2, .KeyID = access, .Secret = secret, .Region = region,
                       .Service = std::string(kJDCloudService), .DateHeader = "x-jdcloud-date", .BodyHashHeader = ""};
    const base::Clock& clock = b.Clock;
    settings.Api.SetSigner([how, &clock](httpc::Request& req) {
      // Without a nonce from the random source the request goes unsigned,
      // and the service refuses it.
      auto nonce = base::RandomBytes(16);
      if (!nonce) return;
      SignRequest(req, how, clock.Now(), {{"x-jdcloud-nonce", Hex(*nonce)}});
    });
    settings.Api.SetErrorText([](const httpc::Response& res) { return JDCloudMessage(ParseBounded(res.Body)); });
    settings.Api.SetAnswerCheck(JDCloudMessage);
    const auto now = [&clock] { return clock.Now(); };
    settings.Api.SetTimeRefusal([now](const httpc::Response& res) {
      return (res.Status == 400 || res.Status == 401 || res.Status == 403) &&
             DateFarFrom(res, now(), std::chrono::minutes(5));
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<jdcloudProvider>(b.BaseURL("jdcloud", kJDCloudAPI), std::move(settings), region));
  });
}

}  // namespace quorvane::acme::providers
