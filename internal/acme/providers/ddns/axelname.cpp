// Axelname through its API (https://axelname.ru/): queries with the
// account's nickname and token that list a domain's DNS records, add one
// and delete one by ID, answered in JSON whose "result" is success or
// error. The token travels in the query, so errors name the address by
// scheme and host alone.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/byid.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class axelnameProvider final : public ByIDProvider<std::string> {
 public:
  axelnameProvider(std::string base, FormFields auth, int ttl, PropagationTiming timing, API api)
      : ByIDProvider(std::move(base), ttl, timing, std::move(api)), auth_(std::move(auth)) {}

 private:
  Result<void> Add(const base::Context& ctx, const std::string& zone, const DNSChallenge& ch) override {
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "/dns_add",
                            {{"domain", zone}, {"name", RelativeName(Dotless(ch.FQDN), zone)},
                             {"type", "TXT"}, {"value", ch.Value}, {"ttl", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> Remove(const base::Context& ctx, const std::string& zone, const std::string& id) override {
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "/dns_delete", {{"domain", zone}, {"id", id}}));
    return Ok();
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    fields.insert(fields.begin(), auth_.begin(), auth_.end());
    QV_ASSIGN_OR_RETURN(auto j,
                        SendForJSON(ctx, api_, step, QueryRequest(base_ + std::string(path), fields)));
    if (StringAt(j, "result") == "success") return j;
    if (StringAt(j, "result") == "error") return api_.Fail(step, "refused: " + BodySnippet(StringAt(j, "error")));
    return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
  }

  Result<RecordsByID<std::string>> Find(const base::Context& ctx, const DNSChallenge& ch) override {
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
    RecordsByID<std::string> f{*zone, {}};
    std::string rel = RelativeName(name, *zone);
    for (const auto& r : j["list"]) {
      if (StringAt(r, "type") == "TXT" && StringAt(r, "name") == rel && StringAt(r, "value") == ch.Value) {
        f.IDs.push_back(IDOf(r));
      }
    }
    return f;
  }

  FormFields auth_;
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
