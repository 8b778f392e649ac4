// Internet.bs through its API (https://internetbs.net/ResellerRegistrarDomainNameAPI):
// Domain/DnsRecord/List, Add and Remove with ApiKey and Password, answered
// in JSON whose status is SUCCESS or FAILURE. The API takes POSTs, so key
// and password travel in the body.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class internetbsProvider final : public RESTProvider {
 public:
  internetbsProvider(std::string base, FormFields auth, int ttl, PropagationTiming timing, API api)
      : RESTProvider(std::move(base), {.TTL = ttl, .Timing = timing, .Api = std::move(api)}),
        auth_(std::move(auth)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, ch));
    if (there) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "/Domain/DnsRecord/Add",
                            {{"FullRecordName", Dotless(ch.FQDN)}, {"Type", "TXT"}, {"Value", ch.Value},
                             {"Ttl", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(bool there, Holds(ctx, ch));
    if (!there) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "/Domain/DnsRecord/Remove",
                            {{"FullRecordName", Dotless(ch.FQDN)}, {"Type", "TXT"}, {"Value", ch.Value}}));
    return Ok();
  }

 private:
  Result<nlohmann::json> Send(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    fields.insert(fields.begin(), auth_.begin(), auth_.end());
    fields.emplace_back("ResponseFormat", "JSON");
    return SendForJSON(ctx, api_, step, FormRequest(base_ + std::string(path), fields));
  }

  static std::string Why(const nlohmann::json& j) {
    std::string code = j.contains("code") && j["code"].is_number_integer() ? std::to_string(j["code"].get<long long>())
                                                                          : StringAt(j, "code");
    return BodySnippet(StringAt(j, "message")) + (code.empty() ? "" : " (" + BodySnippet(code) + ")");
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    QV_ASSIGN_OR_RETURN(auto j, Send(ctx, step, path, std::move(fields)));
    if (StringAt(j, "status") == "SUCCESS") return j;
    if (StringAt(j, "status") == "FAILURE") return api_.Fail(step, "refused: " + Why(j));
    return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
  }

  // Whether ch's value is at its name. The zone is the longest candidate
  // the API lists; when none lists, the refusal of the shortest is the
  // one that tells (a wrong key fails them all alike).
  Result<bool> Holds(const base::Context& ctx, const DNSChallenge& ch) {
    std::string name = Dotless(ch.FQDN);
    std::string why;
    for (const auto& candidate : ZoneCandidates(name)) {
      QV_ASSIGN_OR_RETURN(auto j, Send(ctx, "list records", "/Domain/DnsRecord/List",
                                       {{"Domain", candidate}, {"FilterType", "TXT"}}));
      if (StringAt(j, "status") == "FAILURE") {
        why = Why(j);
        continue;
      }
      if (StringAt(j, "status") != "SUCCESS" || (j.contains("records") && !j["records"].is_array())) {
        return api_.Fail("list records", "unexpected answer: " + BodySnippet(j.dump()));
      }
      if (!j.contains("records")) return false;
      for (const auto& r : j["records"]) {
        if (Dotless(StringAt(r, "name")) == name && StringAt(r, "type") == "TXT" &&
            Unquoted(StringAt(r, "value")) == ch.Value) {
          return true;
        }
      }
      return false;
    }
    return api_.Fail("list records", "no domain of this account holds " + name + (why.empty() ? "" : ": " + why));
  }

  FormFields auth_;
};

}  // namespace

DNSProviderFactory InternetBSFactory(const BuiltinOptions& options) {
  return MakeFactory("internetbs", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("INTERNET_BS_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("INTERNET_BS_PASSWORD"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("INTERNET_BS_TTL", 3600));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "INTERNET_BS", 60, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "internetbs", "INTERNET_BS", 30));
    return std::unique_ptr<DNSProvider>(
        std::make_unique<internetbsProvider>(b.BaseURL("internetbs", "https://api.internet.bs"),
                                             FormFields{{"ApiKey", key}, {"Password", password}}, ttl, timing,
                                             std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
