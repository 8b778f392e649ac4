// deSEC's API: RRsets of a domain, written as a whole.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kDeSECAPI = "https://desec.io/api/v1";

std::string DeSECErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (auto d = StringAt(j, "detail"); !d.empty()) return d;
  // Validation errors come as lists of messages per field, sometimes per
  // element of a bulk request.
  std::string out;
  std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& v) {
    if (v.is_string()) {
      if (!out.empty()) out += "; ";
      out += v.get<std::string>();
    } else if (v.is_array() || v.is_object()) {
      for (const auto& e : v) collect(e);
    }
  };
  if (!j.is_discarded()) collect(j);
  return out;
}

class deSECProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    const bool add = change == SetChange::Add;
    const std::string step = add ? "add TXT record" : "remove TXT record";
    QV_ASSIGN_OR_RETURN(std::string domain, FindDomain(ctx, ch.FQDN));
    std::string sub = RelativeName(Dotless(ch.FQDN), domain);
    std::string domain_url = base_ + "/domains/" + URLEscape(domain);

    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "read TXT records",
                                            Get(domain_url + "/rrsets/" + URLEscape(sub.empty() ? "@" : sub) + "/TXT/")));
    std::vector<std::string> records;
    int ttl = ttl_;
    if (res.Status != 404) {
      if (res.Status < 200 || res.Status > 299) return api_.StatusError("read TXT records", res);
      QV_ASSIGN_OR_RETURN(auto j, ParseJSON("desec", "read TXT records", res.Body));
      if (j.contains("records") && j["records"].is_array()) {
        for (const auto& r : j["records"]) {
          if (r.is_string()) records.push_back(r.get<std::string>());
        }
      }
      if (j.contains("ttl") && j["ttl"].is_number_integer()) ttl = std::max(ttl, j["ttl"].get<int>());
    }
    std::string value = Quoted(ch.Value);
    auto it = std::find(records.begin(), records.end(), value);
    if (add == (it != records.end())) return Ok();
    if (add) {
      records.push_back(value);
    } else {
      records.erase(it);
    }
    // The bulk form creates, replaces and (with no records) deletes alike.
    nlohmann::json body = nlohmann::json::array(
        {{{"subname", sub}, {"type", "TXT"}, {"ttl", ttl}, {"records", records}}});
    QV_RETURN_IF_ERROR(api_.Expect2xx(ctx, step, JSONRequest("PUT", domain_url + "/rrsets/", body)));
    return Ok();
  }

  Result<std::string> FindDomain(const base::Context& ctx, std::string_view fqdn) const {
    std::string name = Dotless(fqdn);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "find domain", Get(base_ + "/domains/?owns_qname=" + URLEscape(name))));
    if (!j.is_array()) return api_.Fail("find domain", "the answer is no list");
    for (const auto& d : j) {
      std::string domain = Dotless(StringAt(d, "name"));
      if (InZone(name, domain)) return domain;
    }
    return api_.Fail("find domain", "no domain of this account holds " + name);
  }
};

}  // namespace

DNSProviderFactory DeSECFactory(const BuiltinOptions& options) {
  return MakeFactory("desec", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("DESEC_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings,
                        ReadRESTSettings(b, "desec", "DESEC", {.TTL = 3600, .PropagationTimeout = 120, .PollingInterval = 4}));
    settings.Api.SetToken("Authorization", "Token", token);
    settings.Api.SetErrorText(DeSECErrorText);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<deSECProvider>(b.BaseURL("desec", kDeSECAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
