// Amazon Lightsail DNS zones (API 2016-11-28), JSON requests named by
// X-Amz-Target and signed with AWS Signature Version 4. Follows
// docs.aws.amazon.com/lightsail/2016-11-28/api-reference: "CreateDomainEntry",
// "DeleteDomainEntry", "GetDomain", "DomainEntry", "Operation" and "Common
// Errors". Lightsail keeps its DNS zones in us-east-1; a TXT entry's
// target is sent in quotes, as the zone file holds it.

#include <nlohmann/json.hpp>

#include "acme/providers/aws.h"
#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signed.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kLightsailAPI = "https://lightsail.us-east-1.amazonaws.com";
constexpr std::string_view kLightsailRegion = "us-east-1";

class lightsailProvider final : public DNSProvider {
 public:
  lightsailProvider(std::string base, std::string zone, SigV4Credentials creds, RESTSettings settings,
                    const base::Clock& clock)
      : base_(WithoutTrailingSlash(std::move(base))), zone_(Dotless(zone)), creds_(std::move(creds)),
        api_(std::move(settings.Api)), timing_(settings.Timing), clock_(clock) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string name, NameOf(ch));
    nlohmann::json entry = {{"name", name}, {"target", Quoted(ch.Value)}, {"type", "TXT"}};
    QV_ASSIGN_OR_RETURN(auto res, Call(ctx, "create record", "CreateDomainEntry",
                                       {{"domainName", zone_}, {"domainEntry", entry}}));
    return OperationOK("create record", res);
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string name, NameOf(ch));
    QV_ASSIGN_OR_RETURN(auto res, Call(ctx, "list records", "GetDomain", {{"domainName", zone_}}));
    const nlohmann::json* domain = res.contains("domain") ? &res["domain"] : nullptr;
    if (domain == nullptr || !domain->is_object()) {
      return api_.Fail("list records", "the answer holds no domain: " + Shown(res));
    }
    QV_ASSIGN_OR_RETURN(auto entries, ArrayAt(api_, "list records", *domain, "domainEntries", "domain entries"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", entries,
                                                  {.ID = "id", .Name = "name", .Type = "type", .Value = "target",
                                                   .TTL = ""}));
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return Dotless(n) == name; })) {
      for (const auto& e : entries) {
        if (IDOf(e) != id) continue;
        QV_ASSIGN_OR_RETURN(auto del, Call(ctx, "delete record", "DeleteDomainEntry",
                                           {{"domainName", zone_},
                                            {"domainEntry", {{"id", id}, {"name", e["name"]}, {"target", e["target"]},
                                                             {"type", "TXT"}}}}));
        QV_RETURN_IF_ERROR(OperationOK("delete record", del));
      }
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<std::string> NameOf(const DNSChallenge& ch) const {
    std::string name = Dotless(ch.FQDN);
    if (!InZone(name, zone_)) return api_.Fail("find zone", name + " lies outside the zone " + zone_ + " of DNS_ZONE");
    return name;
  }

  // One signed action; a refused request time says so.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view action,
                              const nlohmann::json& body) const {
    auto req = SignedAWSRequest({.Method = "POST", .Base = base_, .Path = "/", .Query = {}, .Body = body.dump(),
                                 .ContentType = "application/x-amz-json-1.1",
                                 .Header = {{"X-Amz-Target", "Lightsail_20161128." + std::string(action)}}},
                                creds_, kLightsailRegion, "lightsail", clock_.Now());
    if (!req) return api_.Fail(step, req.error().Message());
    QV_ASSIGN_OR_RETURN(httpc::Response res, api_.Send(ctx, step, std::move(*req)));
    if (res.Status < 200 || res.Status > 299) {
      const nlohmann::json err = ParseBounded(res.Body);
      const std::string message = StringAt(err, "message");
      if (message.starts_with("Signature expired") || message.starts_with("Signature not yet current")) {
        return RequestTimeRefused(api_, step, StringAt(err, "__type") + ": " + message);
      }
      return api_.StatusError(step, res);
    }
    const nlohmann::json j = ParseBounded(res.Body);
    if (!j.is_object()) return api_.Fail(step, "the answer is no JSON object: " + BodySnippet(res.Body));
    return j;
  }

  // An answer's operation that failed is an error with its code and details.
  Result<void> OperationOK(std::string_view step, const nlohmann::json& res) const {
    const nlohmann::json* op = res.contains("operation") ? &res["operation"] : nullptr;
    if (op == nullptr || !op->is_object()) return api_.Fail(step, "the answer holds no operation: " + Shown(res));
    if (StringAt(*op, "status") == "Failed") {
      return api_.Fail(step, StringAt(*op, "errorDetails") + " (" + StringAt(*op, "errorCode") + ")");
    }
    return Ok();
  }

  std::string base_, zone_;
  SigV4Credentials creds_;
  API api_;
  PropagationTiming timing_;
  const base::Clock& clock_;
};

}  // namespace

DNSProviderFactory LightsailFactory(const BuiltinOptions& options) {
  return MakeFactory("lightsail", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(auto creds, ReadAWSCredentials(b, "lightsail", ProfileVariable::Ignored));
    QV_ASSIGN_OR_RETURN(std::string zone, b.V.Require("DNS_ZONE"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "lightsail", "LIGHTSAIL",
                                                        {.PropagationTimeout = 120, .PollingInterval = 2}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "__type"); });
    return std::unique_ptr<DNSProvider>(std::make_unique<lightsailProvider>(
        b.BaseURL("lightsail", kLightsailAPI), std::move(zone), std::move(creds), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
