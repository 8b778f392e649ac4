// GoDaddy's domains API (version 1): records of a domain by type and name.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kGoDaddyAPI = "https://api.godaddy.com";

std::string GoDaddyErrorText(const httpc::Response& res) {
  auto j = nlohmann::json::parse(res.Body, nullptr, false);
  std::string msg = StringAt(j, "message");
  std::string code = StringAt(j, "code");
  return code.empty() ? msg : msg + " (" + code + ")";
}

class goDaddyProvider final : public DNSProvider {
 public:
  goDaddyProvider(std::string base, int ttl, PropagationTiming timing, API api)
      : base_(std::move(base)), ttl_(ttl), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, ch.FQDN));
    nlohmann::json body = nlohmann::json::array(
        {{{"type", "TXT"}, {"name", Name(ch.FQDN, domain)}, {"data", ch.Value}, {"ttl", ttl_}}});
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "add TXT record", JSONRequest("PATCH", DomainURL(domain) + "/records", body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, ch.FQDN));
    std::string url = DomainURL(domain) + "/records/TXT/" + URLEscape(Name(ch.FQDN, domain));
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "read TXT records", Get(url)));
    if (!j.is_array()) return api_.Fail("read TXT records", "the answer is no list");
    nlohmann::json keep = nlohmann::json::array();
    bool found = false;
    for (const auto& r : j) {
      if (Unquoted(StringAt(r, "data")) == ch.Value) {
        found = true;
        continue;
      }
      nlohmann::json rec = {{"data", StringAt(r, "data")}};
      if (r.contains("ttl") && r["ttl"].is_number_integer()) rec["ttl"] = r["ttl"];
      keep.push_back(rec);
    }
    if (!found) return Ok();
    // The name's records are replaced as a whole; with nothing left they go.
    if (keep.empty()) {
      httpc::Request del;
      del.Method = "DELETE";
      del.URL = url;
      QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "remove TXT record", std::move(del)));
    } else {
      QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, "remove TXT record", JSONRequest("PUT", url, keep)));
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  static std::string Name(std::string_view fqdn, const std::string& domain) {
    std::string rel = RelativeName(Dotless(fqdn), domain);
    return rel.empty() ? "@" : rel;
  }
  std::string DomainURL(const std::string& domain) const { return base_ + "/v1/domains/" + URLEscape(domain); }

  Result<std::string> FindDomain(const base::Context& ctx, std::string_view fqdn) const {
    for (const auto& candidate : ZoneCandidates(fqdn)) {
      QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "find domain", Get(DomainURL(candidate))));
      // Names that are no domain of the account: unknown, or not even a
      // valid domain name.
      if (res.Status == 404 || res.Status == 422) continue;
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("find domain", res);
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("godaddy", "find domain", res.Body));
      if (Dotless(StringAt(j, "domain")) == candidate) return candidate;
      return api_.Fail("find domain", "the answer names no domain");
    }
    return api_.Fail("find domain", "no domain of this account holds " + Dotless(fqdn));
  }

  std::string base_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory GoDaddyFactory(const BuiltinOptions& options) {
  return MakeFactory("godaddy", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("GODADDY_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("GODADDY_API_SECRET"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("GODADDY_TTL", 600));
    QV_ASSIGN_OR_RETURN(auto timeout, b.V.Seconds("GODADDY_HTTP_TIMEOUT", 30));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "GODADDY", 120, 2));
    API api("godaddy", timeout);
    api.SetHeader("Authorization", "sso-key " + key + ":" + secret);
    api.SetErrorText(GoDaddyErrorText);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<goDaddyProvider>(b.BaseURL("godaddy", kGoDaddyAPI), ttl, timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
