// Axelname through its API (https://axelname.ru/): queries with the
// account's nickname and token that list a domain's DNS records, add one
// and delete one by ID, answered in JSON whose "result" is success or
// error. The token travels in the query, so errors name the address by
// scheme and host alone.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

class axelnameProvider final : public DNSProvider {
 public:
  axelnameProvider(std::string base, FormFields auth, int ttl, PropagationTiming timing, API api)
      : base_(std::move(base)), auth_(std::move(auth)), ttl_(ttl), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto at, Find(ctx, ch));
    if (!at.IDs.empty()) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "/dns_add",
                            {{"domain", at.Zone}, {"name", RelativeName(Dotless(ch.FQDN), at.Zone)},
                             {"type", "TXT"}, {"value", ch.Value}, {"ttl", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto at, Find(ctx, ch));
    for (const auto& id : at.IDs) {
      QV_RETURN_IF_ERROR(Call(ctx, "delete record", "/dns_delete", {{"domain", at.Zone}, {"id", id}}));
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  struct place {
    std::string Zone;
    std::vector<std::string> IDs;  // of the records holding our value
  };

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    fields.insert(fields.begin(), auth_.begin(), auth_.end());
    QV_ASSIGN_OR_RETURN(auto j,
                        SendForJSON(ctx, api_, step, QueryRequest(base_ + std::string(path), fields)));
    if (StringAt(j, "result") == "success") return j;
    if (StringAt(j, "result") == "error") return api_.Fail(step, "refused: " + BodySnippet(StringAt(j, "error")));
    return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
  }

  Result<place> Find(const base::Context& ctx, const DNSChallenge& ch) {
    QV_ASSIGN_OR_RETURN(auto domains, Call(ctx, "find domain", "/domain_list", {}));
    std::vector<std::string> zones;
    if (domains.contains("list") && domains["list"].is_array()) {
      for (const auto& d : domains["list"]) zones.push_back(StringAt(d, "domain"));
    }
    std::string name = Dotless(ch.FQDN);
    auto zone = LongestZone(name, zones);
    if (!zone) return api_.Fail("find domain", "no domain of this account holds " + name);
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "list records", "/dns_list", {{"domain", *zone}}));
    if (!j.contains("list") || !j["list"].is_array()) {
      return api_.Fail("list records", "unexpected answer: " + BodySnippet(j.dump()));
    }
    place f{*zone, {}};
    std::string rel = RelativeName(name, *zone);
    for (const auto& r : j["list"]) {
      if (StringAt(r, "type") == "TXT" && StringAt(r, "name") == rel && StringAt(r, "value") == ch.Value) {
        f.IDs.push_back(r.contains("id") && r["id"].is_number_integer() ? std::to_string(r["id"].get<long long>())
                                                                        : StringAt(r, "id"));
      }
    }
    return f;
  }

  std::string base_;
  FormFields auth_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory AxelnameFactory(const BuiltinOptions& options) {
  return MakeFactory("axelname", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string nick, b.V.Require("AXELNAME_NICKNAME"));
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("AXELNAME_TOKEN"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("AXELNAME_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "AXELNAME", 60, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "axelname", "AXELNAME", 30));
    return std::unique_ptr<DNSProvider>(std::make_unique<axelnameProvider>(
        b.BaseURL("axelname", "https://api.axelname.ru"), FormFields{{"nichdl", nick}, {"token", token}}, ttl, timing,
        std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
