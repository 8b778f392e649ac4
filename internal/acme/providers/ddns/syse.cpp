// Syse through its DNS API (https://www.syse.no/): REST per zone, signed
// in by Basic auth as the zone with its own password from the credential's
// list; TXT records listed, created and deleted by ID.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/byid.h"
#include "acme/providers/common.h"
#include "acme/providers/dyndns.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

class syseProvider final : public ByIDProvider<const NamedEntry*> {
 public:
  syseProvider(std::string base, std::vector<NamedEntry> zones, int ttl, PropagationTiming timing, API api)
      : ByIDProvider(std::move(base), ttl, timing, std::move(api)), zones_(std::move(zones)) {}

 private:
  Result<RecordsByID<const NamedEntry*>> Find(const base::Context& ctx, const DNSChallenge& ch) override {
    QV_ASSIGN_OR_RETURN(const NamedEntry* zone, ZoneOf(ch));
    QV_ASSIGN_OR_RETURN(auto ids, Ours(ctx, *zone, ch));
    return RecordsByID<const NamedEntry*>{zone, std::move(ids)};
  }

  Result<void> Add(const base::Context& ctx, const NamedEntry* const& zone, const DNSChallenge& ch) override {
    auto req = JSONRequest("POST", RecordsURL(*zone),
                           {{"type", "TXT"}, {"name", RelativeName(Dotless(ch.FQDN), zone->Name)},
                            {"content", ch.Value}, {"ttl", ttl_}});
    SignIn(req, *zone);
    QV_RETURN_IF_ERROR(CreateRecord(ctx, api_, std::move(req)));
    return Ok();
  }

  Result<void> Remove(const base::Context& ctx, const NamedEntry* const& zone, const std::string& id) override {
    httpc::Request req;
    req.Method = "DELETE";
    req.URL = RecordsURL(*zone) + "/" + URLEscape(id);
    SignIn(req, *zone);
    QV_ASSIGN_OR_RETURN(auto res, api_.Send(ctx, "delete record", std::move(req)));
    if (res.Status == 404 || res.Status == 410) return Ok();
    if (res.Status < 200 || res.Status > 299) return api_.StatusError("delete record", res);
    return Ok();
  }

  Result<const NamedEntry*> ZoneOf(const DNSChallenge& ch) const {
    const NamedEntry* e = EntryFor(zones_, ch.FQDN);
    if (e == nullptr) return api_.Fail("find zone", "SYSE_CREDENTIALS has no zone that holds " + Dotless(ch.FQDN));
    return e;
  }

  std::string RecordsURL(const NamedEntry& zone) const { return base_ + "/zones/" + URLEscape(zone.Name) + "/records"; }

  static void SignIn(httpc::Request& req, const NamedEntry& zone) {
    req.Header.emplace_back("Authorization", BasicAuth(zone.Name, zone.Values[0]));
  }

  Result<std::vector<std::string>> Ours(const base::Context& ctx, const NamedEntry& zone, const DNSChallenge& ch) {
    auto req = Get(RecordsURL(zone));
    SignIn(req, zone);
    QV_ASSIGN_OR_RETURN(auto j, SendForJSON(ctx, api_, "list records", std::move(req)));
    if (!j.is_array()) return api_.Fail("list records", "the answer lists no records: " + BodySnippet(j.dump()));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    std::vector<std::string> ids;
    for (const auto& r : j) {
      if (StringAt(r, "type") != "TXT" || Dotless(StringAt(r, "name")) != rel || StringAt(r, "content") != ch.Value) {
        continue;
      }
      ids.push_back(IDOf(r));
    }
    return ids;
  }

  std::vector<NamedEntry> zones_;
};

}  // namespace

DNSProviderFactory SyseFactory(const BuiltinOptions& options) {
  return MakeFactory("syse", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string list, b.V.Require("SYSE_CREDENTIALS"));
    QV_ASSIGN_OR_RETURN(auto zones, ParseNamedList("SYSE_CREDENTIALS", list, EntryValues::One));
    QV_ASSIGN_OR_RETURN(int ttl, b.V.Int("SYSE_TTL", 120));
    QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "SYSE", 1200, 10));
    QV_ASSIGN_OR_RETURN(API api, ServiceAPI(b, "syse", "SYSE", 30, EntryValuesOf(zones)));
    api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", ""); });
    return std::unique_ptr<DNSProvider>(std::make_unique<syseProvider>(
        b.BaseURL("syse", "https://www.syse.no/api/dns"), std::move(zones), ttl, timing, std::move(api)));
  });
}

}  // namespace quorvane::acme::providers
