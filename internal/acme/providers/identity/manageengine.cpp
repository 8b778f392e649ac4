// ManageEngine CloudDNS REST API with an OAuth 2.0 client-credentials
// token. Follows pitstop.manageengine.com "ManageEngine CloudDNS REST API -
// Documentation" (the token from POST /oauth2/token/ with client_id,
// client_secret and grant_type in the form, valid 30 minutes; the domain
// listing with zone_id and zone_name) and, for the TXT record sets, the
// vendor's DDI reference it shares them with
// (manageengine.com/dns-dhcp-ipam/help/api: "Get all SPF and TXT records
// in a zone", "Create a TXT or SPF record": spf_txt_domain_id,
// domain_name with its dot, domain_ttl, record_type and a records list).

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kManageEngine = "https://clouddns.manageengine.com";

class manageengineProvider final : public BearerRESTProvider {
 public:
  manageengineProvider(std::string base, RESTSettings settings, API auth, std::string client_id,
                       std::string client_secret, const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), auth_(std::move(auth)),
        client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {}

 protected:
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(auto grant, FetchGrant(ctx, auth_, "get token", base_ + "/oauth2/token/",
                                               {{"client_id", client_id_},
                                                {"client_secret", client_secret_},
                                                {"grant_type", "client_credentials"}},
                                               clock_));
    return FromGrant(grant);
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    QV_ASSIGN_OR_RETURN(auto zones, api.JSON(ctx, "find zone", Get(base_ + "/v1/dns/domain/")));
    if (!zones.is_array()) return api.Fail("find zone", "the answer is no list of zones: " + Shown(zones));
    QV_ASSIGN_OR_RETURN(ZoneRef zone, ZoneFromListing(api, ch.FQDN, zones.get<std::vector<nlohmann::json>>(),
                                                      "zone_name", "zone_id"));
    const std::string name = Dotless(ch.FQDN) + ".";
    const std::string sets = base_ + "/v1/dns/domain/" + URLEscape(zone.ID) + "/records/SPF_TXT/";
    auto set_id = std::make_shared<std::string>();
    RecordSetIO io{
        .Read = [&, set_id](const base::Context& c) -> Result<RecordSet> {
          QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, "read record set", Get(sets)));
          if (!j.is_array()) return api.Fail("read record set", "the answer is no list of records: " + Shown(j));
          RecordSet set;
          set.TTL = ttl_;
          set_id->clear();
          for (const auto& r : j) {
            if (!r.is_object()) return api.Fail("read record set", "a record is no object: " + Shown(r));
            if (StringAt(r, "record_type") != "TXT" || Dotless(StringAt(r, "domain_name")) != Dotless(name)) continue;
            if (set.Exists) return api.Fail("read record set", "the name is listed twice: " + Shown(r));
            if (!r.contains("records") || !r["records"].is_array()) {
              return api.Fail("read record set", "the record set has no values: " + Shown(r));
            }
            set.Exists = true;
            *set_id = IDOf(r, "spf_txt_domain_id");
            if (set_id->empty()) return api.Fail("read record set", "the record set has no id: " + Shown(r));
            for (const auto& v : r["records"]) {
              if (!v.is_string()) return api.Fail("read record set", "a value is no text: " + Shown(v));
              set.Values.push_back(v.get<std::string>());
            }
          }
          return set;
        },
        .Write = [&, set_id](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
          if (next.Values.empty()) {
            QV_RETURN_IF_ERROR(DeleteRecordByID(c, api, sets + URLEscape(*set_id) + "/"));
            return WriteOutcome::Written;
          }
          nlohmann::json body = {{"zone_id", zone.ID}, {"domain_name", name}, {"domain_ttl", ttl_},
                                 {"record_type", "TXT"}, {"records", next.Values}};
          if (set_id->empty()) {
            QV_RETURN_IF_ERROR(api.JSON(c, "create record", JSONRequest("POST", sets, body)));
          } else {
            body["spf_txt_domain_id"] = *set_id;
            QV_RETURN_IF_ERROR(api.JSON(c, "update record", JSONRequest("PUT", sets + URLEscape(*set_id) + "/", body)));
          }
          return WriteOutcome::Written;
        }};
    return RewriteRecordSet(ctx, api, io, ch.Value, add ? SetChange::Add : SetChange::Remove);
  }

 private:
  API auth_;
  std::string client_id_, client_secret_;
};

}  // namespace

DNSProviderFactory ManageEngineFactory(const BuiltinOptions& options) {
  return MakeFactory("manageengine", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string id, b.V.Require("MANAGEENGINE_CLIENT_ID"));
    QV_ASSIGN_OR_RETURN(std::string secret, b.V.Require("MANAGEENGINE_CLIENT_SECRET"));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "manageengine", "MANAGEENGINE", {.TTL = 120}));
    settings.Api.SetErrorText(OAuthErrorText);
    API auth = settings.Api;
    // The secret travels in the form body only.
    return std::unique_ptr<DNSProvider>(std::make_unique<manageengineProvider>(
        b.BaseURL("manageengine", kManageEngine), std::move(settings), std::move(auth), std::move(id),
        std::move(secret), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
