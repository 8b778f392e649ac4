// IPv64 through its API (https://ipv64.net/dyndns_updater_api): the key as
// a bearer token, the account's domains from get_domains, and form
// requests that add (POST add_record) or delete (DELETE del_record) one TXT
// record under a domain; answers are JSON whose "info" says success.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

class ipv64Provider final : public DNSProvider {
 public:
  ipv64Provider(std::string url, PropagationTiming timing, API api)
      : url_(std::move(url)), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Find(ctx, ch));
    if (where.Present) return Ok();
    return Change(ctx, "create record", "POST", {{"add_record", where.Domain}, {"praefix", where.Prefix},
                                                 {"type", "TXT"}, {"content", ch.Value}});
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto where, Find(ctx, ch));
    if (!where.Present) return Ok();
    return Change(ctx, "delete record", "DELETE", {{"del_record", where.Domain}, {"praefix", where.Prefix},
                                                   {"type", "TXT"}, {"content", ch.Value}});
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  struct place {
    std::string Domain, Prefix;
    bool Present = false;
  };

  Result<void> Change(const base::Context& ctx, std::string_view step, std::string method, const FormFields& fields) {
    auto req = FormRequest(url_, fields);
    req.Method = std::move(method);
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, step, std::move(req)));
    if (StringAt(j, "info") != "success") return api_.Fail(step, "refused: " + BodySnippet(j.dump()));
    return Ok();
  }

  // The account's domain that holds ch's name, and whether our value is there.
  Result<place> Find(const base::Context& ctx, const DNSChallenge& ch) {
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, "find domain", QueryRequest(url_, {{"get_domains", ""}})));
    if (StringAt(j, "info") != "success" || !j.contains("subdomains") || !j["subdomains"].is_object()) {
      return api_.Fail("find domain", "unexpected answer: " + BodySnippet(j.dump()));
    }
    std::vector<std::string> domains;
    for (const auto& [name, d] : j["subdomains"].items()) domains.push_back(name);
    std::string name = Dotless(ch.FQDN);
    auto domain = LongestZone(name, domains);
    if (!domain) return api_.Fail("find domain", "no domain of this account holds " + name);
    place p{*domain, RelativeName(name, *domain)};
    for (const auto& [key, d] : j["subdomains"].items()) {
      if (Dotless(key) != *domain || !d.is_object() || !d.contains("records") || !d["records"].is_array()) continue;
      for (const auto& r : d["records"]) {
        if (StringAt(r, "type") == "TXT" && StringAt(r, "praefix") == p.Prefix && StringAt(r, "content") == ch.Value) {
          p.Present = true;
        }
      }
    }
    return p;
  }

  std::string url_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory IPv64Factory(const BuiltinOptions& options) {
  return MakeFactory("ipv64", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("IPV64_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "IPV64", 60, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "ipv64", "IPV64", 30));
    api.SetHeader("Authorization", "Bearer " + key);
    api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "info", "status"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<ipv64Provider>(b.BaseURL("ipv64", "https://ipv64.net/api"), timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
