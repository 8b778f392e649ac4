// Namesilo through its API v1 (https://www.namesilo.com/api-reference):
// GETs of listDomains, dnsListRecords, dnsAddRecord and dnsDeleteRecord
// with version=1, type=json and the key; the reply's code 300 means
// success. TTLs lie between 3600 and 2592000 s. The key travels in the
// query only, so errors name the address by scheme and host alone.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/byid.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"

namespace quorvane::acme::providers {
namespace {

constexpr int kNamesiloMinTTL = 3600;
constexpr int kNamesiloMaxTTL = 2592000;

// A member the API gives as one object (or string) for one item and as an
// array for several.
std::vector<nlohmann::json> NamesiloItems(const nlohmann::json& j) {
  if (j.is_array()) return std::vector<nlohmann::json>(j.begin(), j.end());
  if (j.is_null()) return {};
  return {j};
}

std::string NamesiloText(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer()) return std::to_string(j.get<long long>());
  return "";
}

class namesiloProvider final : public ByIDProvider<std::string> {
 public:
  namesiloProvider(std::string base, std::string key, int ttl, PropagationTiming timing, API api)
      : ByIDProvider(std::move(base), ttl, timing, std::move(api)), key_(std::move(key)) {}

 private:
  Result<RecordsByID<std::string>> Find(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, zone, ch));
    return RecordsByID<std::string>{zone, std::move(ids)};
  }

  Result<void> Add(const base::Context& ctx, const std::string& zone, const DNSChallenge& ch) override {
    QV_RETURN_IF_ERROR(Call(ctx, "create record", "dnsAddRecord",
                            {{"domain", zone}, {"rrtype", "TXT"}, {"rrhost", RelativeName(Dotless(ch.FQDN), zone)},
                             {"rrvalue", ch.Value}, {"rrttl", std::to_string(ttl_)}}));
    return Ok();
  }

  Result<void> Remove(const base::Context& ctx, const std::string& zone, const std::string& id) override {
    QV_RETURN_IF_ERROR(Call(ctx, "delete record", "dnsDeleteRecord", {{"domain", zone}, {"rrid", id}}));
    return Ok();
  }

  // The reply of one operation, or the API's refusal.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view op, FormFields fields) {
    fields.insert(fields.begin(), {{"version", "1"}, {"type", "json"}, {"key", key_}});
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, step, QueryRequest(base_ + "/" + std::string(op), fields)));
    if (!j.is_object() || !j.contains("reply") || !j["reply"].is_object()) {
      return api_.Fail(step, "unexpected answer: " + BodySnippet(j.dump()));
    }
    const auto& reply = j["reply"];
    std::string code = reply.contains("code") ? NamesiloText(reply["code"]) : "";
    if (code != "300") {
      return api_.Fail(step, "refused: " + BodySnippet(StringAt(reply, "detail")) + " (" + BodySnippet(code) + ")");
    }
    return reply;
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) {
    QV_ASSIGN_OR_RETURN(auto reply, Call(ctx, "find zone", "listDomains", {}));
    std::vector<std::string> zones;
    if (reply.contains("domains") && reply["domains"].is_object() && reply["domains"].contains("domain")) {
      for (const auto& d : NamesiloItems(reply["domains"]["domain"])) zones.push_back(NamesiloText(d));
    }
    auto zone = LongestZone(fqdn, zones);
    if (!zone) return api_.Fail("find zone", "no domain of this account holds " + Dotless(fqdn));
    return *zone;
  }

  // The IDs of the records that hold ch's value at its name.
  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const DNSChallenge& ch) {
    QV_ASSIGN_OR_RETURN(auto reply, Call(ctx, "list records", "dnsListRecords", {{"domain", zone}}));
    std::vector<std::string> ids;
    if (!reply.contains("resource_record")) return ids;
    for (const auto& r : NamesiloItems(reply["resource_record"])) {
      if (StringAt(r, "type") == "TXT" && Dotless(StringAt(r, "host")) == Dotless(ch.FQDN) &&
          Unquoted(StringAt(r, "value")) == ch.Value) {
        ids.push_back(StringAt(r, "record_id"));
      }
    }
    return ids;
  }

  std::string key_;
};

}  // namespace

DNSProviderFactory NamesiloFactory(const BuiltinOptions& options) {
  return MakeFactory("namesilo", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("NAMESILO_API_KEY"));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("NAMESILO_TTL", kNamesiloMinTTL));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "NAMESILO", 60, 2));
    // No variable sets the time-out of a request.
    API api("namesilo", std::chrono::seconds(30));
    api.SetSecrets(b.Secrets);
    return std::unique_ptr<DNSProvider>(
        std::make_unique<namesiloProvider>(b.BaseURL("namesilo", "https://www.namesilo.com/api"), key,
                                           std::clamp(ttl, kNamesiloMinTTL, kNamesiloMaxTTL), timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
