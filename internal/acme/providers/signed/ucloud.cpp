// UCloud domain service (UDNR API on api.ucloud.cn): a domain's resolution
// records, every request carrying PublicKey and the SHA-1 Signature of its
// sorted parameters followed by the private key. Follows UCloud's pages
// "签名算法" (docs.ucloud.cn/api/summary/signature: raw values, names in
// ascending order, the private key appended, hex SHA-1), "添加解析记录 -
// UdnrDomainDNSAdd" (Dn, RecordName, DnsType, Content, TTL as text),
// "获取域名解析记录 - UdnrDomainDNSQuery" (Dn; every record in Data) and
// "删除解析记录 - UdnrDeleteDnsRecord" (Dn, RecordName, DnsType, Content);
// answers carry RetCode (0 for success) and Message. The signature holds
// no time, so no clock of ours can make it stale.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/signing.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kUCloudAPI = "https://api.ucloud.cn";

using UCloudParams = std::vector<std::pair<std::string, std::string>>;

// "<Message> (RetCode <n>)" of an answer whose RetCode is not 0; empty for
// success and for bodies that are no UCloud answer.
std::string UCloudFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("RetCode") || !j["RetCode"].is_number_integer()) return "";
  const long long code = j["RetCode"].get<long long>();
  if (code == 0) return "";
  const std::string msg = StringAt(j, "Message");
  return (msg.empty() ? std::string("refused") : msg) + " (RetCode " + std::to_string(code) + ")";
}

class ucloudProvider final : public RESTProvider {
 public:
  ucloudProvider(std::string base, RESTSettings settings, std::string public_key, std::string private_key,
                 std::string region, std::string project)
      : RESTProvider(std::move(base), std::move(settings)), public_key_(std::move(public_key)),
        private_key_(std::move(private_key)), region_(std::move(region)), project_(std::move(project)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "create record", "UdnrDomainDNSAdd",
                                     {{"Dn", zone}, {"RecordName", Host(ch.FQDN, zone)}, {"DnsType", "TXT"},
                                      {"Content", ch.Value}, {"TTL", std::to_string(ttl_)}}));
    (void)j;
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string host = Host(ch.FQDN, zone);
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "list records", "UdnrDomainDNSQuery", {{"Dn", zone}}));
    if (!j.contains("Data") || !j["Data"].is_array()) return api_.Fail("list records", "the answer lists no records");
    bool ours = false;
    for (const auto& r : j["Data"]) {
      if (!r.is_object()) return api_.Fail("list records", "a record is no object: " + Shown(r));
      ours = ours || (StringAt(r, "DnsType") == "TXT" && StringAt(r, "RecordName") == host &&
                      Unquoted(StringAt(r, "Content")) == ch.Value);
    }
    if (!ours) return Ok();
    // Records are named by their content: only our value goes.
    QV_ASSIGN_OR_RETURN(auto del, Call(ctx, "delete record", "UdnrDeleteDnsRecord",
                                       {{"Dn", zone}, {"RecordName", host}, {"DnsType", "TXT"}, {"Content", ch.Value}}));
    (void)del;
    return Ok();
  }

 private:
  static std::string Host(std::string_view fqdn, std::string_view zone) {
    const std::string rel = RelativeName(Dotless(fqdn), zone);
    return rel.empty() ? "@" : rel;
  }

  // One action: the common parameters, the signature over all of them,
  // sent as the query of a GET.
  Result<nlohmann::json> Send(const base::Context& ctx, std::string_view step, std::string_view action,
                              UCloudParams params) const {
    params.emplace_back("Action", std::string(action));
    params.emplace_back("PublicKey", public_key_);
    if (!region_.empty()) params.emplace_back("Region", region_);
    if (!project_.empty()) params.emplace_back("ProjectId", project_);
    params.emplace_back("Signature", UCloudSignature(params, private_key_));
    std::string query;
    for (const auto& [k, v] : params) query += (query.empty() ? "?" : "&") + URLEscape(k) + "=" + URLEscape(v);
    QV_ASSIGN_OR_RETURN(auto res, api_.Expect2xx(ctx, step, Get(base_ + "/" + query)));
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api_.Provider(), step, res.Body));
    if (!j.is_object() || !j.contains("RetCode")) return api_.Fail(step, "the answer is no UCloud answer: " + Shown(j));
    return j;
  }

  // Send, with an answer whose RetCode is not 0 failing the step.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view action,
                              UCloudParams params) const {
    QV_ASSIGN_OR_RETURN(auto j, Send(ctx, step, action, std::move(params)));
    if (auto failure = UCloudFailure(j); !failure.empty()) {
      return api_.Fail(step, "the provider refused: " + BodySnippet(failure));
    }
    return j;
  }

  // The domain of fqdn: the longest candidate whose records the service
  // lists. A refusal for every candidate is told with the last one's
  // words, so a refused key reads as such.
  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    std::string last;
    for (const auto& candidate : ZoneCandidates(Dotless(fqdn))) {
      QV_ASSIGN_OR_RETURN(auto j, Send(ctx, "find zone", "UdnrDomainDNSQuery", {{"Dn", candidate}}));
      last = UCloudFailure(j);
      if (last.empty()) return candidate;
    }
    return api_.Fail("find zone", "no domain of this account holds " + Dotless(fqdn) +
                                      (last.empty() ? "" : "; the provider said: " + BodySnippet(last)));
  }

  std::string public_key_, private_key_, region_, project_;
};

}  // namespace

DNSProviderFactory UCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("ucloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string public_key, b.V.Require("UCLOUD_PUBLIC_KEY"));
    QV_ASSIGN_OR_RETURN(std::string private_key, b.V.Require("UCLOUD_PRIVATE_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ucloud", "UCLOUD", {.TTL = 600}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return UCloudFailure(ParseBounded(res.Body)); });
    return std::unique_ptr<DNSProvider>(std::make_unique<ucloudProvider>(
        b.BaseURL("ucloud", kUCloudAPI), std::move(settings), std::move(public_key), std::move(private_key),
        b.V.Or("UCLOUD_REGION", ""), b.V.Or("UCLOUD_PROJECT_ID", "")));
  });
}

}  // namespace quorvane::acme::providers
