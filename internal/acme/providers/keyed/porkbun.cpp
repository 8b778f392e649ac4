// Porkbun API v3: every call a POST whose JSON body carries both keys;
// domains listed in chunks, TXT records created, retrieved and deleted by
// id. Follows porkbun.com/api/json/v3/documentation ("Authentication",
// "Domain List All" with "start", "DNS Create Record", "DNS Retrieve
// Records by Domain", "DNS Delete Record by Domain and ID"; answers carry
// "status": "SUCCESS" or "ERROR" with a "message").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kPorkbunAPI = "https://api.porkbun.com/api/json/v3";

class porkbunProvider final : public RESTProvider {
 public:
  porkbunProvider(std::string base, RESTSettings settings, std::string key, std::string secret)
      : RESTProvider(std::move(base), std::move(settings)), key_(std::move(key)), secret_(std::move(secret)) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    nlohmann::json body = {{"name", RelativeName(Dotless(ch.FQDN), zone.Name)}, {"type", "TXT"},
                           {"content", ch.Value}, {"ttl", std::to_string(ttl_)}};
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, Call("/dns/create/" + URLEscape(zone.Name), body)));
    return Ok();
  }

  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(ZoneRef zone, FindZone(ctx, ch.FQDN));
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto j, api_.JSON(ctx, "list records", Call("/dns/retrieve/" + URLEscape(zone.Name), {})));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api_, "list records", j, "records", "records"));
    QV_ASSIGN_OR_RETURN(auto records, ReadRecords(api_, "list records", items, {}));
    // Deletes are POSTs too, so DeleteRecordByID's DELETE does not fit.
    for (const auto& id : TXTRecordIDs(records, ch.Value, [&](const std::string& n) { return Dotless(n) == fqdn; })) {
      QV_RETURN_IF_ERROR(api_.JSON(ctx, "delete record",
                                   Call("/dns/delete/" + URLEscape(zone.Name) + "/" + URLEscape(id), {})));
    }
    return Ok();
  }

 private:
  // A POST to path with both keys added to body.
  httpc::Request Call(const std::string& path, nlohmann::json body) const {
    if (!body.is_object()) body = nlohmann::json::object();
    body["apikey"] = key_;
    body["secretapikey"] = secret_;
    return JSONRequest("POST", base_ + path, body);
  }

  Result<ZoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) const {
    QV_ASSIGN_OR_RETURN(auto domains,
                        ListPages(ctx, api_, "find zone", "0", [&](const base::Context& c, const std::string& start) -> Result<Page> {
                          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "find zone", Call("/domain/listAll", {{"start", start}})));
                          QV_ASSIGN_OR_RETURN(auto got, ArrayAt(api_, "find zone", j, "domains", "domains"));
                          Page p{.Items = got, .Next = std::nullopt};
                          // Chunks follow one another until one comes back empty.
                          if (!got.empty()) p.Next = std::to_string(std::stoll(start) + static_cast<long long>(got.size()));
                          return p;
                        }));
    return DistinctZoneFromListing(api_, fqdn, domains, "domain", "domain");
  }

  std::string key_, secret_;
};

}  // namespace

DNSProviderFactory PorkbunFactory(const BuiltinOptions& options) {
  return MakeFactory("porkbun", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string key, b.V.Require("PORKBUN_API_KEY"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("PORKBUN_SECRET_API_KEY"));
    // The documented minimum TTL is 600 s.
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "porkbun", "PORKBUN",
                                                        {.TTL = 300, .MinTTL = 600, .HTTPTimeout = 30,
                                                         .PropagationTimeout = 600, .PollingInterval = 10}));
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    settings.Api.SetAnswerCheck([](const nlohmann::json& j) {
      if (StringAt(j, "status") == "SUCCESS") return std::string();
      return NoSuccess(j, "message");
    });
    return std::unique_ptr<DNSProvider>(std::make_unique<porkbunProvider>(
        b.BaseURL("porkbun", kPorkbunAPI), std::move(settings), std::move(key), std::move(secret)));
  });
}

}  // namespace quorvane::acme::providers
