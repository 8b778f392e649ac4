// Keystone token requests follow the Identity API v3 reference
// (docs.openstack.org/api-ref/identity/v3/, "Password authentication with
// scoped authorization", "Authenticating with an Application Credential")
// and the v2.0 reference ("POST /v2.0/tokens", serviceCatalog); the record
// sets follow the Designate v2 reference (docs.openstack.org/api-ref/dns/,
// "Zones", "Recordsets", collection links for pagination).

#include "acme/providers/identity.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {

Result<void> TokenKeeper::Run(const base::Context& ctx,
                              const std::function<Result<void>(const API&, const IdentityToken&)>& op) {
  for (int attempt = 0;; attempt++) {
    QV_ASSIGN_OR_RETURN(IdentityToken token, Token(ctx, attempt > 0));
    API authed = api_;
    apply_(authed, token);
    auto done = op(authed, token);
    if (done || attempt > 0 || !Unauthorized(done.error())) return done;
  }
}

Result<IdentityToken> TokenKeeper::Token(const base::Context& ctx, bool renew) {
  std::lock_guard lock(mu_);
  const bool good = !token_.Value.empty() && !token_.Once && clock_.Now() + std::chrono::minutes(1) < token_.Expires;
  if (good && !renew) return token_;
  token_ = {};
  QV_ASSIGN_OR_RETURN(IdentityToken fresh, fetch_(ctx));
  if (fresh.Value.empty()) return api_.Fail("get token", "the answer holds no token");
  if (fresh.Value.size() > kMaxTokenBytes) {
    return api_.Fail("get token", "the token is longer than " + std::to_string(kMaxTokenBytes >> 10) + " KiB");
  }
  // A token without a known expiry is not kept beyond this call.
  if (!fresh.Once) token_ = fresh;
  return fresh;
}

BearerRESTProvider::BearerRESTProvider(std::string base, RESTSettings settings, const base::Clock& clock)
    : RESTProvider(std::move(base), std::move(settings)), clock_(clock),
      keeper_(
          api_, clock, [this](const base::Context& ctx) { return SignIn(ctx); },
          [](API& api, const IdentityToken& t) { api.SetBearer(t.Value); }) {}

Result<void> BearerRESTProvider::Run(const base::Context& ctx, const DNSChallenge& ch, bool add) {
  return keeper_.Run(ctx, [&](const API& api, const IdentityToken&) { return Change(ctx, api, ch, add); });
}

IdentityToken FromGrant(const TokenGrant& grant) {
  return IdentityToken{.Value = grant.Token.Value, .Expires = grant.Token.Expires, .Once = !grant.ExpiryKnown,
                       .Catalog = {}};
}

KeystoneVersion KeystoneVersionOf(std::string_view url) {
  std::string u = WithoutTrailingSlash(std::string(url));
  if (u.ends_with("/tokens")) u.resize(u.size() - 7);
  return u.ends_with("/v2.0") ? KeystoneVersion::V2 : KeystoneVersion::V3;
}

std::string KeystoneTokensURL(std::string_view url, KeystoneVersion version) {
  std::string u = WithoutTrailingSlash(std::string(url));
  if (u.ends_with("/tokens")) return u;
  if (version == KeystoneVersion::V2) return u + "/tokens";
  return u + (u.ends_with("/v3") ? "" : "/v3") + "/auth/tokens";
}

namespace {

// {"name": n, "domain": {...}} or {"id": id}.
nlohmann::json Named(const std::string& id, const std::string& name, const std::string& domain_id,
                     const std::string& domain_name) {
  if (!id.empty()) return {{"id", id}};
  nlohmann::json j = {{"name", name}};
  if (!domain_id.empty()) {
    j["domain"] = {{"id", domain_id}};
  } else {
    j["domain"] = {{"name", domain_name.empty() ? "Default" : domain_name}};
  }
  return j;
}

nlohmann::json V3Body(const KeystoneCredential& c) {
  nlohmann::json identity;
  if (!c.AppCredentialSecret.empty()) {
    nlohmann::json app = {{"secret", c.AppCredentialSecret}};
    if (!c.AppCredentialID.empty()) {
      app["id"] = c.AppCredentialID;
    } else {
      app["name"] = c.AppCredentialName;
      app["user"] = Named(c.UserID, c.UserName, c.UserDomainID, c.UserDomainName);
    }
    // An application credential carries its own scope.
    return {{"auth", {{"identity", {{"methods", {"application_credential"}}, {"application_credential", app}}}}}};
  }
  nlohmann::json user = Named(c.UserID, c.UserName, c.UserDomainID, c.UserDomainName);
  user["password"] = c.Password;
  nlohmann::json auth = {{"identity", {{"methods", {"password"}}, {"password", {{"user", user}}}}}};
  if (!c.ProjectID.empty() || !c.ProjectName.empty()) {
    auth["scope"] = {{"project", Named(c.ProjectID, c.ProjectName, c.ProjectDomainID, c.ProjectDomainName)}};
  }
  return {{"auth", auth}};
}

nlohmann::json V2Body(const KeystoneCredential& c) {
  nlohmann::json auth;
  if (!c.APIKey.empty()) {
    auth["RAX-KSKEY:apiKeyCredentials"] = {{"username", c.UserName}, {"apiKey", c.APIKey}};
  } else {
    auth["passwordCredentials"] = {{"username", c.UserName}, {"password", c.Password}};
  }
  if (!c.ProjectID.empty()) auth["tenantId"] = c.ProjectID;
  if (c.ProjectID.empty() && !c.ProjectName.empty()) auth["tenantName"] = c.ProjectName;
  return {{"auth", auth}};
}

const nlohmann::json* ObjectAt(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

const nlohmann::json* ArrayIn(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? &*it : nullptr;
}

// A v3 catalogue has one entry per interface; v2.0 one per region with a
// URL member per interface.
std::vector<CatalogEntry> ReadCatalog(const nlohmann::json& services, KeystoneVersion version) {
  std::vector<CatalogEntry> out;
  for (const auto& svc : services) {
    const auto* endpoints = ArrayIn(svc, "endpoints");
    if (endpoints == nullptr) continue;
    const std::string type = StringAt(svc, "type");
    for (const auto& ep : *endpoints) {
      if (version == KeystoneVersion::V3) {
        std::string region = StringAt(ep, "region_id");
        if (region.empty()) region = StringAt(ep, "region");
        out.push_back({type, region, StringAt(ep, "interface"), StringAt(ep, "url"), ""});
        continue;
      }
      for (const auto& [member, interface] : {std::pair{"publicURL", "public"}, std::pair{"internalURL", "internal"},
                                              std::pair{"adminURL", "admin"}}) {
        std::string url = StringAt(ep, member);
        if (!url.empty()) out.push_back({type, StringAt(ep, "region"), interface, url, StringAt(ep, "tenantId")});
      }
    }
  }
  return out;
}

}  // namespace

Result<IdentityToken> KeystoneToken(const base::Context& ctx, const API& api, const KeystoneCredential& cred) {
  const bool v3 = cred.Version == KeystoneVersion::V3;
  auto req = JSONRequest("POST", KeystoneTokensURL(cred.URL, cred.Version), v3 ? V3Body(cred) : V2Body(cred));
  req.Header.emplace_back("Accept", "application/json");
  QV_ASSIGN_OR_RETURN(httpc::Response res, api.Expect2xx(ctx, "get token", std::move(req)));
  QV_ASSIGN_OR_RETURN(auto j, ParseJSON(api.Provider(), "get token", res.Body));
  IdentityToken t;
  std::string expires;
  const nlohmann::json* catalog = nullptr;
  if (v3) {
    t.Value = res.Get("X-Subject-Token");
    const auto* token = ObjectAt(j, "token");
    if (token == nullptr) return api.Fail("get token", "the answer holds no token: " + Shown(j));
    expires = StringAt(*token, "expires_at");
    catalog = ArrayIn(*token, "catalog");
  } else {
    const auto* access = ObjectAt(j, "access");
    const auto* token = access ? ObjectAt(*access, "token") : nullptr;
    if (token == nullptr) return api.Fail("get token", "the answer holds no token: " + Shown(j));
    t.Value = StringAt(*token, "id");
    expires = StringAt(*token, "expires");
    catalog = ArrayIn(*access, "serviceCatalog");
  }
  if (t.Value.empty()) return api.Fail("get token", "the answer holds no token");
  if (expires.empty()) {
    t.Once = true;
  } else {
    auto when = base::ParseRFC3339(expires);
    if (!when) return api.Fail("get token", "the token's expiry is no time: " + BodySnippet(expires));
    t.Expires = *when;
  }
  if (catalog != nullptr) t.Catalog = ReadCatalog(*catalog, cred.Version);
  return t;
}

Result<std::string> CatalogURL(const API& api, const IdentityToken& token, std::string_view type,
                               std::string_view region, std::string_view interface,
                               std::string_view identity_url) {
  constexpr std::string_view kStep = "find DNS endpoint";
  std::vector<std::string> regions, interfaces;
  const CatalogEntry* found = nullptr;
  for (const auto& e : token.Catalog) {
    if (e.Type != type) continue;
    if (!region.empty() && e.Region != region) {
      regions.push_back(e.Region.empty() ? "none" : e.Region);
      continue;
    }
    if (e.Interface != interface) {
      interfaces.push_back(e.Interface);
      continue;
    }
    found = &e;
    break;
  }
  auto listed = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return base::Join(v, ", ");
  };
  const std::string where = region.empty() ? std::string() : " in region " + std::string(region);
  if (found == nullptr) {
    if (!interfaces.empty()) {
      return api.Fail(kStep, "the service catalogue has no " + std::string(interface) + " " + std::string(type) +
                                 " endpoint" + where + " (only " + listed(interfaces) + ")");
    }
    if (!regions.empty()) {
      return api.Fail(kStep, "the service catalogue has no " + std::string(type) + " endpoint" + where +
                                 " (regions: " + listed(regions) + ")");
    }
    return api.Fail(kStep, "the service catalogue has no endpoint of type " + std::string(type));
  }
  // The token goes to this address: never in clear to a cloud reached over
  // https, never to anything but a web address.
  auto parts = SplitURL(found->URL);
  auto ident = SplitURL(identity_url);
  const bool https = parts && parts->Scheme == "https";
  const bool plain_ok = parts && parts->Scheme == "http" && ident && ident->Scheme == "http";
  if (!(https || plain_ok) || parts->Authority.empty()) {
    return api.Fail(kStep, "the service catalogue's " + std::string(type) + " endpoint " + BodySnippet(found->URL) +
                               " is no https URL");
  }
  return WithoutTrailingSlash(found->URL);
}

namespace {

// The TXT records of a Designate set come quoted.
std::vector<std::string> TXTValues(const nlohmann::json& set) {
  std::vector<std::string> out;
  if (const auto* records = ArrayIn(set, "records")) {
    for (const auto& r : *records) {
      if (r.is_string()) out.push_back(Unquoted(r.get<std::string>()));
    }
  }
  return out;
}

std::string OriginOf(const std::string& url) {
  auto parts = SplitURL(url);
  return parts ? parts->Scheme + "://" + parts->Authority : "";
}

// Every item of a Designate listing at first, following "links.next",
// which must stay with the API (the token goes along).
Result<std::vector<nlohmann::json>> DesignateList(const base::Context& ctx, const API& api, const DesignateAPI& d,
                                                  std::string_view step, std::string first, std::string_view key) {
  const std::string origin = OriginOf(d.Base);
  return ListPages(ctx, api, step, std::move(first), [&](const base::Context& c, const std::string& url) -> Result<Page> {
    QV_ASSIGN_OR_RETURN(auto j, api.JSON(c, step, Get(url)));
    QV_ASSIGN_OR_RETURN(auto items, ArrayAt(api, step, j, key, key));
    Page p{.Items = std::move(items), .Next = std::nullopt};
    if (const auto* links = ObjectAt(j, "links")) {
      std::string next = StringAt(*links, "next");
      if (!next.empty() && OriginOf(next) != origin) {
        return api.Fail(step, "the next page " + BodySnippet(next) + " lies outside the API");
      }
      if (!next.empty()) p.Next = next;
    }
    return p;
  });
}

}  // namespace

Result<ZoneRef> DesignateZone(const base::Context& ctx, const API& api, const DesignateAPI& d, std::string_view fqdn) {
  const std::string filter = d.ZoneFilter.empty() ? "" : "&" + d.ZoneFilter;
  std::vector<std::string> candidates = ZoneCandidates(fqdn);
  if (!d.PinnedZone.empty()) {
    std::string pinned = Dotless(d.PinnedZone);
    if (!InZone(Dotless(fqdn), pinned)) {
      return api.Fail("find zone", "the zone " + pinned + " does not hold " + Dotless(fqdn));
    }
    candidates = {pinned};
  }
  for (const auto& candidate : candidates) {
    QV_ASSIGN_OR_RETURN(auto zones, DesignateList(ctx, api, d, "find zone",
                                                  d.Base + "/zones?name=" + URLEscape(candidate + ".") + filter,
                                                  "zones"));
    for (const auto& z : zones) {
      if (Dotless(StringAt(z, "name")) != candidate) continue;
      std::string id = IDOf(z);
      if (id.empty()) return api.Fail("find zone", "the zone " + candidate + " has no id");
      return ZoneRef{candidate, id};
    }
  }
  return api.Fail("find zone", "no zone of this project holds " + Dotless(fqdn));
}

Result<void> DesignateTXT(const base::Context& ctx, const API& api, const DesignateAPI& d, const ZoneRef& zone,
                          std::string_view fqdn, std::string_view value, int ttl, SetChange change) {
  const std::string name = Dotless(fqdn) + ".";
  const std::string sets = d.Base + "/zones/" + URLEscape(zone.ID) + "/recordsets";
  std::string set_id;
  RecordSetIO io;
  io.Read = [&](const base::Context& c) -> Result<RecordSet> {
    QV_ASSIGN_OR_RETURN(auto items, DesignateList(c, api, d, "read record set",
                                                  sets + "?name=" + URLEscape(name) + "&type=TXT", "recordsets"));
    RecordSet set;
    set_id.clear();
    for (const auto& s : items) {
      if (!base::EqualFoldASCII(StringAt(s, "name"), name) || StringAt(s, "type") != "TXT") continue;
      if (set.Exists) return api.Fail("read record set", "the TXT set at " + name + " is listed twice");
      set.Exists = true;
      set_id = IDOf(s);
      if (set_id.empty()) return api.Fail("read record set", "the TXT set at " + name + " has no id");
      set.Values = TXTValues(s);
      set.TTL = static_cast<int>(IntAt(s, "ttl", ttl));
    }
    return set;
  };
  io.Write = [&](const base::Context& c, const RecordSet& next) -> Result<WriteOutcome> {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& v : next.Values) records.push_back(Quoted(v));
    if (!next.Exists) {
      nlohmann::json body = {{"name", name}, {"type", "TXT"}, {"ttl", ttl}, {"records", records}};
      QV_RETURN_IF_ERROR(api.Expect2xx(c, "write record set", JSONRequest("POST", sets, body)));
    } else if (next.Values.empty()) {
      httpc::Request req;
      req.Method = "DELETE";
      req.URL = sets + "/" + URLEscape(set_id);
      QV_ASSIGN_OR_RETURN(auto res, api.Send(c, "write record set", std::move(req)));
      // Gone already is what we wanted.
      if (res.Status != 404 && (res.Status < 200 || res.Status > 299)) return api.StatusError("write record set", res);
    } else {
      nlohmann::json body = {{"records", records}, {"ttl", next.TTL > 0 ? next.TTL : ttl}};
      QV_RETURN_IF_ERROR(api.Expect2xx(c, "write record set", JSONRequest("PUT", sets + "/" + URLEscape(set_id), body)));
    }
    return WriteOutcome::Written;
  };
  return RewriteRecordSet(ctx, api, io, value, change);
}

void SetAuthToken(API& api, const IdentityToken& token) { api.SetHeader("X-Auth-Token", token.Value); }

KeystoneProvider::KeystoneProvider(Config c, RESTSettings settings, const base::Clock& clock)
    : c_(std::move(c)), ttl_(settings.TTL), timing_(settings.Timing), api_(std::move(settings.Api)),
      keeper_(
          api_, clock, [this](const base::Context& ctx) { return KeystoneToken(ctx, api_, c_.Cred); }, SetAuthToken) {}

Result<void> KeystoneProvider::Change(const base::Context& ctx, const DNSChallenge& ch, bool add) {
  return keeper_.Run(ctx, [&](const API& api, const IdentityToken& token) -> Result<void> {
    std::string dns = c_.Fixed;
    if (dns.empty()) {
      QV_ASSIGN_OR_RETURN(dns, CatalogURL(api, token, c_.Type, c_.Region, "public", c_.Cred.URL));
    }
    return c_.Change(ctx, api, dns, ch, add, ttl_, timing_);
  });
}

KeystoneProvider::ChangeFn DesignateChange(std::string filter, std::string pinned) {
  return [filter = std::move(filter), pinned = std::move(pinned)](const base::Context& ctx, const API& api,
                                                                  const std::string& dns, const DNSChallenge& ch,
                                                                  bool add, int ttl, PropagationTiming) -> Result<void> {
    // Catalogues name the service root or its v2 API.
    DesignateAPI d{dns.ends_with("/v2") ? dns : dns + "/v2", filter, pinned};
    QV_ASSIGN_OR_RETURN(ZoneRef zone, DesignateZone(ctx, api, d, ch.FQDN));
    return DesignateTXT(ctx, api, d, zone, ch.FQDN, ch.Value, ttl, add ? SetChange::Add : SetChange::Remove);
  };
}

KeystoneProvider::ChangeFn PlainRecordsChange(std::function<PlainRecordsAPI(const std::string& dns)> calls) {
  return [calls = std::move(calls)](const base::Context& ctx, const API& api, const std::string& dns,
                                    const DNSChallenge& ch, bool add, int ttl, PropagationTiming timing) {
    PlainRecordsProvider records(RESTSettings{.TTL = ttl, .Timing = timing, .Api = api}, calls(dns));
    return add ? records.Present(ctx, ch) : records.CleanUp(ctx, ch);
  };
}

}  // namespace quorvane::acme::providers
