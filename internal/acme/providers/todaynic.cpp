// TodayNIC through its DNS API (https://www.todaynic.com/): queries with
// the account ID (auth-userid) and the API key that list a domain's
// records, add one and delete one by ID, answered in JSON with a status.
// The key travels in the query, so errors name the address by scheme and
// host alone.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

class todaynicProvider final : public DNSProvider {
 public:
  todaynicProvider(std::string base, FormFields auth, int ttl, PropagationTiming timing, API api)
      : base_(std::move(base)), auth_(std::move(auth)), ttl_(ttl), timing_(timing), api_(std::move(api)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto at, Find(ctx, ch));
    if (!at.IDs.empty()) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "/add-domain-record.json",
                            {{"Domain", at.Zone}, {"Host", RelativeName(Dotless(ch.FQDN), at.Zone)},
                             {"Type", "TXT"}, {"Value", ch.Value}, {"TTL", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(auto at, Find(ctx, ch));
    for (const auto& id : at.IDs) {
      QV_RETURN_IF_ERROR(Call(ctx, "delete record", "/delete-domain-record.json", {{"Domain", at.Zone}, {"ID", id}}));
    }
    return Ok();
  }

  PropagationTiming Timing() const override { return timing_; }

 private:
  struct place {
    std::string Zone;
    std::vector<std::string> IDs;  // of the records holding our value
  };

  Result<nlohmann::json> Send(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    fields.insert(fields.begin(), auth_.begin(), auth_.end());
    return SendForJSON(ctx, api_, step, QueryRequest(base_ + std::string(path), fields));
  }

  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view path,
                              FormFields fields) {
    QV_ASSIGN_OR_RETURN(auto j, Send(ctx, step, path, std::move(fields)));
    if (StringAt(j, "status") == "success") return j;
    if (StringAt(j, "status") == "error") return api_.Fail(step, "refused: " + BodySnippet(StringAt(j, "message")));
    return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
  }

  // The zone is the longest candidate whose records the API lists; when it
  // lists none, the refusal of the shortest tells (a wrong key fails them
  // all alike).
  Result<place> Find(const base::Context& ctx, const DNSChallenge& ch) {
    std::string name = Dotless(ch.FQDN);
    std::string why;
    for (const auto& zone : ZoneCandidates(name)) {
      QV_ASSIGN_OR_RETURN(auto j, Send(ctx, "list records", "/describe-domain-records.json", {{"Domain", zone}}));
      if (StringAt(j, "status") == "error") {
        why = StringAt(j, "message");
        continue;
      }
      if (StringAt(j, "status") != "success" || !j.contains("records") || !j["records"].is_array()) {
        return api_.Fail("list records", "unexpected answer: " + BodySnippet(j.dump()));
      }
      place f{zone, {}};
      std::string rel = RelativeName(name, zone);
      for (const auto& r : j["records"]) {
        if (StringAt(r, "Type") == "TXT" && StringAt(r, "Host") == rel && StringAt(r, "Value") == ch.Value) {
          f.IDs.push_back(r.contains("ID") && r["ID"].is_number_integer() ? std::to_string(r["ID"].get<long long>())
                                                                          : StringAt(r, "ID"));
        }
      }
      return f;
    }
    return api_.Fail("list records", "no domain of this account holds " + name + ": " + BodySnippet(why));
  }

  std::string base_;
  FormFields auth_;
  int ttl_;
  PropagationTiming timing_;
  API api_;
};

}  // namespace

DNSProviderFactory TodayNICFactory(const BuiltinOptions& options) {
  return MakeFactory("todaynic", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("TODAYNIC_AUTH_USER_ID"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("TODAYNIC_API_KEY"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("TODAYNIC_TTL", 600));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "TODAYNIC", 60, 2));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "todaynic", "TODAYNIC", 30));
    return std::unique_ptr<DNSProvider>(std::make_unique<todaynicProvider>(
        b.BaseURL("todaynic", "https://todapi.now.cn:2443/api/dns"),
        FormFields{{"auth-userid", user}, {"api-key", key}}, ttl, timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
