// Selectel DNS API v2 (zones and record sets) with a project-scoped token
// from Selectel's Keystone v3, the account id as the user's domain.
// Follows docs.selectel.ru/api/dns-actual ("List zones", "List zone record
// sets", "Create record set", "Update record set", "Delete record set";
// limit, offset and next_offset) and docs.selectel.ru/api/authorization
// ("Project-scoped token").

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kSelectelV2API = "https://api.selectel.ru/domains/v2";
constexpr std::string_view kSelectelIdentity = "https://cloud.api.selcloud.ru/identity/v3";

// Every item of a v2 listing at url, page by page ("next_offset" is 0 on
// the last page).
Result<std::vector<nlohmann::json>> SelectelList(const base::Context& ctx, const API& api, std::string_view step,
                                                 const std::string& url) {
  const char sep = url.find('?') == std::string::npos ? '?' : '&';
  return ListPages(ctx, api, step, "0", [&](const base::Context& c, const std::string& offset) -> Result<Page> {
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url + sep + "offset=" + offset)));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, "result", "results"));
    Page p{.Items = std::move(items), .Next = std::nullopt};
    if (long long next = IntAt(j, "next_offset", 0); next > 0) p.Next = std::to_string(next);
    return p;
  });
}

Result<ZoneRef> SelectelZone(const base::Context& ctx, const API& api, const std::string& dns, std::string_view fqdn) {
  for (const auto& candidate : ZoneCandidates(fqdn)) {
    QV_ASSIGN_OR_RETURN(auto zones, SelectelList(ctx, api, "find zone", dns + "/zones?filter=" + URLEscape(candidate)));
    for (const auto& z : zones) {
      if (Dotless(StringAt(z, "name")) == candidate && !IDOf(z).empty()) return ZoneRef{candidate, IDOf(z)};
    }
  }
  return api.Fail("find zone", "no zone of this project holds " + Dotless(fqdn));
}

Result<void> SelectelChange(const base::Context& ctx, const API& api, const std::string& dns, const DNSChallenge& ch,
                            bool add, int ttl) {
  QV_ASSIGN_OR_RETURN(ZoneRef zone, SelectelZone(ctx, api, dns, ch.FQDN));
  const std::string name = Dotless(ch.FQDN) + ".";
  const std::string sets = dns + "/zones/" + URLEscape(zone.ID) + "/rrset";
  std::string set_id;
  RecordSetIO io;
  io.Read = [&](const base::Context& c) -> Result<RecordSet> {
    QV_ASSIGN_OR_RETURN(auto items, SelectelList(c, api, "read record set",
                                                 sets + "?name=" + URLEscape(name) + "&rrset_types=TXT"));
    RecordSet set;
    for (const auto& s : items) {
      if (!base::EqualFoldASCII(Dotless(StringAt(s, "name")) + ".", name) || StringAt(s, "type") != "TXT") continue;
      if (set.Exists) return api.Fail("read record set", "the TXT set at " + name + " is listed twice");
      set.Exists = true;
      set_id = IDOf(s);
      if (set_id.empty()) return api.Fail("read record set", "the TXT set at " + name + " has no id");
      set.TTL = static_cast<int>(IntAt(s, "ttl", ttl));
      if (s.contains("records") && s["records"].is_array()) {
        for (const auto& r : s["records"]) set.Values.push_back(Unquoted(StringAt(r, "content")));
      }
    }
    return set;
  };
  io.Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& v : next.Values) records.push_back({{"content", Quoted(v)}});
    if (!next.Exists) {
      QV_RETURN_IF_ERROR(api.Expect2xx(c, "write record set", JSONRequest("POST", sets, {{"name", name}, {"type", "TXT"},
                                                                                          {"ttl", ttl}, {"records", records}})));
    } else if (next.Values.empty()) {
      QV_RETURN_IF_ERROR(DeleteRecordByID(c, api, sets + "/" + URLEscape(set_id)));
    } else {
      QV_RETURN_IF_ERROR(api.Expect2xx(c, "write record set",
                                       JSONRequest("PATCH", sets + "/" + URLEscape(set_id),
                                                   {{"ttl", next.TTL > 0 ? next.TTL : ttl}, {"records", records}})));
    }
    return WriteOutcome::Written;
  };
  return RewriteRecordSet(ctx, api, io, ch.Value, add ? SetChange::Add : SetChange::Remove);
}

}  // namespace

DNSProviderFactory SelectelV2Factory(const BuiltinOptions& options) {
  return MakeFactory("selectelv2", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    KeystoneProvider::Config c;
    QV_ASSIGN_OR_RETURN(c.Cred.UserName, b.V.Require("SELECTELV2_USERNAME"));
    QV_ASSIGN_OR_RETURN(c.Cred.Password, b.V.Require("SELECTELV2_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string account, b.V.Require("SELECTELV2_ACCOUNT_ID"));
    QV_ASSIGN_OR_RETURN(c.Cred.ProjectID, b.V.Require("SELECTELV2_PROJECT_ID"));
    c.Cred.UserDomainName = b.V.Or("SELECTELV2_USER_DOMAIN_NAME", account);
    QV_ASSIGN_OR_RETURN(c.Cred.URL, APIAddress(b, "SELECTELV2_AUTH_URL", "selectelv2-identity", kSelectelIdentity));
    QV_ASSIGN_OR_RETURN(c.Fixed, APIAddress(b, "SELECTELV2_BASE_URL", "selectelv2", kSelectelV2API));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "selectelv2", "SELECTELV2",
                                                        {.TTL = 60, .MinTTL = 60, .PropagationTimeout = 120,
                                                         .PollingInterval = 5}));
    settings.Api.SetErrorText(OAuthErrorText);
    c.Change = [](const base::Context& ctx, const API& api, const std::string& dns, const DNSChallenge& ch, bool add,
                  int ttl, PropagationTiming) { return SelectelChange(ctx, api, dns, ch, add, ttl); };
    return std::unique_ptr<DNSProvider>(std::make_unique<KeystoneProvider>(std::move(c), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
