// mittwald mStudio API v2. Follows developer.mittwald.de/docs/v2/reference/
// ("project-list-projects": GET /projects; "dns-list-dns-zones": GET
// /projects/{projectId}/dns-zones, each zone with its domain, id and
// recordSet; "dns-get-dns-zone": GET /dns-zones/{dnsZoneId};
// "dns-create-dns-zone": POST /dns-zones with name and parentZoneId;
// "dns-update-record-set": PUT /dns-zones/{dnsZoneId}/record-sets/txt with
// the whole list of entries and settings.ttl) and its how-to "Managing DNS
// records over the API". A mittwald DNS zone holds the records of exactly
// one name, so our name's zone is looked up by its domain, made below the
// domain's zone when it is missing, and its TXT set is rewritten whole.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/records.h"
#include "acme/providers/rewrites.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kMittwaldAPI = "https://api.mittwald.de/v2";
// The smallest TTL the record-set settings take.
constexpr int kMittwaldMinTTL = 300;

struct MittwaldZone {
  std::string ID, Domain;
};

class mittwaldProvider final : public RewritingProvider {
 public:
  using RewritingProvider::RewritingProvider;

 private:
  // Every DNS zone of every project the token reaches.
  Result<std::vector<MittwaldZone>> Zones(const base::Context& ctx) const {
    QV_ASSIGN_OR_RETURN(auto projects, api_.JSON(ctx, "find zone", Get(base_ + "/projects")));
    if (!projects.is_array()) return api_.Fail("find zone", "the answer lists no projects: " + Shown(projects));
    std::vector<MittwaldZone> out;
    for (const auto& p : projects) {
      const std::string project = IDOf(p);
      if (project.empty()) return api_.Fail("find zone", "a project without id: " + Shown(p));
      QV_ASSIGN_OR_RETURN(auto zones,
                          api_.JSON(ctx, "find zone", Get(base_ + "/projects/" + URLEscape(project) + "/dns-zones")));
      if (!zones.is_array()) return api_.Fail("find zone", "the answer lists no DNS zones: " + Shown(zones));
      for (const auto& z : zones) {
        MittwaldZone zone{IDOf(z), Dotless(StringAt(z, "domain"))};
        if (zone.ID.empty() || zone.Domain.empty()) return api_.Fail("find zone", "a DNS zone without id or domain: " + Shown(z));
        out.push_back(std::move(zone));
      }
    }
    return out;
  }

  // The zone of fqdn itself; nullopt when there is none and none is to be
  // made.
  Result<std::optional<std::string>> ZoneAt(const base::Context& ctx, const std::string& fqdn, bool create) const {
    QV_ASSIGN_OR_RETURN(auto zones, Zones(ctx));
    std::vector<std::string> domains;
    for (const auto& z : zones) {
      if (z.Domain == fqdn) return std::optional<std::string>(z.ID);
      domains.push_back(z.Domain);
    }
    if (!create) return std::optional<std::string>();
    QV_ASSIGN_OR_RETURN(std::string parent, FindZoneInListing(api_, fqdn, domains));
    std::string parent_id;
    for (const auto& z : zones) {
      if (z.Domain == parent) parent_id = z.ID;
    }
    QV_ASSIGN_OR_RETURN(auto made, api_.JSON(ctx, "create zone",
                                             JSONRequest("POST", base_ + "/dns-zones",
                                                         {{"name", RelativeName(fqdn, parent)}, {"parentZoneId", parent_id}})));
    std::string id = IDOf(made);
    if (id.empty()) return api_.Fail("create zone", "the answer names no zone id: " + Shown(made));
    return std::optional<std::string>(id);
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, SetChange change) override {
    const std::string fqdn = Dotless(ch.FQDN);
    QV_ASSIGN_OR_RETURN(auto zone, ZoneAt(ctx, fqdn, change == SetChange::Add));
    // No zone at the name holds no value of ours either.
    if (!zone) return Ok();
    const std::string url = base_ + "/dns-zones/" + URLEscape(*zone);
    RecordSetIO io{
        .Read = [&](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto j, api_.JSON(c, "read record set", Get(url)));
          if (!j.is_object() || !j.contains("recordSet") || !j["recordSet"].is_object()) {
            return api_.Fail("read record set", "the answer holds no record set: " + Shown(j));
          }
          RecordSet set{.Exists = false, .Values = {}, .ETag = "", .TTL = ttl_};
          const auto& rs = j["recordSet"];
          if (!rs.contains("txt") || !rs["txt"].is_object() || !rs["txt"].contains("entries")) return set;
          QV_ASSIGN_OR_RETURN(auto entries, ArrayAt(api_, "read record set", rs["txt"], "entries", "TXT entries"));
          for (const auto& e : entries) {
            if (!e.is_string()) return api_.Fail("read record set", "a TXT entry is no text: " + Shown(e));
            set.Values.push_back(e.get<std::string>());
          }
          set.Exists = !set.Values.empty();
          return set;
        },
        .Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          nlohmann::json body = {{"entries", next.Values}, {"settings", {{"ttl", {{"seconds", ttl_}}}}}};
          QV_RETURN_IF_ERROR(api_.Expect2xx(c, "write record set", JSONRequest("PUT", url + "/record-sets/txt", body)));
          return WriteOutcome::Written;
        },
    };
    return RewriteRecordSet(ctx, api_, io, ch.Value, change);
  }
};

}  // namespace

DNSProviderFactory MittwaldFactory(const BuiltinOptions& options) {
  return MakeFactory("mittwald", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string token, b.V.Require("MITTWALD_TOKEN"));
    QV_ASSIGN_OR_RETURN(auto settings,
                        ReadRESTSettings(b, "mittwald", "MITTWALD",
                                         {.TTL = 300, .MinTTL = kMittwaldMinTTL, .HTTPTimeout = 30,
                                          .PropagationTimeout = 120, .PollingInterval = 10, .Sequence = 120}));
    settings.Api.SetBearer(token);
    settings.Api.SetErrorText([](const httpc::Response& res) { return MessageAndCode(res.Body, "message", "type"); });
    return std::unique_ptr<DNSProvider>(
        std::make_unique<mittwaldProvider>(b.BaseURL("mittwald", kMittwaldAPI), std::move(settings)));
  });
}

}  // namespace quorvane::acme::providers
