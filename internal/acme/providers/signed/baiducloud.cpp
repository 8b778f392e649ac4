// Baidu AI Cloud DNS (智能云解析, API v1 at dns.baidubce.com), requests
// signed with bce-auth-v1. Follows cloud.baidu.com/doc: Reference
// "生成认证字符串" (njwvz1yfu: prefix, canonical request, signing key,
// signature, x-bce-date) and DNS "解析记录相关接口" and "域名相关接口"
// (El4s7lssr: add record, list records by rr with marker paging, delete
// record; list zones), and the common error codes (RequestExpired,
// SignatureDoesNotMatch).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kBaiduAPI = "https://dns.baidubce.com";
// A signature holds this long from its timestamp: short, so that a
// signature that leaks is soon worthless and a clock far off is told.
constexpr int kBaiduExpiry = 300;
constexpr int kBaiduPage = 100;

// Host, x-bce-date and Content-Type (when set) are signed.
void SignBaidu(httpc::Request& req, const std::string& access, const std::string& secret, base::Time now) {
  auto parts = SplitSignedURL(req.URL);
  if (!parts) return;
  const std::string stamp = base::FormatRFC3339(now);
  std::vector<std::pair<std::string, std::string>> headers = {{"host", parts->Authority}, {"x-bce-date", stamp}};
  for (const auto& [k, v] : req.Header) {
    if (base::EqualFoldASCII(k, "Content-Type")) headers.emplace_back("content-type", v);
  }
  auto sig = BCEAuthorization(access, secret, req.Method, parts->Path, parts->Query, headers, stamp, kBaiduExpiry);
  req.Header.emplace_back("x-bce-date", stamp);
  req.Header.emplace_back("Authorization", sig.Authorization);
}

class baiducloudProvider final : public RESTProvider {
 public:
  baiducloudProvider(std::string base, RESTSettings settings) : RESTProvider(std::move(base), std::move(settings)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    nlohmann::json body = {{"rr", rel.empty() ? "@" : rel}, {"type", "TXT"}, {"value", ch.Value}, {"ttl", ttl_}};
    QV_ASSIGN_OR_RETURN(std::string token, ClientToken());
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, "create record",
                                                 JSONRequest("POST", base_ + "/v1/dns/zone/" + URLEscape(zone) +
                                                                         "/record?clientToken=" + token, body)));
    // The answer has no body; one that holds an error code, or is no JSON,
    // is no success.
    if (base::TrimSpace(res.Body).empty()) return Ok();
    const nlohmann::json j = ParseBounded(res.Body);
    if (!j.is_object()) return api_.Fail("create record", "the answer is no JSON: " + BodySnippet(res.Body));
    if (!StringAt(j, "code").empty()) return api_.Fail("create record", MessageAndCode(res.Body, "message", "code"));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone);
    if (rel.empty()) rel = "@";
    const std::string records = base_ + "/v1/dns/zone/" + URLEscape(zone) + "/record";
    QV_ASSIGN_OR_RETURN(auto items, Listing(ctx, "list records", records + "?rr=" + URLEscape(rel), "records"));
    QV_ASSIGN_OR_RETURN(auto listed, ReadRecords(api_, "list records", items,
                                                 {.ID = "id", .Name = "rr", .Type = "type", .Value = "value",
                                                  .TTL = "ttl"}));
    for (const auto& id : TXTRecordIDs(listed, ch.Value, [&](const std::string& n) { return n == rel; })) {
      QV_ASSIGN_OR_RETURN(std::string token, ClientToken());
      QV_RETURN_IF_ERROR(DeleteRecordByID(ctx, api_, records + "/" + URLEscape(id) + "?clientToken=" + token));
    }
    return Ok();
  }

 private:
  // Retried requests with the same token are done once; ours are not retried.
  static Result<std::string> ClientToken() {
    QV_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(16));
    return Hex(bytes);
  }

  // Every item of a listing paged by marker.
  Result<std::vector<nlohmann::json>> Listing(const base::Context& ctx, std::string_view step, const std::string& url,
                                              std::string_view key) const {
    const std::string first = url + (url.find('?') == std::string::npos ? "?" : "&") +
                              "maxKeys=" + std::to_string(kBaiduPage);
    return ListPages(ctx, api_, step, "", [&](const base::Context& c, const std::string& marker) -> Result<Page> {
      QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, step, Get(marker.empty() ? first : first + "&marker=" + URLEscape(marker))));
      QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, step, j, key, key));
      Page p{.Items = std::move(items), .Next = std::nullopt};
      if (j.value("isTruncated", false)) {
        std::string next = StringAt(j, "nextMarker");
        if (next.empty()) return api_.Fail(step, "a truncated listing names no next marker");
        p.Next = next;
      }
      return p;
    });
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto zones, Listing(ctx, "find zone", base_ + "/v1/dns/zone", "zones"));
    std::vector<std::string> names;
    for (const auto& z : zones) names.push_back(Dotless(StringAt(z, "name")));
    return FindZoneInListing(api_, fqdn, names);
  }
};

}  // namespace

DNSProviderFactory BaiduCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("baiducloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string access, b.V.Require("BAIDUCLOUD_ACCESS_KEY_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("BAIDUCLOUD_SECRET_ACCESS_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "baiducloud", "BAIDUCLOUD", {.TTL = 300, .MinTTL = 1}));
    const base::Clock& clock = b.Clock;
    settings.Api.SetSigner([access, secret, &clock](httpc::Request& req) { SignBaidu(req, access, secret, clock.Now()); });
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "code"); });
    settings.Api.SetTimeRefusal([](const httpc::Response& res) {
      const std::string code = StringAt(ParseBounded(res.Body), "code");
      return code == "RequestExpired" || code == "RequestTimeTooSkewed";
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<baiducloudProvider>(b.BaseURL("baiducloud", kBaiduAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
