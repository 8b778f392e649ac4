// Njalla's API. Follows njal.la/api/ ("Authentication": the header
// "Authorization: Njalla <token>"; requests are JSON-RPC 2.0 POSTs to
// /api/1/; methods list-domains, list-records, add-record and
// remove-record with the domain and relative record names).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/jsonrpc.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kNjallaAPI = "https://njal.la/api/1/";

class njallaProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string rel = Label(ch.FQDN, zone);
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, rel, ch.Value));
    if (!ours.empty()) return Ok();
    QV_RETURN_IF_ERROR(Call(ctx, "add record", "add-record",
                            {{"domain", zone}, {"type", "TXT"}, {"name", rel}, {"content", ch.Value}, {"ttl", ttl_}}));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, Label(ch.FQDN, zone), ch.Value));
    for (const auto& id : ours) {
      QV_RETURN_IF_ERROR(Call(ctx, "delete record", "remove-record", {{"domain", zone}, {"id", NumberOrText(id)}}));
    }
    return Ok();
  }

 private:
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view method,
                              nlohmann::json params) const {
    return JSONRPCCall(ctx, api_, step, base_ + "/", method, std::move(params));
  }

  static std::string Label(std::string_view fqdn, const std::string& zone) {
    std::string rel = RelativeName(Dotless(fqdn), zone);
    return rel.empty() ? "@" : rel;
  }

  // Record ids are numbers in the API's answers.
  static nlohmann::json NumberOrText(const std::string& id) {
    auto n = ParseBounded(id);
    return n.is_number_integer() ? n : nlohmann::json(id);
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto r, Call(ctx, "find zone", "list-domains", nlohmann::json::object()));
    QV_ASSIGN_OR_RETURN(auto domains, ArrayAt(api_, "find zone", r, "domains", "domains"));
    std::vector<std::string> names;
    for (const auto& d : domains) names.push_back(Dotless(StringAt(d, "name")));
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const std::string& rel,
                                        const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto r, Call(ctx, "list records", "list-records", {{"domain", zone}}));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, "list records", r, "records", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items, {}));
    return TXTRecordIDs(records, value, [&](const std::string& n) { return n == rel; });
  }
};

}  // namespace

DNSProviderFactory NjallaFactory(const BuiltinOptions& options) {
  return MakeFactory("njalla", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("NJALLA_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "njalla", "NJALLA", {.TTL = 300}));
    settings.Api.SetToken("Authorization", "Njalla", token);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      auto j = ParseBounded(res.Body);
      return j.is_object() && j.contains("error") ? MessageAndCode(j["error"].dump(), "message", "") : std::string();
    });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<njallaProvider>(b.BaseURL("njalla", kNjallaAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
