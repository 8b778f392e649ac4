// UltraDNS REST API: a bearer token from the password grant, renewed with
// its refresh token (a new password grant when that fails), and the TXT
// record set of an owner written whole. Follows docs.ultradns.com "REST
// API User Guide" ("Authorization": grant_type password and
// refresh_token; "Zone API": get a zone; "RRSet API": list, create,
// update and delete the record sets of an owner and type) and the
// support article "UltraDNS REST API Examples: Login".

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"
#include "acme/providers/records.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kUltraDNSAPI = "https://api.ultradns.com";

// Errors come as a list of {"errorCode", "errorMessage"} (or as one such
// object, or in OAuth's words at the token endpoint).
std::string UltraDNSErrorText(const httpc::Response& res) {
  auto j = ParseBounded(res.Body);
  if (j.is_array() && !j.empty()) j = j[0];
  if (std::string msg = StringAt(j, "errorMessage"); !msg.empty()) return msg;
  return OAuthErrorText(res);
}

class ultradnsProvider final : public BearerRESTProvider {
 public:
  ultradnsProvider(std::string base, std::string user, std::string password, RESTSettings settings,
                   const base::Clock& clock)
      : BearerRESTProvider(std::move(base), std::move(settings), clock), user_(std::move(user)),
        password_(std::move(password)) {}

 protected:
  // The keeper's lock guards refresh_.
  Result<IdentityToken> SignIn(const base::Context& ctx) override {
    const base::Clock& clock = clock_;
    const std::string url = base_ + "/authorization/token";
    if (!refresh_.empty()) {
      auto renewed = RefreshGrant(ctx, api_, "renew token", url, refresh_, {}, clock);
      refresh_.clear();
      if (renewed) return Kept(*renewed);
    }
    QV_ASSIGN_OR_RETURN(auto grant, PasswordGrant(ctx, api_, "get token", url, user_, password_, {}, clock));
    return Kept(grant);
  }

  IdentityToken Kept(const TokenGrant& grant) {
    refresh_ = grant.Refresh;
    return FromGrant(grant);
  }

  Result<void> Change(const base::Context& ctx, const API& api, const DNSChallenge& ch, bool add) override {
    {
      QV_ASSIGN_OR_RETURN(std::string zone, FindZoneByName(ctx, api, ch.FQDN,
                                                           [&](const base::Context& c, const std::string& z) -> Result<bool> {
                                                             return ZoneExists(c, api, z);
                                                           }));
      const std::string url = base_ + "/v2/zones/" + URLEscape(zone + ".") + "/rrsets/TXT/" +
                              URLEscape(Dotless(ch.FQDN) + ".");
      RecordSetIO io;
      io.Read = [&](const base::Context& c) -> Result<RecordSet> {
        QV_ASSIGN_OR_RETURN(auto res, api.Send(c, "read record set", Get(url)));
        RecordSet set;
        if (res.Status == 404) return set;  // no TXT set at the owner yet
        if (res.Status < 200 || res.Status > 299) return api.StatusError("read record set", res);
        QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api.Provider(), "read record set", res.Body));
        QV_ASSIGN_OR_RETURN(auto sets, ArrayAt(api, "read record set", j, "rrSets", "record sets"));
        for (const auto& s : sets) {
          if (!base::EqualFoldASCII(Dotless(StringAt(s, "ownerName")), Dotless(ch.FQDN))) continue;
          if (set.Exists) return api.Fail("read record set", "the TXT set is listed twice");
          set.Exists = true;
          set.TTL = static_cast<int>(IntAt(s, "ttl", ttl_));
          if (s.contains("rdata") && s["rdata"].is_array()) {
            for (const auto& v : s["rdata"]) {
              if (!v.is_string()) return api.Fail("read record set", "a TXT value is no text: " + Shown(s));
              set.Values.push_back(v.get<std::string>());
            }
          }
        }
        return set;
      };
      io.Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
        if (next.Values.empty()) {
          QV_RETURN_IF_ERROR(DeleteRecordByID(c, api, url));
          return WriteOutcome::Written;
        }
        nlohmann::json body = {{"ttl", next.Exists && next.TTL > 0 ? next.TTL : ttl_}, {"rdata", next.Values}};
        QV_RETURN_IF_ERROR(api.Expect2xx(c, "write record set", JSONRequest(next.Exists ? "PUT" : "POST", url, body)));
        return WriteOutcome::Written;
      };
      return RewriteRecordSet(ctx, api, io, ch.Value, add ? SetChange::Add : SetChange::Remove);
    }
  }

 private:

  Result<bool> ZoneExists(const base::Context& ctx, const API& api, const std::string& zone) const {
    QV_ASSIGN_OR_RETURN(auto res, api.Send(ctx, "find zone", Get(base_ + "/v2/zones/" + URLEscape(zone + "."))));
    if (res.Status == 404) return false;
    if (res.Status < 200 || res.Status > 299) return api.StatusError("find zone", res);
    QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api.Provider(), "find zone", res.Body));
    const nlohmann::json* props = j.contains("properties") ? &j["properties"] : nullptr;
    return props != nullptr && Dotless(StringAt(*props, "name")) == zone;
  }

  std::string user_, password_;
  std::string refresh_;
};

}  // namespace

DNSProviderFactory UltraDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("ultradns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    QV_ASSIGN_OR_RETURN(std::string user, b.V.Require("ULTRADNS_USERNAME"));
    QV_ASSIGN_OR_RETURN(std::string password, b.V.Require("ULTRADNS_PASSWORD"));
    QV_ASSIGN_OR_RETURN(std::string base, APIAddress(b, "ULTRADNS_ENDPOINT", "ultradns", kUltraDNSAPI));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "ultradns", "ULTRADNS",
                                                        {.TTL = 120, .PropagationTimeout = 120, .PollingInterval = 4}));
    settings.Api.SetErrorText(UltraDNSErrorText);
    return std::unique_ptr<DNSProvider>(std::make_unique<ultradnsProvider>(base, std::move(user), std::move(password),
                                                                            std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
