// TodayNIC through its DNS API (https://www.todaynic.com/): queries with
// the account ID (auth-userid) and the API key that list a domain's
// records, add one and delete one by ID, answered in JSON with a status.
// The key travels in the query, so errors name the address by scheme and
// host alone.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/byid.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class todaynicProvider final : public ByIDProvider<std::string> {
 public:
  todaynicProvider(std::string base, FormFields auth, int ttl, PropagationTiming timing, API api)
      : ByIDProvider(std::move(base), ttl, timing, std::move(api)), auth_(std::move(auth)) {}

 private:
  Result<void> Add(const base::Context& ctx, const std::string& zone, const DNSChallenge& ch) override {
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "/add-domain-record.json",
                            {{"Domain", zone}, {"Host", RelativeName(Dotless(ch.FQDN), zone)},
                             {"Type", "TXT"}, {"Value", ch.Value}, {"TTL", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> Remove(const base::Context& ctx, const std::string& zone, const std::string& id) override {
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "/delete-domain-record.json", {{"Domain", zone}, {"ID", id}}));
    return Ok();
  }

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
  Result<RecordsByID<std::string>> Find(const base::Context& ctx, const DNSChallenge& ch) override {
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
      RecordsByID<std::string> f{zone, {}};
      std::string rel = RelativeName(name, zone);
      for (const auto& r : j["records"]) {
        if (StringAt(r, "Type") == "TXT" && StringAt(r, "Host") == rel && StringAt(r, "Value") == ch.Value) {
          f.IDs.push_back(IDOf(r, "ID"));
        }
      }
      return f;
    }
    return api_.Fail("list records", "no domain of this account holds " + name + ": " + BodySnippet(why));
  }

  FormFields auth_;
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
