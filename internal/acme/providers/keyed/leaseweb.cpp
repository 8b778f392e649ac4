// Leaseweb Domains API v2: the resource record set at a name and type
// holds the values as one content list, written back whole; the key in
// the X-LSW-Auth header. Follows developer.leaseweb.com/api-docs/
// domains_v2.html ("domains/{domainName}", "resourceRecordSets": POST
// creates; "resourceRecordSets/{name}/{type}": GET, PUT, DELETE; TTL one
// of the listed values; errors with errorCode and errorMessage).

#include <array>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kLeasewebAPI = "https://api.leaseweb.com/hosting/v2";

// The TTLs the API takes; others are raised to the next of them.
int LeasewebTTL(int ttl) {
  constexpr std::array<int, 8> kTTLs = {60, 300, 1800, 3600, 14400, 28800, 43200, 86400};
  for (int t : kTTLs) {
    if (ttl <= t) return t;
  }
  return kTTLs.back();
}

class leasewebProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    QV_ASSIGN_OR_RETURN(std::string zone, api_.ProbeZone(
                                              ctx, ch.FQDN, [&](const std::string& z) { return DomainURL(z); },
                                              [](const nlohmann::json& j, const std::string& z) { return Dotless(StringAt(j, "domainName")) == z; }));
    const std::string name = Dotless(ch.FQDN) + ".";
    const std::string sets = DomainURL(zone) + "/resourceRecordSets";
    const std::string url = sets + "/" + URLEscape(name) + "/TXT";
    AnswersListIO io{
        .Read = [&](const base::Context& c) { return ReadIfFound(c, api_, "read record set", url); },
        .Answers = [&](const nlohmann::json& set) -> Result<std::vector<nlohmann::json>> {
          QV_ASSIGN_OR_RETURN(auto content, ArrayAt(api_, "read record set", set, "content", "content"));
          for (const auto& v : content) {
            if (!v.is_string()) return api_.Fail("read record set", "a value of the record set is no text: " + Shown(set));
          }
          return content;
        },
        .Holds = [](const nlohmann::json& v, std::string_view value) { return Unquoted(v.get<std::string>()) == value; },
        .Answer = [](std::string_view value) { return nlohmann::json(Quoted(value)); },
        .Write = [&](const base::Context& c, const std::optional<nlohmann::json>& set,
                     const std::vector<nlohmann::json>& content) -> Result<void> {
          if (content.empty()) return DeleteRecordByID(c, api_, url);
          if (!set) {
            nlohmann::json body = {{"name", name}, {"type", "TXT"}, {"content", content}, {"ttl", ttl_}};
            QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest("POST", sets, body)));
            return Ok();
          }
          nlohmann::json body = {{"content", content}, {"ttl", IntAt(*set, "ttl", ttl_)}};
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest("PUT", url, body)));
          return Ok();
        },
    };
    return RewriteAnswers(ctx, api_, io, ch.Value, change);
  }

  std::string DomainURL(const std::string& zone) const { return base_ + "/domains/" + URLEscape(zone); }
};

}  // namespace

DNSProviderFactory LeasewebFactory(const BuiltinOptions& options) {
  return MakeFactory("leaseweb", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("LEASEWEB_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "leaseweb", "LEASEWEB",
                                                        {.TTL = 120, .MinTTL = 0, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 60, .PollingInterval = 2}));
    settings.TTL = LeasewebTTL(settings.TTL);
    settings.Api.SetKeyHeaders({{"X-LSW-Auth", key}});
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "errorMessage", "errorCode"); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) { return StringAt(j, "errorMessage"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<leasewebProvider>(b.BaseURL("leaseweb", kLeasewebAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
