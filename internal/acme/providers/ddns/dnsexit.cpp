// DNSExit through its DNS API (https://dnsexit.com/dns/dns-api/): a JSON
// POST per change naming the domain with an "add" or "delete" of one
// record, the key in the apikey header; the answer's code 0 means success.
// The domain is the longest candidate the API accepts.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

class dnsexitProvider final : public DNSProvider {
 public:
  dnsexitProvider(std::string url, int ttl, PropagationTiming timing, API api)
      : url_(std::move(url)), ttl_(ttl), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, "create record", ch, [&](const std::string& rel) {
      return nlohmann::json{{"add",
                             {{"type", "TXT"}, {"name", rel}, {"content", ch.Value}, {"ttl", ttl_}, {"overwrite", false}}}};
    });
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    return Change(ctx, "delete record", ch, [&](const std::string& rel) {
      return nlohmann::json{{"delete", {{"type", "TXT"}, {"name", rel}, {"content", ch.Value}}}};
    });
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  // Tries the zone candidates of the name, longest first, until the API
  // takes the change; when it takes none, the refusal of the shortest tells
  // (a wrong key fails them all alike).
  Result<void> Change(const base::Context& ctx, std::string_view step, const DNSChallenge& ch,
                      const std::function<nlohmann::json(const std::string&)>& change) {
    std::string name = Dotless(ch.FQDN);
    std::string why;
    for (const auto& zone : ZoneCandidates(name)) {
      nlohmann::json body = change(RelativeName(name, zone));
      body["domain"] = zone;
      QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, step, JSONRequest("POST", url_, body)));
      if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) {
        return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
      }
      if (j["code"].get<long long>() == 0) return Ok();
      why = BodySnippet(StringAt(j, "message")) + " (" + std::to_string(j["code"].get<long long>()) + ")";
    }
    return api_.Fail(step, "refused: " + why);
  }

  std::string url_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory DNSExitFactory(const BuiltinOptions& options) {
  return MakeFactory("dnsexit", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("DNSEXIT_API_KEY"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("DNSEXIT_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "DNSEXIT", 300, 10));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "dnsexit", "DNSEXIT", 30));
    api.SetHeader("apikey", key);
    api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<dnsexitProvider>(b.BaseURL("dnsexit", "https://api.dnsexit.com/dns/"), ttl, timing,
                                          std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
