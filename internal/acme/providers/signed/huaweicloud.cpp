// Huawei Cloud DNS (API v2 record sets, public zones), every request
// signed with the AK/SK scheme SDK-HMAC-SHA256. Follows
// support.huaweicloud.com: the "API Request Signing Guide" (devg-apisign:
// canonical request, string to sign, signature, X-Sdk-Date), the DNS "API
// Reference" (api-dns: "Querying Public Zones", "Querying Record Sets in a
// Zone", "Creating a Record Set", "Modifying a Record Set", "Deleting a
// Record Set") and the API Gateway's "Common Errors Related to IAM
// Authentication Information" (APIG.0301, "signature expired" past 15
// minutes). The record sets have the Designate v2 shape.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

class huaweicloudProvider final : public RESTProvider {
 public:
  huaweicloudProvider(std::string dns, RESTSettings settings)
      : RESTProvider(std::move(dns), std::move(settings)), d_{base_ + "/v2", "type=public", ""} {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Add);
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, ch, SetChange::Remove);
  }

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange how) const {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, DesignateZone(ctx, api_, d_, ch.FQDN));
    return DesignateTXT(ctx, api_, d_, zone, ch.FQDN, ch.Value, ttl_, how);
  }

  DesignateAPI d_;
};

}  // namespace

DNSProviderFactory HuaweiCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("huaweicloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string access, b.V.Require("HUAWEICLOUD_ACCESS_KEY_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("HUAWEICLOUD_SECRET_ACCESS_KEY"));
    QV_ASSIGN_OR_RETURN(std::string region, b.V.Require("HUAWEICLOUD_REGION"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "huaweicloud", "HUAWEICLOUD", {.TTL = 300, .MinTTL = 1}));
    settings.Api.SetErrorText([](const httpc::Response& res) {
      std::string dns = MessageAndCode(res.Body, "message", "code");
      return dns.empty() ? MessageAndCode(res.Body, "error_msg", "error_code") : dns;
    });
    settings.Api.SetTimeRefusal([](const httpc::Response& res) {
      return res.Status == 401 && StringAt(ParseBounded(res.Body), "error_msg").find("signature expired") !=
                                      std::string::npos;
    });
    const base::Clock& clock = b.Clock;
    // Host, X-Sdk-Date and Content-Type (when set) are signed, as the guide says.
    RequestSigning how{.Scheme = &kHuaweiSDK, .KeyID = access, .Secret = secret, .Region = "", .Service = "",
                       .DateHeader = "X-Sdk-Date", .BodyHashHeader = ""};
    settings.Api.SetSigner([how, &clock](httpc::Request& req) { SignRequest(req, how, clock.Now()); });
    return std::unique_ptr<DNSProvider>(std::make_unique<huaweicloudProvider>(
        b.BaseURL("huaweicloud", "https://dns." + region + ".myhuaweicloud.com"), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
