// GleSYS API. Follows github.com/GleSYS/API/wiki/API-Documentation
// ("Authentication": HTTP Basic with the API user and key; JSON asked for
// by Accept; every answer is {"response": {"status": {"code", "text"}, ...}})
// and its domain functions list, listrecords, addrecord and deleterecord.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kGleSYSAPI = "https://api.glesys.com";

// The status text of an answer whose status code is no success.
std::string GleSYSFailure(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("response") || !j["response"].is_object()) return "";
  const auto& r = j["response"];
  if (!r.contains("status") || !r["status"].is_object()) return "";
  long long code = IntAt(r["status"], "code", 200);
  if (code >= 200 && code <= 299) return "";
  std::string text = StringAt(r["status"], "text");
  return (text.empty() ? std::string("the request failed") : text) + " (" + std::to_string(code) + ")";
}

class glesysProvider final : public RESTProvider {
 public:
  using RESTProvider::RESTProvider;

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    const std::string host = Host(ch.FQDN, zone);
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, host, ch.Value));
    if (!ours.empty()) return Ok();
    QV_ASSIGN_OR_RETURN(auto j, Call(ctx, "add record", "addrecord",
                                     {{"domainname", zone}, {"host", host}, {"type", "TXT"}, {"data", ch.Value},
                                      {"ttl", ttl_}}));
    if (!j.contains("record") || IDOf(j["record"], "recordid").empty()) {
      return api_.Fail("add record", "the answer names no record: " + Shown(j));
    }
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(std::string zone, FindZone(ctx, ch.FQDN));
    QV_ASSIGN_OR_RETURN(auto ours, Ours(ctx, zone, Host(ch.FQDN, zone), ch.Value));
    for (const auto& id : ours) {
      auto n = ParseBounded(id);
      QV_RETURN_IF_ERROR(Call(ctx, "delete record", "deleterecord", {{"recordid", n.is_number_integer() ? n : nlohmann::json(id)}}));
    }
    return Ok();
  }

 private:
  // POST /domain/<function>; the answer's response member.
  Result<nlohmann::json> Call(const base::Context& ctx, std::string_view step, std::string_view function,
                              const nlohmann::json& body) const {
    auto req = JSONRequest("POST", base_ + "/domain/" + std::string(function), body);
    req.Header.emplace_back("Accept", "application/json");
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, step, std::move(req)));
    if (!j.contains("response") || !j["response"].is_object()) return api_.Fail(step, "the answer holds no response: " + Shown(j));
    return j["response"];
  }

  static std::string Host(std::string_view fqdn, const std::string& zone) {
    std::string rel = RelativeName(Dotless(fqdn), zone);
    return rel.empty() ? "@" : rel;
  }

  Result<std::string> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto r, Call(ctx, "find zone", "list", nlohmann::json::object()));
    QV_ASSIGN_OR_RETURN(auto domains, ArrayAt(api_, "find zone", r, "domains", "domains"));
    std::vector<std::string> names;
    for (const auto& d : domains) names.push_back(Dotless(StringAt(d, "domainname")));
    return FindZoneInListing(api_, fqdn, names);
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const std::string& zone, const std::string& host,
                                        const std::string& value) const {
    QV_ASSIGN_OR_RETURN(auto r, Call(ctx, "list records", "listrecords", {{"domainname", zone}}));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, "list records", r, "records", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items,
                                                  {.ID = "recordid", .Name = "host", .Value = "data"}));
    return TXTRecordIDs(records, value, [&](const std::string& n) { return n == host; });
  }
};

}  // namespace

DNSProviderFactory GleSYSFactory(const BuiltinOptions& options) {
  return MakeFactory("glesys", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("GLESYS_API_USER"));
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("GLESYS_API_KEY"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "glesys", "GLESYS",
                                                        {.TTL = 60, .MinTTL = 60, .HTTPTimeout = 10,
                                                         .PropagationTimeout = 1200, .PollingInterval = 20}));
    settings.Api.SetBasicAuth(user, key);
    settings.Api.SetAnswerCheck(GleSYSFailure);
    settings.Api.SetErrorText([](const httpc::Response& res) {
      return GleSYSFailure(ParseBounded(res.Body));
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<glesysProvider>(b.BaseURL("glesys", kGleSYSAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
