// Volcengine DNS (TrafficRoute DNS OpenAPI, version 2018-08-01), requests
// signed with HMAC-SHA256 over X-Date and X-Content-Sha256 under a
// date/region/service/request scope. Follows volcengine.com/docs/6758:
// "调用方式" (155088: host dns.volcengineapi.com, service DNS, region
// cn-north-1, X-Expires 900 s), "ListZones", "CreateRecord" (155104),
// "ListRecords", "DeleteRecord", and the common parameters and signature
// pages of the OpenAPI (docs 6369 and 6766: Authorization, X-Date,
// SignatureDoesNotMatch, InvalidTimestamp). Errors come in
// ResponseMetadata.Error.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kVolcVersion = "2018-08-01";
// Listings ask for this many items a page.
constexpr int kVolcPage = 100;

const nlohmann::json* VolcError(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("ResponseMetadata") || !j["ResponseMetadata"].is_object()) return nullptr;
  const auto& meta = j["ResponseMetadata"];
  if (!meta.contains("Error") || !meta["Error"].is_object()) return nullptr;
  return &meta["Error"];
}

std::string VolcMessage(const nlohmann::json& j) {
  const nlohmann::json* err = VolcError(j);
  if (err == nullptr) return "";
  return StringAt(*err, "Message") + " (" + StringAt(*err, "Code") + ")";
}

class volcengineProvider final : public RESTProvider {
 public:
  volcengineProvider(std::string base, RESTSettings settings) : RESTProvider(std::move(base), std::move(settings)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    nlohmann::json body = {{"ZID", std::stoll(zone.ID)}, {"Host", rel.empty() ? "@" : rel}, {"Type", "TXT"},
                           {"Value", ch.Value}, {"TTL", ttl_}};
    QV_ASSIGN_OR_RETURN(auto res, api_.JSON(ctx, "create record", JSONRequest("POST", URL("CreateRecord"), body)));
    if (IDOf(ResultOf(res), "RecordID").empty()) {
      return api_.Fail("create record", "the answer names no record: " + Shown(res));
    }
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    if (rel.empty()) rel = "@";
    const std::string list = URL("ListRecords") + "&ZID=" + URLEscape(zone.ID) + "&Host=" + URLEscape(rel) +
                             "&Type=TXT&PageSize=" + std::to_string(kVolcPage);
    QV_ASSIGN_OR_RETURN(auto items, ListNumberedPages(
                                        ctx, api_, "list records",
                                        [&](int page) { return list + "&PageNumber=" + std::to_string(page); },
                                        "Result/Records", "records", MoreAfter("TotalCount")));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "RecordID", .Name = "Host", .Type = "Type", .Value = "Value",
                                                   .TTL = "TTL"}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return n == rel; })) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "delete record",
                                              JSONRequest("POST", URL("DeleteRecord"), {{"RecordID", id}})));
      const nlohmann::json j = ParseBounded(res.Body);
      const nlohmann::json* err = VolcError(j);
      // A record that is gone already is what we wanted.
      if (err != nullptr && StringAt(*err, "Code").starts_with("RecordNotFound")) continue;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("delete record", res);
      if (err != nullptr) return api_.Fail("delete record", VolcMessage(j));
    }
    return Ok();
  }

 private:
  std::string URL(std::string_view action) const {
    return base_ + "/?Action=" + std::string(action) + "&Version=" + std::string(kVolcVersion);
  }

  static const nlohmann::json& ResultOf(const nlohmann::json& j) {
    static const nlohmann::json kNone = nlohmann::json::object();
    return j.is_object() && j.contains("Result") && j["Result"].is_object() ? j["Result"] : kNone;
  }

  // Whether a page of a listing whose total is Result.<total> has more
  // after it; the service may hold pages smaller than asked for, and says
  // how large in PageSize.
  static std::function<bool(const nlohmann::json&, int)> MoreAfter(std::string total) {
    return [total](const nlohmann::json& j, int page) {
      const long long size = IntAt(ResultOf(j), "PageSize", kVolcPage);
      return size > 0 && static_cast<long long>(page) * size < IntAt(ResultOf(j), total, 0);
    };
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    const std::string list = URL("ListZones") + "&PageSize=" + std::to_string(kVolcPage);
    QV_ASSIGN_OR_RETURN(auto zones, ListNumberedPages(
                                        ctx, api_, "find zone",
                                        [&](int page) { return list + "&PageNumber=" + std::to_string(page); },
                                        "Result/Zones", "zones", MoreAfter("Total")));
    return ZoneFromListing(api_, fqdn, zones, "ZoneName", "ZID");
  }
};

}  // namespace

DNSProviderFactory VolcengineFactory(const BuiltinOptions& options) {
  return MakeFactory("volcengine", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string access, b.V.Require("VOLC_ACCESSKEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("VOLC_SECRETKEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "volcengine", "VOLC",
                                                        {.TTL = 600, .MinTTL = 1, .HTTPTimeout = 15,
                                                         .PropagationTimeout = 240, .PollingInterval = 10}));
    const std::string scheme = b.V.Or("VOLC_SCHEME", "https");
    if (scheme != "https" && scheme != "http") return Error("VOLC_SCHEME: not http or https: " + base::Quote(scheme));
    const std::string usual = scheme + "://" + b.V.Or("VOLC_HOST", "dns.volcengineapi.com");
    RequestSigning how{.Scheme = &kVolcengine, .KeyID = access, .Secret = secret,
                       .Region = b.V.Or("VOLC_REGION", "cn-north-1"), .Service = "DNS", .DateHeader = "X-Date",
                       .BodyHashHeader = "X-Content-Sha256"};
    const base::Clock& clock = b.Clock;
    settings.Api.SetSigner([how, &clock](httpc::Request& req) { SignRequest(req, how, clock.Now()); });
    settings.Api.SetErrorText([](const httpc::Response& res) { return VolcMessage(ParseBounded(res.Body)); });
    settings.Api.SetAnswerCheck(VolcMessage);
    settings.Api.SetTimeRefusal([](const httpc::Response& res) {
      const nlohmann::json j = ParseBounded(res.Body);
      const nlohmann::json* err = VolcError(j);
      return err != nullptr && StringAt(*err, "Code") == "InvalidTimestamp";
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<volcengineProvider>(b.BaseURL("volcengine", usual), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
