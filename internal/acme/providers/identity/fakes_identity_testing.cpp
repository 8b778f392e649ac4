// Fakes of the providers behind an identity service: a Keystone (v3 and
// v2.0, as the Identity API references describe token requests, scopes,
// X-Subject-Token and the service catalogue), an OAuth 2.0 token endpoint,
// and the DNS APIs that take their tokens (Designate v2 record sets,
// Rackspace Cloud DNS with jobs, Mythic Beasts DNS v2), each written from
// the owner's public API reference.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "acme/providers/fakes_testing.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/request.h"
#include "httpd/values.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;

// Tokens the identity fakes issued and honour, per server.
struct IdentityState {
  std::mutex mu;
  std::map<std::string, base::Time> honoured;  // token: good until
  int issued = 0;
  int refreshed = 0;  // tokens issued for a refresh token
  std::map<std::string, std::string> set_ids;  // "name type": record set id
  std::map<std::string, bool> jobs;            // job id: failed
  int next = 1;
};

std::mutex g_mu;
std::map<const Server*, std::shared_ptr<IdentityState>> g_states;

std::shared_ptr<IdentityState> NewState(const Server& s) {
  std::lock_guard lock(g_mu);
  auto st = std::make_shared<IdentityState>();
  g_states[&s] = st;
  return st;
}

// A token the fake will honour for an hour. Material "token" makes it
// "huge" (1 MiB) or gives it "no-expiry"; "claimed_ttl" is the lifetime the
// answer claims (a server that revokes early).
struct Issued {
  std::string Value;
  std::optional<base::Time> Claimed;
};
Issued Issue(Server& s, IdentityState& st, std::string_view code) {
  std::lock_guard lock(st.mu);
  const base::Time now = s.Clock().Now();
  std::string value = "tok-" + std::string(code) + "-" + std::to_string(++st.issued);
  if (s.Material("token") == "huge") value.append(1u << 20, 'x');
  st.honoured[value] = now + std::chrono::hours(1);
  Issued out{value, std::nullopt};
  if (s.Material("token") != "no-expiry") {
    auto ttl = base::ParseInt(s.Material("claimed_ttl"));
    out.Claimed = now + std::chrono::seconds(ttl ? *ttl : 3600);
  }
  return out;
}

bool Honoured(Server& s, IdentityState& st, std::string_view token) {
  std::lock_guard lock(st.mu);
  auto it = st.honoured.find(std::string(token));
  return it != st.honoured.end() && s.Clock().Now() < it->second;
}

// What a fake Keystone accepts and where its catalogue points.
struct KeystoneSpec {
  std::string Code;
  std::string UserName = "dns-user", UserID = "u-dns", UserDomain = "Default";
  std::string ProjectName = "dns-project", ProjectID = "p-dns";
  std::string AppCredentialID = "ac-dns", AppCredentialName = "acme-cred";
  std::string Region = "RegionOne";
  std::string Type = "dns";
  std::string DNSPath = "/dns";  // under the fake's root
  std::string TenantID = "1234";
};

std::string Secret(const KeystoneSpec& k) { return "good-" + k.Code; }

// The DNS endpoints of the catalogue; Material "catalog" takes it apart:
// "no-dns", "other-region", "internal-only", "file".
std::vector<json> DNSEndpoints(Server& s, const KeystoneSpec& k) {
  const std::string mode = s.Material("catalog");
  std::string url = mode == "file" ? "file:///etc/passwd" : s.Root() + k.DNSPath;
  std::string region = mode == "other-region" ? "RegionTwo" : k.Region;
  std::vector<json> out;
  if (mode == "no-dns") return out;
  out.push_back({{"interface", "internal"}, {"region", region}, {"region_id", region}, {"url", url}});
  if (mode != "internal-only") {
    out.push_back({{"interface", "public"}, {"region", region}, {"region_id", region}, {"url", url}});
  }
  return out;
}

void Refuse401(httpd::Response& res) {
  ReplyJSON(res, 401,
            R"({"error":{"code":401,"message":"The request you have made requires authentication.","title":"Unauthorized"}})");
}

// Whether a v3 auth body names the user, domain and secret the fake knows.
bool V3Accepts(const KeystoneSpec& k, const json& b) {
  if (!b.contains("auth") || !b["auth"].is_object()) return false;
  const json& auth = b["auth"];
  if (!auth.contains("identity") || !auth["identity"].is_object()) return false;
  const json& id = auth["identity"];
  auto user_ok = [&](const json& u) {
    if (!u.is_object()) return false;
    if (Str(u, "id") == k.UserID) return true;
    return Str(u, "name") == k.UserName && u.contains("domain") && Str(u["domain"], "name") == k.UserDomain;
  };
  if (id.contains("application_credential")) {
    const json& ac = id["application_credential"];
    if (Str(ac, "secret") != Secret(k)) return false;
    if (Str(ac, "id") == k.AppCredentialID) return true;
    return Str(ac, "name") == k.AppCredentialName && ac.contains("user") && user_ok(ac["user"]);
  }
  if (!id.contains("password") || !id["password"].is_object() || !id["password"].contains("user")) return false;
  const json& u = id["password"]["user"];
  if (!user_ok(u) || Str(u, "password") != Secret(k)) return false;
  // A password token must be scoped to the project.
  if (!auth.contains("scope") || !auth["scope"].contains("project")) return false;
  const json& p = auth["scope"]["project"];
  return Str(p, "id") == k.ProjectID || Str(p, "name") == k.ProjectName;
}

void KeystoneRoutes(Server& s, std::shared_ptr<IdentityState> st, KeystoneSpec k) {
  auto& r = s.Routes();
  r.Handle("POST /identity/v3/auth/tokens", [&s, st, k](httpd::Request& req, httpd::Response& res) {
    if (!V3Accepts(k, BodyJSON(req))) return Refuse401(res);
    Issued t = Issue(s, *st, k.Code);
    json token = {{"methods", {"password"}},
                  {"user", {{"id", k.UserID}, {"name", k.UserName}, {"domain", {{"name", k.UserDomain}}}}},
                  {"project", {{"id", k.ProjectID}, {"name", k.ProjectName}}},
                  {"catalog", {{{"type", "identity"}, {"name", "keystone"},
                                {"endpoints", {{{"interface", "public"}, {"region_id", k.Region},
                                                {"url", s.Root() + "/identity"}}}}}}}};
    auto eps = DNSEndpoints(s, k);
    if (!eps.empty()) token["catalog"].push_back({{"type", k.Type}, {"name", "dns"}, {"endpoints", eps}});
    if (t.Claimed) token["expires_at"] = base::FormatRFC3339(*t.Claimed);
    res.Header().Set("X-Subject-Token", t.Value);
    ReplyJSON(res, 201, json({{"token", token}}).dump());
  });
  r.Handle("POST /identity/v2.0/tokens", [&s, st, k](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    json auth = b.is_object() && b.contains("auth") ? b["auth"] : json::object();
    bool ok = false;
    if (auth.contains("RAX-KSKEY:apiKeyCredentials")) {
      const json& c = auth["RAX-KSKEY:apiKeyCredentials"];
      ok = Str(c, "username") == k.UserName && Str(c, "apiKey") == Secret(k);
    } else if (auth.contains("passwordCredentials")) {
      const json& c = auth["passwordCredentials"];
      ok = Str(c, "username") == k.UserName && Str(c, "password") == Secret(k) &&
           (Str(auth, "tenantName") == k.ProjectName || Str(auth, "tenantId") == k.ProjectID);
    }
    if (!ok) {
      ReplyJSON(res, 401, R"({"unauthorized":{"code":401,"message":"Username or api key is invalid."}})");
      return;
    }
    Issued t = Issue(s, *st, k.Code);
    json endpoints = json::array();
    for (const auto& e : DNSEndpoints(s, k)) {
      json v2 = {{"region", e["region"]}, {"tenantId", k.TenantID}};
      v2[Str(e, "interface") + "URL"] = e["url"];
      endpoints.push_back(v2);
    }
    json catalog = json::array();
    if (!endpoints.empty()) catalog.push_back({{"name", "cloudDNS"}, {"type", k.Type}, {"endpoints", endpoints}});
    json token = {{"id", t.Value}, {"tenant", {{"id", k.TenantID}, {"name", k.TenantID}}}};
    if (t.Claimed) token["expires"] = base::FormatRFC3339(*t.Claimed);
    ReplyJSON(res, 200, json({{"access", {{"token", token}, {"serviceCatalog", catalog},
                                          {"user", {{"name", k.UserName}}}}}}).dump());
  });
}

// The token of a request by its header (for "Authorization" after "Bearer ").
std::string TokenIn(httpd::Request& req, std::string_view header) {
  std::string v(req.Header().Get(header));
  if (header == "Authorization") return v.starts_with("Bearer ") ? v.substr(7) : "";
  return v;
}

using Check = std::function<bool(httpd::Request&, httpd::Response&)>;
Check TokenGate(Server& s, std::shared_ptr<IdentityState> st, std::string header, std::string refusal) {
  return [&s, st, header = std::move(header), refusal = std::move(refusal)](httpd::Request& req,
                                                                            httpd::Response& res) {
    if (Honoured(s, *st, TokenIn(req, header))) return true;
    ReplyJSON(res, 401, refusal);
    return false;
  };
}

std::string Dotted(const std::string& name) { return name + "."; }

// Designate v2 under prefix: zones found by name, TXT record sets
// created, rewritten and deleted whole; values quoted.
void DesignateRoutes(Server& s, std::shared_ptr<IdentityState> st, const std::string& prefix, bool zone_types) {
  auto& r = s.Routes();
  Check authed = TokenGate(s, st, "X-Auth-Token",
                           R"({"code":401,"type":"unauthorized","message":"Authentication required"})");
  auto set_id = [st](const std::string& name, const std::string& type) {
    std::lock_guard lock(st->mu);
    auto& id = st->set_ids[name + " " + type];
    if (id.empty()) id = "rs-" + std::to_string(st->next++);
    return id;
  };
  auto set_json = [set_id](const Zone& z, const std::string& name, const std::string& type,
                           const std::vector<Record>& recs) {
    json values = json::array();
    int ttl = 0;
    for (const auto& rec : recs) {
      values.push_back(type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value);
      ttl = rec.TTL;
    }
    return json({{"id", set_id(name, type)}, {"zone_id", z.ID}, {"zone_name", Dotted(z.Name)}, {"name", Dotted(name)},
                 {"type", type}, {"ttl", ttl}, {"records", values}, {"status", "ACTIVE"}, {"action", "NONE"}});
  };
  // The set whose id is id, in zone z.
  auto find_set = [&s, set_id](const Zone& z, const std::string& id) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto& rec : s.Data().Records(z.Name)) {
      if (set_id(rec.Name, rec.Type) == id) return std::pair{rec.Name, rec.Type};
    }
    return std::nullopt;
  };
  auto no_zone = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"code":404,"type":"zone_not_found","message":"Could not find Zone"})");
  };
  auto bad = [](httpd::Response& res, std::string_view why) {
    ReplyJSON(res, 400, json({{"code", 400}, {"type", "invalid_object"}, {"message", why}}).dump());
  };
  r.Handle("GET " + prefix + "/zones", [&s, authed, prefix, zone_types](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    // OTC lists public zones unless asked for private ones; this account has only public ones.
    if (zone_types && req.Query().Get("type") == "private") {
      ReplyJSON(res, 200, R"({"zones":[],"links":{},"metadata":{"total_count":0}})");
      return;
    }
    json zones = json::array();
    std::string want(req.Query().Get("name"));
    for (const auto& z : s.Data().Zones()) {
      if (!want.empty() && !base::EqualFoldASCII(Dotted(z.Name), want)) continue;
      zones.push_back({{"id", "zone-" + z.ID}, {"name", Dotted(z.Name)}, {"status", "ACTIVE"},
                       {"zone_type", "public"}});
    }
    ReplyJSON(res, 200, json({{"zones", zones}, {"links", {{"self", s.Root() + prefix + "/zones"}}},
                              {"metadata", {{"total_count", zones.size()}}}}).dump());
  });
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    if (!id.starts_with("zone-")) return std::nullopt;
    return s.Data().ZoneByID(id.substr(5));
  };
  r.Handle("GET " + prefix + "/zones/{zone}/recordsets",
           [&s, authed, zone_of, set_json, no_zone](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             std::map<std::pair<std::string, std::string>, std::vector<Record>> sets;
             for (const auto& rec : s.Data().Records(z->Name)) sets[{rec.Name, rec.Type}].push_back(rec);
             std::vector<json> all;
             for (const auto& [key, recs] : sets) {
               if (req.Query().Has("name") && !base::EqualFoldASCII(Dotted(key.first), req.Query().Get("name"))) continue;
               if (req.Query().Has("type") && key.second != req.Query().Get("type")) continue;
               all.push_back(set_json(*z, key.first, key.second, recs));
             }
             // One set a page, as "limit=1" gives; the next page by marker.
             std::size_t begin = 0;
             if (req.Query().Has("marker")) {
               while (begin < all.size() && Str(all[begin], "id") != req.Query().Get("marker")) begin++;
               begin++;
             }
             json page = json::array();
             json links = {{"self", s.Root() + req.Path()}};
             if (begin < all.size()) page.push_back(all[begin]);
             if (begin + 1 < all.size()) {
               std::string q = req.RawQuery();
               if (auto m = q.find("&marker="); m != std::string::npos) q.resize(m);
               links["next"] = s.Root() + req.Path() + "?" + q + "&marker=" + Str(all[begin], "id");
             }
             ReplyJSON(res, 200, json({{"recordsets", page}, {"links", links},
                                       {"metadata", {{"total_count", all.size()}}}}).dump());
           });
  r.Handle("POST " + prefix + "/zones/{zone}/recordsets",
           [&s, authed, zone_of, set_json, no_zone, bad](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             json b = BodyJSON(req);
             std::string name = Str(b, "name");
             if (!name.ends_with(".") || Str(b, "type") != "TXT" || !b.contains("records") || !b["records"].is_array()) {
               return bad(res, "name must be a full name, type TXT, records a list");
             }
             name.pop_back();
             if (!s.Data().At(name, "TXT").empty()) {
               ReplyJSON(res, 409, R"({"code":409,"type":"duplicate_recordset","message":"Duplicate RecordSet"})");
               return;
             }
             for (const auto& v : b["records"]) {
               if (!v.is_string() || !IsQuoted(v.get<std::string>())) return bad(res, "TXT data must be quoted");
             }
             for (const auto& v : b["records"]) {
               s.Data().Add({"", z->Name, name, "TXT", Unquote(v.get<std::string>()), Int(b, "ttl", 3600), ""});
             }
             ReplyJSON(res, 202, set_json(*z, name, "TXT", s.Data().At(name, "TXT")).dump());
           });
  // The zone and the set a request's path names, or nullopt with the
  // refusal written.
  auto set_at = [authed, zone_of, find_set, no_zone](httpd::Request& req, httpd::Response& res)
      -> std::optional<std::pair<Zone, std::pair<std::string, std::string>>> {
    if (!authed(req, res)) return std::nullopt;
    auto z = zone_of(req);
    if (!z) {
      no_zone(res);
      return std::nullopt;
    }
    auto set = find_set(*z, std::string(req.PathValue("id")));
    if (!set) {
      ReplyJSON(res, 404, R"({"code":404,"type":"recordset_not_found","message":"Could not find RecordSet"})");
      return std::nullopt;
    }
    return std::pair{*z, *set};
  };
  r.Handle("PUT " + prefix + "/zones/{zone}/recordsets/{id}",
           [&s, set_at, set_json, bad](httpd::Request& req, httpd::Response& res) {
             auto found = set_at(req, res);
             if (!found) return;
             const auto& [z, set] = *found;
             json b = BodyJSON(req);
             if (!b.contains("records") || !b["records"].is_array()) return bad(res, "records must be a list");
             std::vector<std::string> values;
             for (const auto& v : b["records"]) {
               if (!v.is_string() || !IsQuoted(v.get<std::string>())) return bad(res, "TXT data must be quoted");
               values.push_back(Unquote(v.get<std::string>()));
             }
             ReplaceTXTSet(s.Data(), z.Name, set.first, values, Int(b, "ttl", 3600));
             ReplyJSON(res, 202, set_json(z, set.first, "TXT", s.Data().At(set.first, "TXT")).dump());
           });
  r.Handle("DELETE " + prefix + "/zones/{zone}/recordsets/{id}",
           [&s, set_at](httpd::Request& req, httpd::Response& res) {
             auto found = set_at(req, res);
             if (!found) return;
             const auto& [z, set] = *found;
             s.Data().Remove(set.first, set.second);
             ReplyJSON(res, 202, R"({"status":"PENDING","action":"DELETE"})");
           });
}

}  // namespace

namespace {
int Counted(const Server& s, int IdentityState::*counter) {
  std::shared_ptr<IdentityState> st;
  {
    std::lock_guard lock(g_mu);
    auto it = g_states.find(&s);
    if (it == g_states.end()) return 0;
    st = it->second;
  }
  std::lock_guard lock(st->mu);
  return (*st).*counter;
}
}  // namespace

int TokensIssued(const Server& s) { return Counted(s, &IdentityState::issued); }
int TokensRefreshed(const Server& s) { return Counted(s, &IdentityState::refreshed); }

void SetUpDesignate(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "designate"});
  DesignateRoutes(s, st, "/dns/v2", false);
}

void SetUpOTC(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "otc", .UserDomain = "OTC-EU-DE-0001", .ProjectName = "eu-de_dns",
                                     .Region = "eu-de"});
  DesignateRoutes(s, st, "/dns/v2", true);
}

// Rackspace Cloud DNS v1.0 for tenant 1234: domains searched by name,
// records listed a page at a time (limit and offset, "links" rel next),
// changes answered with jobs at /status/{jobId}.
void SetUpRackspace(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "rackspace", .Region = "DFW", .Type = "rax:dns",
                                     .DNSPath = "/dns/v1.0/1234"});
  auto& r = s.Routes();
  const std::string base = "/dns/v1.0/1234";
  Check authed = TokenGate(s, st, "X-Auth-Token", R"({"unauthorized":{"code":401,"message":"No valid token provided."}})");
  auto job = [&s, st, base](httpd::Response& res, bool failed) {
    std::string id;
    {
      std::lock_guard lock(st->mu);
      id = "job-" + std::to_string(st->next++);
      st->jobs[id] = failed;
    }
    ReplyJSON(res, 202, json({{"status", "RUNNING"}, {"verb", "POST"}, {"jobId", id},
                              {"callbackUrl", s.Root() + base + "/status/" + id}}).dump());
  };
  auto domain_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("domain")); };
  auto no_item = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"itemNotFound":{"code":404,"message":"Object not Found."}})");
  };
  r.Handle("GET " + base + "/domains", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (req.Query().Has("name") && z.Name != req.Query().Get("name")) continue;
      domains.push_back({{"name", z.Name}, {"id", std::stoll(z.ID)}, {"accountId", 1234}});
    }
    ReplyJSON(res, 200, json({{"domains", domains}, {"totalEntries", domains.size()}}).dump());
  });
  r.Handle("GET " + base + "/domains/{domain}/records",
           [&s, authed, domain_of, no_item, base](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = domain_of(req);
             if (!z) return no_item(res);
             std::vector<json> all;
             for (const auto& rec : s.Data().Records(z->Name)) {
               if (req.Query().Has("type") && rec.Type != req.Query().Get("type")) continue;
               if (req.Query().Has("name") && rec.Name != req.Query().Get("name")) continue;
               all.push_back({{"name", rec.Name}, {"id", rec.ID}, {"type", rec.Type}, {"data", rec.Value},
                              {"ttl", rec.TTL}});
             }
             auto cut = Paginate(req, all.size(), Paging::OffsetLimit, 1);
             json links = json::array();
             if (!cut.Next.empty()) {
               std::string q = "type=" + std::string(req.Query().Get("type")) + "&name=" +
                               std::string(req.Query().Get("name")) + "&limit=1&offset=" + cut.Next;
               links.push_back({{"rel", "next"}, {"href", s.Root() + base + "/domains/" + z->ID + "/records?" + q}});
             }
             ReplyJSON(res, 200, json({{"records", Slice(all, cut)}, {"totalEntries", all.size()},
                                       {"links", links}}).dump());
           });
  r.Handle("POST " + base + "/domains/{domain}/records",
           [&s, authed, domain_of, no_item, job](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = domain_of(req);
             if (!z) return no_item(res);
             json b = BodyJSON(req);
             if (!b.contains("records") || !b["records"].is_array()) {
               ReplyJSON(res, 400, R"({"validationErrors":{"messages":["records required"]},"code":400})");
               return;
             }
             for (const auto& rec : b["records"]) {
               if (Str(rec, "type") != "TXT" || Int(rec, "ttl", 3600) < 300) {
                 ReplyJSON(res, 400, R"({"badRequest":{"code":400,"message":"Validation error","details":"ttl must be at least 300"}})");
                 return;
               }
             }
             const bool failed = s.Material("job") == "fail";
             if (!failed) {
               for (const auto& rec : b["records"]) {
                 s.Data().Add({"", z->Name, Str(rec, "name"), "TXT", Str(rec, "data"), Int(rec, "ttl", 3600), ""});
               }
             }
             job(res, failed);
           });
  r.Handle("DELETE " + base + "/domains/{domain}/records/{id}",
           [&s, authed, no_item, job](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             if (!s.Data().RemoveID(req.PathValue("id"))) return no_item(res);
             job(res, false);
           });
  r.Handle("GET " + base + "/status/{job}", [&s, st, authed, no_item](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::optional<bool> failed;
    {
      std::lock_guard lock(st->mu);
      if (auto it = st->jobs.find(std::string(req.PathValue("job"))); it != st->jobs.end()) failed = it->second;
    }
    if (!failed) return no_item(res);
    if (*failed) {
      ReplyJSON(res, 200, json({{"status", "ERROR"}, {"jobId", req.PathValue("job")},
                                {"error", {{"code", 400}, {"message", s.Material("job_message")},
                                           {"details", "Domain is locked"}}}}).dump());
      return;
    }
    ReplyJSON(res, 200, json({{"status", "COMPLETED"}, {"jobId", req.PathValue("job")}}).dump());
  });
  s.SetMaterial("job_message", "Record could not be added");
}

// An OAuth 2.0 token endpoint at path: the client credentials grant with
// the client's id and secret in a Basic header (RFC 6749 2.3.1, 4.4).
void TokenEndpoint(Server& s, std::shared_ptr<IdentityState> st, const std::string& path, std::string code,
                   std::string client_id) {
  s.Routes().Handle("POST " + path, [&s, st, code, client_id](httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadAllBody();
    const std::string want = "Basic " + base::EncodeBase64(client_id + ":good-" + code);
    if (req.Header().Get("Authorization") != want) {
      ReplyJSON(res, 401, R"({"error":"invalid_client","error_description":"Client authentication failed"})");
      return;
    }
    if (!body || body->find("grant_type=client_credentials") == std::string::npos) {
      ReplyJSON(res, 400, R"({"error":"unsupported_grant_type"})");
      return;
    }
    Issued t = Issue(s, *st, code);
    json answer = {{"access_token", t.Value}, {"token_type", "bearer"}};
    if (t.Claimed) {
      answer["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(*t.Claimed - s.Clock().Now()).count();
    }
    ReplyJSON(res, 200, answer.dump());
  });
}

// Mythic Beasts DNS v2: zones listed, records added at a host and type,
// removed by a data filter.
void SetUpMythicBeasts(Server& s) {
  auto st = NewState(s);
  TokenEndpoint(s, st, "/login", "mythicbeasts", "mb-key");
  auto& r = s.Routes();
  Check authed = TokenGate(s, st, "Authorization", R"({"error":"Invalid or expired token"})");
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByName(req.PathValue("zone")); };
  auto no_zone = [](httpd::Response& res) { ReplyJSON(res, 403, R"({"error":"Not authorised to access zone"})"); };
  r.Handle("GET /dns/v2/zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) zones.push_back(z.Name);
    ReplyJSON(res, 200, json({{"zones", zones}}).dump());
  });
  r.Handle("POST /dns/v2/zones/{zone}/records/{host}/{type}",
           [&s, authed, zone_of, no_zone](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             json b = BodyJSON(req);
             if (!b.contains("records") || !b["records"].is_array()) {
               ReplyJSON(res, 400, R"({"error":"records must be a list"})");
               return;
             }
             int added = 0;
             for (const auto& rec : b["records"]) {
               if (Str(rec, "type") != std::string(req.PathValue("type")) || Str(rec, "host") != req.PathValue("host")) {
                 ReplyJSON(res, 400, R"({"error":"host and type must match the URL"})");
                 return;
               }
               s.Data().Add({"", z->Name, FullName(Str(rec, "host") == "@" ? "" : Str(rec, "host"), z->Name),
                             Str(rec, "type"), Str(rec, "data"), Int(rec, "ttl", 300), ""});
               added++;
             }
             ReplyJSON(res, 200, json({{"records_added", added}}).dump());
           });
  r.Handle("DELETE /dns/v2/zones/{zone}/records/{host}/{type}",
           [&s, authed, zone_of, no_zone](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             std::string host(req.PathValue("host"));
             std::string name = FullName(host == "@" ? "" : host, z->Name);
             std::string data(req.Query().Get("data"));
             int removed = s.Data().Remove(name, std::string(req.PathValue("type")), data);
             ReplyJSON(res, 200, json({{"records_removed", removed}}).dump());
           });
}

// ConoHa's DNS v1: domains and records with full names ending in a dot,
// keyed by id_key.
void ConoHaRoutes(Server& s, std::shared_ptr<IdentityState> st, const std::string& id_key) {
  auto& r = s.Routes();
  Check authed = TokenGate(s, st, "X-Auth-Token", R"({"unauthorized":{"code":401,"message":"Invalid token"}})");
  auto domain_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("domain")); };
  auto no_domain = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"code":404,"type":"domain_not_found","message":"Domain not found"})");
  };
  r.Handle("GET /dns/v1/domains", [&s, authed, id_key](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) domains.push_back({{id_key, z.ID}, {"name", Dotted(z.Name)}, {"ttl", 3600}});
    ReplyJSON(res, 200, json({{"domains", domains}}).dump());
  });
  r.Handle("GET /dns/v1/domains/{domain}/records",
           [&s, authed, domain_of, no_domain, id_key](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = domain_of(req);
             if (!z) return no_domain(res);
             json records = json::array();
             for (const auto& rec : s.Data().Records(z->Name)) {
               records.push_back({{id_key, rec.ID}, {"name", Dotted(rec.Name)}, {"type", rec.Type}, {"data", rec.Value},
                                  {"ttl", rec.TTL}, {"domain_id", z->ID}});
             }
             ReplyJSON(res, 200, json({{"records", records}}).dump());
           });
  r.Handle("POST /dns/v1/domains/{domain}/records",
           [&s, authed, domain_of, no_domain, id_key](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = domain_of(req);
             if (!z) return no_domain(res);
             json b = BodyJSON(req);
             std::string name = Str(b, "name");
             if (!name.ends_with(".") || Str(b, "type") != "TXT" || Int(b, "ttl", 3600) < 60) {
               ReplyJSON(res, 400, R"({"code":400,"type":"invalid_object","message":"name must end with a dot, ttl >= 60"})");
               return;
             }
             name.pop_back();
             std::string id = s.Data().Add({"", z->Name, name, "TXT", Str(b, "data"), Int(b, "ttl", 3600), ""});
             ReplyJSON(res, 200, json({{id_key, id}, {"name", Dotted(name)}, {"type", "TXT"}, {"data", Str(b, "data")}}).dump());
           });
  r.Handle("DELETE /dns/v1/domains/{domain}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      ReplyJSON(res, 404, R"({"code":404,"type":"record_not_found","message":"Record not found"})");
      return;
    }
    res.WriteHeader(200);
  });
}

void SetUpConoHa(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "conoha", .UserName = "conoha-user", .ProjectID = "tenant-1"});
  ConoHaRoutes(s, st, "id");
}

void SetUpConoHaV3(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "conohav3"});
  ConoHaRoutes(s, st, "uuid");
}

// Selectel's DNS v2 under /domains/v2: zones and record sets with full
// names, listings paged by offset (one item a page, "next_offset" 0 on the
// last), TXT contents quoted.
void SetUpSelectelV2(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "selectelv2", .UserDomain = "123456", .Region = "ru-1"});
  auto& r = s.Routes();
  Check authed = TokenGate(s, st, "X-Auth-Token", R"({"error":"unauthorized","description":"invalid token"})");
  auto page = [](httpd::Request& req, const std::vector<json>& all) {
    auto cut = Paginate(req, all.size(), Paging::OffsetLimit, 1);
    return json({{"count", all.size()}, {"next_offset", cut.Next.empty() ? 0 : std::stoll(cut.Next)},
                 {"result", Slice(all, cut)}}).dump();
  };
  auto set_id = [st](const std::string& name) {
    std::lock_guard lock(st->mu);
    auto& id = st->set_ids[name + " TXT"];
    if (id.empty()) id = "rrset-" + std::to_string(st->next++);
    return id;
  };
  auto set_json = [&s, set_id](const std::string& name) {
    json records = json::array();
    int ttl = 0;
    for (const auto& rec : s.Data().At(name, "TXT")) {
      records.push_back({{"content", "\"" + rec.Value + "\""}, {"disabled", false}});
      ttl = rec.TTL;
    }
    return json({{"id", set_id(name)}, {"name", Dotted(name)}, {"type", "TXT"}, {"ttl", ttl}, {"records", records}});
  };
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("zone-") ? s.Data().ZoneByID(id.substr(5)) : std::nullopt;
  };
  auto no_zone = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"error":"not_found","description":"zone not found"})"); };
  // The name of the TXT set id names in z, or empty.
  auto set_name = [&s, set_id](const Zone& z, std::string_view id) -> std::string {
    for (const auto& rec : s.Data().Records(z.Name)) {
      if (rec.Type == "TXT" && set_id(rec.Name) == id) return rec.Name;
    }
    return "";
  };
  auto records_of = [](const json& b, std::vector<std::string>& out) {
    if (!b.contains("records") || !b["records"].is_array() || b["records"].empty()) return false;
    for (const auto& rec : b["records"]) {
      std::string c = Str(rec, "content");
      if (!IsQuoted(c)) return false;
      out.push_back(Unquote(c));
    }
    return true;
  };
  auto invalid = [](httpd::Response& res) {
    ReplyJSON(res, 422, R"({"error":"bad_request","description":"TXT contents must be quoted, ttl 60 or more"})");
  };
  r.Handle("GET /domains/v2/zones", [&s, authed, page](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> zones;
    std::string filter(req.Query().Get("filter"));
    for (const auto& z : s.Data().Zones()) {
      if (z.Name.find(filter) == std::string::npos) continue;
      zones.push_back({{"id", "zone-" + z.ID}, {"name", Dotted(z.Name)}, {"project_id", "p-dns"}});
    }
    ReplyJSON(res, 200, page(req, zones));
  });
  r.Handle("GET /domains/v2/zones/{zone}/rrset",
           [&s, authed, page, zone_of, no_zone, set_json](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             std::vector<json> sets;
             std::set<std::string> names;
             for (const auto& rec : s.Data().Records(z->Name)) {
               if (rec.Type == "TXT") names.insert(rec.Name);
             }
             for (const auto& n : names) {
               if (req.Query().Has("name") && Dotted(n) != req.Query().Get("name")) continue;
               sets.push_back(set_json(n));
             }
             ReplyJSON(res, 200, page(req, sets));
           });
  r.Handle("POST /domains/v2/zones/{zone}/rrset",
           [&s, authed, zone_of, no_zone, set_json, records_of, invalid](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             json b = BodyJSON(req);
             std::vector<std::string> values;
             std::string name = Str(b, "name");
             if (!name.ends_with(".") || Str(b, "type") != "TXT" || Int(b, "ttl") < 60 || !records_of(b, values)) {
               return invalid(res);
             }
             name.pop_back();
             if (!s.Data().At(name, "TXT").empty()) {
               ReplyJSON(res, 409, R"({"error":"conflict","description":"rrset already exists"})");
               return;
             }
             ReplaceTXTSet(s.Data(), z->Name, name, values, Int(b, "ttl"));
             ReplyJSON(res, 201, set_json(name).dump());
           });
  r.Handle("PATCH /domains/v2/zones/{zone}/rrset/{id}",
           [&s, authed, zone_of, no_zone, set_name, records_of, invalid](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             std::string name = set_name(*z, req.PathValue("id"));
             if (name.empty()) return no_zone(res);
             json b = BodyJSON(req);
             std::vector<std::string> values;
             if (!records_of(b, values)) return invalid(res);
             ReplaceTXTSet(s.Data(), z->Name, name, values, Int(b, "ttl", 60));
             res.WriteHeader(204);
           });
  r.Handle("DELETE /domains/v2/zones/{zone}/rrset/{id}",
           [&s, authed, zone_of, no_zone, set_name](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             std::string name = set_name(*z, req.PathValue("id"));
             if (name.empty()) return no_zone(res);
             s.Data().Remove(name, "TXT");
             res.WriteHeader(204);
           });
}

// UltraDNS: the password and refresh grants at /authorization/token,
// zones by name, TXT record sets of an owner at /v2/zones/{zone}/rrsets/TXT/{owner}.
void SetUpUltraDNS(Server& s) {
  auto st = NewState(s);
  auto refreshes = std::make_shared<std::set<std::string>>();
  auto& r = s.Routes();
  r.Handle("POST /authorization/token", [&s, st, refreshes](httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadAllBody();
    httpd::Values form = httpd::ParseQueryLenient(body ? *body : "");
    bool ok = false;
    if (form.Get("grant_type") == "password") {
      ok = form.Get("username") == "ultra-user" && form.Get("password") == "good-ultradns";
    } else if (form.Get("grant_type") == "refresh_token" && s.Material("refresh") != "refuse") {
      std::lock_guard lock(st->mu);
      ok = refreshes->erase(std::string(form.Get("refresh_token"))) > 0;
      if (ok) st->refreshed++;
    }
    if (!ok) {
      ReplyJSON(res, 400, R"({"error":"invalid_grant","error_description":"Invalid username or password, or refresh token"})");
      return;
    }
    Issued t = Issue(s, *st, "ultradns");
    std::string refresh = "refresh-" + t.Value.substr(0, 32);
    {
      std::lock_guard lock(st->mu);
      refreshes->insert(refresh);
    }
    json answer = {{"access_token", t.Value}, {"refresh_token", refresh}, {"token_type", "Bearer"}};
    if (t.Claimed) {
      answer["expires_in"] =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*t.Claimed - s.Clock().Now()).count());
    }
    ReplyJSON(res, 200, answer.dump());
  });
  Check authed = TokenGate(s, st, "Authorization", R"([{"errorCode":60001,"errorMessage":"invalid_grant:token not found, expired or invalid"}])");
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string z(req.PathValue("zone"));
    if (!z.ends_with(".")) return std::nullopt;
    z.pop_back();
    return s.Data().ZoneByName(z);
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"([{"errorCode":70002,"errorMessage":"Data not found."}])");
  };
  auto owner_of = [](httpd::Request& req) {
    std::string o(req.PathValue("owner"));
    if (o.ends_with(".")) o.pop_back();
    return o;
  };
  auto rdata_of = [](const json& b, std::vector<std::string>& out) {
    if (!b.contains("rdata") || !b["rdata"].is_array() || b["rdata"].empty()) return false;
    for (const auto& v : b["rdata"]) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  r.Handle("GET /v2/zones/{zone}", [authed, zone_of, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    ReplyJSON(res, 200, json({{"properties", {{"name", Dotted(z->Name)}, {"accountName", "acme"}, {"type", "PRIMARY"}}}}).dump());
  });
  r.Handle("GET /v2/zones/{zone}/rrsets/TXT/{owner}",
           [&s, authed, zone_of, not_found, owner_of](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             auto recs = s.Data().At(owner_of(req), "TXT");
             if (recs.empty()) return not_found(res);
             json rdata = json::array();
             for (const auto& rec : recs) rdata.push_back(rec.Value);
             ReplyJSON(res, 200, json({{"zoneName", Dotted(z->Name)},
                                       {"rrSets", {{{"ownerName", Dotted(owner_of(req))}, {"rrtype", "TXT (16)"},
                                                    {"ttl", recs.front().TTL}, {"rdata", rdata}}}},
                                       {"resultInfo", {{"totalCount", 1}, {"offset", 0}, {"returnedCount", 1}}}}).dump());
           });
  auto write = [&s, authed, zone_of, not_found, owner_of, rdata_of](httpd::Request& req, httpd::Response& res,
                                                                     bool create) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    const std::string owner = owner_of(req);
    const bool exists = !s.Data().At(owner, "TXT").empty();
    if (create && exists) {
      ReplyJSON(res, 400, R"([{"errorCode":2111,"errorMessage":"Resource Record of type 16 with these attributes already exists."}])");
      return;
    }
    if (!create && !exists) return not_found(res);
    json b = BodyJSON(req);
    std::vector<std::string> values;
    if (!rdata_of(b, values)) {
      ReplyJSON(res, 400, R"([{"errorCode":53005,"errorMessage":"rdata must be a list of texts"}])");
      return;
    }
    ReplaceTXTSet(s.Data(), z->Name, owner, values, Int(b, "ttl", 300));
    ReplyJSON(res, create ? 201 : 200, R"({"message":"Successful"})");
  };
  r.Handle("POST /v2/zones/{zone}/rrsets/TXT/{owner}",
           [write](httpd::Request& req, httpd::Response& res) { write(req, res, true); });
  r.Handle("PUT /v2/zones/{zone}/rrsets/TXT/{owner}",
           [write](httpd::Request& req, httpd::Response& res) { write(req, res, false); });
  r.Handle("DELETE /v2/zones/{zone}/rrsets/TXT/{owner}",
           [&s, authed, zone_of, not_found, owner_of](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z || s.Data().Remove(owner_of(req), "TXT") == 0) return not_found(res);
             res.WriteHeader(204);
           });
}

// Yandex Cloud: IAM tokens for JWTs signed (PS256) by the service
// account's key, the folder's zones two a page by pageToken, record sets
// changed by upsertRecordSets answering an Operation. Material "job" =
// "fail" makes the operation fail.
void SetUpYandexCloud(Server& s) {
  auto st = NewState(s);
  s.SetMaterial("private_key", NewRSAKeyPEM());
  s.SetMaterial("other_private_key", NewRSAKeyPEM());
  auto& r = s.Routes();
  r.Handle("POST /iam/v1/tokens", [&s, st](httpd::Request& req, httpd::Response& res) {
    auto claims = VerifiedClaims(Str(BodyJSON(req), "jwt"), s.Material("private_key"), "PS256");
    if (!claims || Str(*claims, "iss") != "aje-sa" || Str(*claims, "aud") != "https://iam.api.cloud.yandex.net/iam/v1/tokens") {
      ReplyJSON(res, 401, R"({"code":16,"message":"The JWT is invalid or its signature does not match","details":[]})");
      return;
    }
    Issued t = Issue(s, *st, "yandexcloud");
    json answer = {{"iamToken", t.Value}};
    if (t.Claimed) answer["expiresAt"] = base::FormatRFC3339(*t.Claimed);
    ReplyJSON(res, 200, answer.dump());
  });
  Check authed = TokenGate(s, st, "Authorization", R"({"code":16,"message":"The token is invalid","details":[]})");
  r.Handle("GET /dns/v1/zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (req.Query().Get("folderId") != "b1g-folder") {
      ReplyJSON(res, 403, R"({"code":7,"message":"Permission denied","details":[]})");
      return;
    }
    std::vector<json> zones;
    for (const auto& z : s.Data().Zones()) {
      zones.push_back({{"id", "dns-" + z.ID}, {"folderId", "b1g-folder"}, {"zone", Dotted(z.Name)},
                       {"publicVisibility", json::object()}});
    }
    auto cut = Paginate(req, zones.size(), Paging::Cursor, 2, {.Cursor = "pageToken"});
    json answer = {{"dnsZones", Slice(zones, cut)}};
    if (!cut.Next.empty()) answer["nextPageToken"] = cut.Next;
    ReplyJSON(res, 200, answer.dump());
  });
  r.Handle("POST /dns/v1/zones/{action}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string action(req.PathValue("action"));
    auto colon = action.find(':');
    std::optional<Zone> z;
    if (colon != std::string::npos && action.substr(colon + 1) == "upsertRecordSets" && action.starts_with("dns-")) {
      z = s.Data().ZoneByID(action.substr(4, colon - 4));
    }
    if (!z) {
      ReplyJSON(res, 404, R"({"code":5,"message":"Dns zone not found","details":[]})");
      return;
    }
    if (s.Material("job") == "fail") {
      ReplyJSON(res, 200, R"({"id":"op-1","done":true,"error":{"code":9,"message":"Zone is locked","details":[]}})");
      return;
    }
    json b = BodyJSON(req);
    auto each = [&](const char* key, const std::function<bool(const std::string&, const std::string&, int)>& f) {
      if (!b.contains(key) || !b[key].is_array()) return true;
      for (const auto& set : b[key]) {
        std::string name = Str(set, "name");
        auto ttl = base::ParseInt(Str(set, "ttl"));
        if (!name.ends_with(".") || Str(set, "type") != "TXT" || !ttl || !set.contains("data") || !set["data"].is_array()) {
          return false;
        }
        name.pop_back();
        for (const auto& v : set["data"]) {
          if (!v.is_string() || !f(name, v.get<std::string>(), static_cast<int>(*ttl))) return false;
        }
      }
      return true;
    };
    bool ok = each("merges", [&](const std::string& name, const std::string& v, int ttl) {
      auto had = s.Data().TXT(name);
      if (std::find(had.begin(), had.end(), v) == had.end()) s.Data().Add({"", z->Name, name, "TXT", v, ttl, ""});
      return true;
    }) && each("deletions", [&](const std::string& name, const std::string& v, int) {
      s.Data().Remove(name, "TXT", v);
      return true;
    });
    if (!ok) {
      ReplyJSON(res, 400, R"({"code":3,"message":"Invalid record set","details":[]})");
      return;
    }
    ReplyJSON(res, 200, R"({"id":"op-1","done":true,"response":{}})");
  });
}

// Selectel's DNS v1 under prefix, which Vscale shares: a static X-Token,
// domains as a bare list, records listed, created and deleted by id.
void SelectelV1Routes(Server& s, const std::string& prefix, const std::string& token) {
  // No tokens are issued here, but the counts are looked up by the server's
  // address: without a state of its own, an earlier fake's counts at the
  // same address would be read as this one's.
  NewState(s);
  auto& r = s.Routes();
  auto authed = [token](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("X-Token") == token) return true;
    ReplyJSON(res, 401, R"({"error":"Invalid token","code":401})");
    return false;
  };
  auto domain_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("domain")); };
  auto no_domain = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"error":"Domain not found","code":404})"); };
  r.Handle("GET " + prefix + "/", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) {
      domains.push_back({{"id", std::stoll(z.ID)}, {"name", z.Name}, {"user_id", 7}, {"tags", json::array()}});
    }
    ReplyJSON(res, 200, domains.dump());
  });
  r.Handle("GET " + prefix + "/{domain}/records/", [&s, authed, domain_of, no_domain](httpd::Request& req,
                                                                                      httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = domain_of(req);
    if (!z) return no_domain(res);
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      records.push_back({{"id", rec.ID}, {"name", rec.Name}, {"type", rec.Type}, {"content", rec.Value},
                         {"ttl", rec.TTL}});
    }
    ReplyJSON(res, 200, records.dump());
  });
  r.Handle("POST " + prefix + "/{domain}/records/", [&s, authed, domain_of, no_domain](httpd::Request& req,
                                                                                       httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = domain_of(req);
    if (!z) return no_domain(res);
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || Int(b, "ttl", 0) < 60 || Str(b, "name").empty()) {
      ReplyJSON(res, 422, R"({"error":"ttl must be at least 60","code":422,"field":"ttl"})");
      return;
    }
    std::string id = s.Data().Add({"", z->Name, Str(b, "name"), "TXT", Str(b, "content"), Int(b, "ttl"), ""});
    ReplyJSON(res, 200, json({{"id", id}, {"name", Str(b, "name")}, {"type", "TXT"}, {"content", Str(b, "content")},
                              {"ttl", Int(b, "ttl")}}).dump());
  });
  r.Handle("DELETE " + prefix + "/{domain}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      ReplyJSON(res, 404, R"({"error":"Record not found","code":404})");
      return;
    }
    res.WriteHeader(204);
  });
}

void SetUpSelectel(Server& s) { SelectelV1Routes(s, "/domains/v1", "good-selectel"); }
void SetUpVscale(Server& s) { SelectelV1Routes(s, "/v1/domains", "good-vscale"); }

// ManageEngine CloudDNS: client-credentials tokens from the form at
// /oauth2/token/, the organisation's domains as a bare list, TXT record
// sets per zone at .../records/SPF_TXT/, one set per name with a list of
// values.
void SetUpManageEngine(Server& s) {
  auto st = NewState(s);
  auto& r = s.Routes();
  r.Handle("POST /oauth2/token/", [&s, st](httpd::Request& req, httpd::Response& res) {
    if (req.PostFormValue("client_id") != "me-client" || req.PostFormValue("client_secret") != "good-manageengine") {
      return ReplyJSON(res, 401, R"({"error":"invalid_client"})");
    }
    if (req.PostFormValue("grant_type") != "client_credentials") {
      return ReplyJSON(res, 400, R"({"error":"unsupported_grant_type"})");
    }
    Issued t = Issue(s, *st, "manageengine");
    json answer = {{"access_token", t.Value}, {"token_type", "Bearer"}, {"scope", "read write"}};
    if (t.Claimed) {
      answer["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(*t.Claimed - s.Clock().Now()).count();
    }
    ReplyJSON(res, 200, answer.dump());
  });
  Check authed = TokenGate(s, st, "Authorization", R"({"detail":"Authentication credentials were not provided."})");
  auto set_id = [st](const std::string& name) {
    std::lock_guard lock(st->mu);
    auto& id = st->set_ids[name + " TXT"];
    if (id.empty()) id = std::to_string(10800 + st->next++);
    return id;
  };
  auto set_json = [&s, set_id](const Zone& z, const std::string& name) {
    json values = json::array();
    int ttl = 0;
    for (const auto& rec : s.Data().At(name, "TXT")) {
      values.push_back(rec.Value);
      ttl = rec.TTL;
    }
    return json({{"spf_txt_domain_id", std::stoll(set_id(name))}, {"zone_id", std::stoll(z.ID)},
                 {"domain_name", Dotted(name)}, {"domain_ttl", ttl}, {"record_type", "TXT"}, {"records", values}});
  };
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("zone")); };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"detail":"Not found."})"); };
  // The TXT set id names in z, or empty.
  auto name_of = [&s, set_id](const Zone& z, std::string_view id) -> std::string {
    for (const auto& rec : s.Data().Records(z.Name)) {
      if (rec.Type == "TXT" && set_id(rec.Name) == id) return rec.Name;
    }
    return "";
  };
  auto values_of = [](const json& b, std::vector<std::string>& out) {
    if (Str(b, "record_type") != "TXT" || !b.contains("records") || !b["records"].is_array() || b["records"].empty()) {
      return false;
    }
    for (const auto& v : b["records"]) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  auto invalid = [](httpd::Response& res) {
    ReplyJSON(res, 400, R"({"records":["A list of TXT values is required."]})");
  };
  r.Handle("GET /v1/dns/domain/", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) {
      zones.push_back({{"zone_id", std::stoll(z.ID)}, {"zone_name", Dotted(z.Name)}, {"zone_ttl", 500}, {"zone_type", 0}});
    }
    ReplyJSON(res, 200, zones.dump());
  });
  r.Handle("GET /v1/dns/domain/{zone}/records/SPF_TXT/",
           [&s, authed, zone_of, not_found, set_json](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             std::set<std::string> names;
             for (const auto& rec : s.Data().Records(z->Name)) {
               if (rec.Type == "TXT") names.insert(rec.Name);
             }
             json sets = json::array();
             for (const auto& n : names) sets.push_back(set_json(*z, n));
             ReplyJSON(res, 200, sets.dump());
           });
  r.Handle("POST /v1/dns/domain/{zone}/records/SPF_TXT/",
           [&s, authed, zone_of, not_found, set_json, values_of, invalid](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             json b = BodyJSON(req);
             std::vector<std::string> values;
             std::string name = Str(b, "domain_name");
             if (!name.ends_with(".") || !values_of(b, values)) return invalid(res);
             name.pop_back();
             if (!s.Data().At(name, "TXT").empty()) {
               return ReplyJSON(res, 400, R"({"domain_name":["A TXT record with this name exists."]})");
             }
             ReplaceTXTSet(s.Data(), z->Name, name, values, Int(b, "domain_ttl", 300));
             ReplyJSON(res, 201, set_json(*z, name).dump());
           });
  r.Handle("PUT /v1/dns/domain/{zone}/records/SPF_TXT/{id}/",
           [&s, authed, zone_of, not_found, set_json, name_of, values_of, invalid](httpd::Request& req,
                                                                                    httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             std::string name = name_of(*z, req.PathValue("id"));
             if (name.empty()) return not_found(res);
             std::vector<std::string> values;
             if (!values_of(BodyJSON(req), values)) return invalid(res);
             ReplaceTXTSet(s.Data(), z->Name, name, values, 300);
             ReplyJSON(res, 200, set_json(*z, name).dump());
           });
  r.Handle("DELETE /v1/dns/domain/{zone}/records/SPF_TXT/{id}/",
           [&s, authed, zone_of, not_found, name_of](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             std::string name = name_of(*z, req.PathValue("id"));
             if (name.empty()) return not_found(res);
             s.Data().Remove(name, "TXT");
             res.WriteHeader(204);
           });
}

// Cloud.ru: tokens for an access key's id and secret at
// /iam/api/v1/auth/token (JSON), the service instance's zones and their
// records under /clouddns/v1, one record per name and type holding its
// values.
void SetUpCloudRu(Server& s) {
  auto st = NewState(s);
  auto& r = s.Routes();
  r.Handle("POST /iam/api/v1/auth/token", [&s, st](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (Str(b, "keyId") != "cr-key" || Str(b, "secret") != "good-cloudru") {
      return ReplyJSON(res, 401, R"({"code":"unauthenticated","message":"invalid key id or secret"})");
    }
    Issued t = Issue(s, *st, "cloudru");
    json answer = {{"access_token", t.Value}, {"id_token", "id"}, {"refresh_token", ""}, {"token_type", "Bearer"}};
    if (t.Claimed) {
      answer["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(*t.Claimed - s.Clock().Now()).count();
    }
    ReplyJSON(res, 200, answer.dump());
  });
  Check authed = TokenGate(s, st, "Authorization", R"({"code":"unauthenticated","message":"token is not valid"})");
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("zone-") ? s.Data().ZoneByID(id.substr(5)) : std::nullopt;
  };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"code":"not_found","message":"zone not found"})"); };
  auto invalid = [](httpd::Response& res) {
    ReplyJSON(res, 400, R"({"code":"invalid_argument","message":"name must end with a dot, ttl is text, values a list"})");
  };
  auto values_of = [](const json& rec, std::vector<std::string>& out) {
    if (!rec.is_object() || Str(rec, "type") != "TXT" || !rec.contains("values") || !rec["values"].is_array() ||
        rec["values"].empty() || !rec.contains("ttl") || !rec["ttl"].is_string()) {
      return false;
    }
    for (const auto& v : rec["values"]) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  r.Handle("GET /clouddns/v1/zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (req.Query().Get("parentId") != "svc-instance-1") {
      return ReplyJSON(res, 403, R"({"code":"permission_denied","message":"no access to the service instance"})");
    }
    json items = json::array();
    for (const auto& z : s.Data().Zones()) {
      items.push_back({{"id", "zone-" + z.ID}, {"name", Dotted(z.Name)}, {"delegated", true}});
    }
    ReplyJSON(res, 200, json({{"items", items}}).dump());
  });
  r.Handle("GET /clouddns/v1/zones/{zone}/records", [&s, authed, zone_of, not_found](httpd::Request& req,
                                                                                    httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    std::map<std::pair<std::string, std::string>, std::vector<Record>> sets;
    for (const auto& rec : s.Data().Records(z->Name)) sets[{rec.Name, rec.Type}].push_back(rec);
    json items = json::array();
    for (const auto& [key, recs] : sets) {
      json values = json::array();
      for (const auto& rec : recs) values.push_back(rec.Value);
      items.push_back({{"zoneId", "zone-" + z->ID}, {"name", Dotted(key.first)}, {"type", key.second},
                       {"ttl", std::to_string(recs.front().TTL)}, {"values", values}, {"enables", true}});
    }
    ReplyJSON(res, 200, json({{"items", items}}).dump());
  });
  r.Handle("POST /clouddns/v1/zones/{zone}/records",
           [&s, authed, zone_of, not_found, invalid, values_of](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             json b = BodyJSON(req);
             std::vector<std::string> values;
             std::string name = Str(b, "name");
             if (!name.ends_with(".") || !values_of(b, values)) return invalid(res);
             name.pop_back();
             if (!s.Data().At(name, "TXT").empty()) {
               return ReplyJSON(res, 409, R"({"code":"already_exists","message":"record already exists"})");
             }
             ReplaceTXTSet(s.Data(), z->Name, name, values, static_cast<int>(base::ParseInt(Str(b, "ttl")).value_or(3600)));
             ReplyJSON(res, 200, b.dump());
           });
  auto named = [&s, zone_of, not_found](httpd::Request& req, httpd::Response& res) -> std::optional<std::pair<Zone, std::string>> {
    auto z = zone_of(req);
    std::string name(req.PathValue("name"));
    if (!z || req.PathValue("type") != "TXT" || !name.ends_with(".")) {
      not_found(res);
      return std::nullopt;
    }
    name.pop_back();
    if (s.Data().At(name, "TXT").empty()) {
      ReplyJSON(res, 404, R"({"code":"not_found","message":"record not found"})");
      return std::nullopt;
    }
    return std::pair{*z, name};
  };
  r.Handle("PATCH /clouddns/v1/zones/{zone}/records/{name}/{type}",
           [&s, authed, named, invalid, values_of](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto found = named(req, res);
             if (!found) return;
             json b = BodyJSON(req);
             std::vector<std::string> values;
             if (Str(b, "updateMask") != "values" || !b.contains("record") || !values_of(b["record"], values)) {
               return invalid(res);
             }
             ReplaceTXTSet(s.Data(), found->first.Name, found->second, values, 3600);
             ReplyJSON(res, 200, b["record"].dump());
           });
  r.Handle("DELETE /clouddns/v1/zones/{zone}/records/{name}/{type}",
           [&s, authed, named](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto found = named(req, res);
             if (!found) return;
             s.Data().Remove(found->second, "TXT");
             ReplyJSON(res, 200, "{}");
           });
}

// VK Cloud: a Keystone v3 for the account in the "users" domain, and the
// public DNS API under /public-dns/v2/dns/: zones by uuid, each zone's TXT
// records as their own collection.
void SetUpVKCloud(Server& s) {
  auto st = NewState(s);
  KeystoneRoutes(s, st, KeystoneSpec{.Code = "vkcloud", .UserName = "vk-user@example.test", .UserDomain = "users",
                                     .ProjectID = "vk-project"});
  auto& r = s.Routes();
  Check authed = TokenGate(s, st, "X-Auth-Token", R"({"error":"Unauthorized","message":"token is not valid"})");
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("uuid-") ? s.Data().ZoneByID(id.substr(5)) : std::nullopt;
  };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"error":"Not Found","message":"zone not found"})"); };
  r.Handle("GET /public-dns/v2/dns/", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) zones.push_back({{"uuid", "uuid-" + z.ID}, {"zone", z.Name}, {"tenant", "vk-project"}});
    ReplyJSON(res, 200, zones.dump());
  });
  r.Handle("GET /public-dns/v2/dns/{zone}/txt/", [&s, authed, zone_of, not_found](httpd::Request& req,
                                                                                httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      if (rec.Type != "TXT") continue;
      std::string rel = RelOf(rec.Name, z->Name);
      records.push_back({{"uuid", rec.ID}, {"name", rel.empty() ? "@" : rel}, {"content", rec.Value},
                         {"ttl", rec.TTL}, {"dns", "/v2/dns/uuid-" + z->ID}});
    }
    ReplyJSON(res, 200, records.dump());
  });
  r.Handle("POST /public-dns/v2/dns/{zone}/txt/", [&s, authed, zone_of, not_found](httpd::Request& req,
                                                                                 httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    json b = BodyJSON(req);
    if (Str(b, "name").empty() || Str(b, "content").empty() || Int(b, "ttl", 0) < 1) {
      return ReplyJSON(res, 400, R"({"error":"Bad Request","message":"name, content and ttl are required"})");
    }
    std::string name = FullName(Str(b, "name") == "@" ? "" : Str(b, "name"), z->Name);
    std::string id = s.Data().Add({"", z->Name, name, "TXT", Str(b, "content"), Int(b, "ttl"), ""});
    ReplyJSON(res, 201, json({{"uuid", id}, {"name", Str(b, "name")}, {"content", Str(b, "content")}}).dump());
  });
  r.Handle("DELETE /public-dns/v2/dns/{zone}/txt/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      return ReplyJSON(res, 404, R"({"error":"Not Found","message":"record not found"})");
    }
    res.WriteHeader(204);
  });
}

// RU-CENTER: the password grant at /oauth/token for the application's
// id and secret, and the DNS-master API of service "dns-svc" in XML: its
// zones, a zone's records, records added by PUT of an rr-list and deleted
// by id, changes counted by commit as material "commit-<n>".
void SetUpNicRu(Server& s) {
  auto st = NewState(s);
  auto commits = std::make_shared<int>(0);
  auto& r = s.Routes();
  r.Handle("POST /oauth/token", [&s, st](httpd::Request& req, httpd::Response& res) {
    if (req.PostFormValue("grant_type") != "password" || req.PostFormValue("client_id") != "nic-app" ||
        req.PostFormValue("client_secret") != "good-nicru-app" || req.PostFormValue("username") != "123/NIC-D" ||
        req.PostFormValue("password") != "good-nicru" || req.PostFormValue("scope").empty()) {
      return ReplyJSON(res, 400, R"({"error":"invalid_grant","error_description":"Invalid username or password"})");
    }
    Issued t = Issue(s, *st, "nicru");
    json answer = {{"access_token", t.Value}, {"token_type", "Bearer"}};
    if (t.Claimed) {
      answer["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>(*t.Claimed - s.Clock().Now()).count();
    }
    ReplyJSON(res, 200, answer.dump());
  });
  auto xml = [](httpd::Response& res, int status, const std::string& body) {
    res.Header().Set("Content-Type", "text/xml");
    res.WriteHeader(status);
    res.Write(R"(<?xml version="1.0" encoding="UTF-8" ?>)" + body);
  };
  auto fail = [xml](httpd::Response& res, int status, std::string_view code, std::string_view text) {
    pugi::xml_document d;
    auto resp = d.append_child("response");
    resp.append_child("status").text().set("fail");
    auto e = resp.append_child("errors").append_child("error");
    e.append_attribute("code").set_value(std::string(code).c_str());
    e.text().set(std::string(text).c_str());
    std::ostringstream out;
    d.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    xml(res, status, out.str());
  };
  auto authed = [&s, st, fail](httpd::Request& req, httpd::Response& res) {
    if (Honoured(s, *st, TokenIn(req, "Authorization"))) return true;
    fail(res, 401, "4097", "Access token expired or not found");
    return false;
  };
  const std::string base = "/dns-master/services/dns-svc/zones";
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByName(base::ToLowerASCII(req.PathValue("zone"))); };
  auto zone_xml = [](pugi::xml_node parent, const Zone& z) {
    auto n = parent.append_child("zone");
    n.append_attribute("id").set_value(z.ID.c_str());
    n.append_attribute("name").set_value(z.Name.c_str());
    n.append_attribute("service").set_value("dns-svc");
    return n;
  };
  auto success = [xml](httpd::Response& res, pugi::xml_document& d) {
    std::ostringstream out;
    d.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    xml(res, 200, out.str());
  };
  auto answer = [](pugi::xml_document& d) {
    auto resp = d.append_child("response");
    resp.append_child("status").text().set("success");
    return resp.append_child("data");
  };
  r.Handle("GET " + base, [&s, authed, zone_xml, success, answer](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    pugi::xml_document d;
    auto data = answer(d);
    for (const auto& z : s.Data().Zones()) zone_xml(data, z);
    success(res, d);
  });
  auto no_zone = [fail](httpd::Response& res) { fail(res, 404, "4004", "Zone not found"); };
  r.Handle("GET " + base + "/{zone}/records",
           [&s, authed, zone_of, zone_xml, success, answer, no_zone](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             pugi::xml_document d;
             auto zone = zone_xml(answer(d), *z);
             for (const auto& rec : s.Data().Records(z->Name)) {
               auto rr = zone.append_child("rr");
               rr.append_attribute("id").set_value(rec.ID.c_str());
               std::string rel = RelOf(rec.Name, z->Name);
               rr.append_child("name").text().set(rel.empty() ? "@" : rel.c_str());
               rr.append_child("ttl").text().set(rec.TTL);
               rr.append_child("type").text().set(rec.Type.c_str());
               if (rec.Type == "TXT") {
                 rr.append_child("txt").append_child("string").text().set(rec.Value.c_str());
               } else {
                 rr.append_child("a").text().set(rec.Value.c_str());
               }
             }
             success(res, d);
           });
  r.Handle("PUT " + base + "/{zone}/records",
           [&s, authed, zone_of, zone_xml, success, answer, no_zone, fail](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return no_zone(res);
             auto body = req.ReadAllBody();
             pugi::xml_document in;
             if (!body || !in.load_buffer(body->data(), body->size()) || !in.child("request").child("rr-list").child("rr")) {
               return fail(res, 400, "4000", "Request is not valid XML");
             }
             for (auto rr : in.child("request").child("rr-list").children("rr")) {
               std::string name = rr.child_value("name");
               std::string value = rr.child("txt").child_value("string");
               if (std::string_view(rr.child_value("type")) != "TXT" || name.empty() || value.empty()) {
                 return fail(res, 400, "4000", "rr must be TXT with name and string");
               }
               s.Data().Add({"", z->Name, FullName(name == "@" ? "" : name, z->Name), "TXT", value,
                             rr.child("ttl").text().as_int(3600), ""});
             }
             pugi::xml_document d;
             zone_xml(answer(d), *z).append_attribute("has-changes").set_value("true");
             success(res, d);
           });
  r.Handle("DELETE " + base + "/{zone}/records/{id}",
           [&s, authed, zone_of, success, answer, no_zone, fail](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             if (!zone_of(req)) return no_zone(res);
             if (!s.Data().RemoveID(req.PathValue("id"))) return fail(res, 404, "4004", "Record not found");
             pugi::xml_document d;
             answer(d);
             success(res, d);
           });
  r.Handle("POST " + base + "/{zone}/commit",
           [&s, authed, zone_of, success, answer, no_zone, commits](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             if (!zone_of(req)) return no_zone(res);
             s.SetMaterial("commit-" + std::to_string(++*commits), "done");
             pugi::xml_document d;
             answer(d);
             success(res, d);
           });
}

std::string YandexKeyForTest(const Server& fake, std::string_view material) {
  return base::EncodeBase64(json({{"id", "aje-key"}, {"service_account_id", "aje-sa"}, {"key_algorithm", "RSA_2048"},
                                  {"private_key", fake.Material(material)}}).dump());
}

std::optional<Credential> IdentityCredential(std::string_view code, const Server& fake, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "designate") {
    return Credential{{{"OS_AUTH_URL", root + "/identity/v3"}, {"OS_USERNAME", "dns-user"},
                       {"OS_PASSWORD", "good-designate"}, {"OS_PROJECT_NAME", "dns-project"},
                       {"OS_REGION_NAME", "RegionOne"}},
                      {}};
  }
  if (code == "otc") {
    return Credential{{{"OTC_USER_NAME", "dns-user"}, {"OTC_PASSWORD", "good-otc"}, {"OTC_PROJECT_NAME", "eu-de_dns"},
                       {"OTC_DOMAIN_NAME", "OTC-EU-DE-0001"}, {"OTC_IDENTITY_ENDPOINT", root + "/identity/v3/auth/tokens"}},
                      {}};
  }
  if (code == "rackspace") {
    return Credential{{{"RACKSPACE_USER", "dns-user"}, {"RACKSPACE_API_KEY", "good-rackspace"}},
                      {{"rackspace", root + "/identity/v2.0"}}};
  }
  if (code == "mythicbeasts") {
    return Credential{{{"MYTHICBEASTS_USERNAME", "mb-key"}, {"MYTHICBEASTS_PASSWORD", "good-mythicbeasts"},
                       {"MYTHICBEASTS_API_ENDPOINT", root + "/dns/v2"}, {"MYTHICBEASTS_AUTH_API_ENDPOINT", root + "/login"}},
                      {}};
  }
  if (code == "conoha") {
    return Credential{{{"CONOHA_TENANT_ID", "tenant-1"}, {"CONOHA_API_USERNAME", "conoha-user"},
                       {"CONOHA_API_PASSWORD", "good-conoha"}},
                      {{"conoha", root + "/dns"}, {"conoha-identity", root + "/identity/v2.0"}}};
  }
  if (code == "conohav3") {
    return Credential{{{"CONOHAV3_TENANT_ID", "p-dns"}, {"CONOHAV3_API_USER_ID", "u-dns"},
                       {"CONOHAV3_API_PASSWORD", "good-conohav3"}},
                      {{"conohav3", root + "/dns"}, {"conohav3-identity", root + "/identity/v3"}}};
  }
  if (code == "selectelv2") {
    return Credential{{{"SELECTELV2_USERNAME", "dns-user"}, {"SELECTELV2_PASSWORD", "good-selectelv2"},
                       {"SELECTELV2_ACCOUNT_ID", "123456"}, {"SELECTELV2_PROJECT_ID", "p-dns"},
                       {"SELECTELV2_AUTH_URL", root + "/identity/v3"}, {"SELECTELV2_BASE_URL", root + "/domains/v2"}},
                      {}};
  }
  if (code == "ultradns") {
    return Credential{{{"ULTRADNS_USERNAME", "ultra-user"}, {"ULTRADNS_PASSWORD", "good-ultradns"},
                       {"ULTRADNS_ENDPOINT", root}},
                      {}};
  }
  if (code == "yandexcloud") {
    return Credential{{{"YANDEX_CLOUD_IAM_TOKEN", YandexKeyForTest(fake, "private_key")},
                       {"YANDEX_CLOUD_FOLDER_ID", "b1g-folder"}},
                      {{"yandexcloud", root + "/dns/v1"}, {"yandexcloud-iam", root + "/iam/v1/tokens"}}};
  }
  if (code == "selectel") {
    return Credential{{{"SELECTEL_API_TOKEN", "good-selectel"}, {"SELECTEL_BASE_URL", root + "/domains/v1"}}, {}};
  }
  if (code == "vscale") return Credential{{{"VSCALE_API_TOKEN", "good-vscale"}}, {{"vscale", root + "/v1/domains"}}};
  if (code == "manageengine") {
    return Credential{{{"MANAGEENGINE_CLIENT_ID", "me-client"}, {"MANAGEENGINE_CLIENT_SECRET", "good-manageengine"}},
                      {{"manageengine", root}}};
  }
  if (code == "cloudru") {
    return Credential{{{"CLOUDRU_SERVICE_INSTANCE_ID", "svc-instance-1"}, {"CLOUDRU_KEY_ID", "cr-key"},
                       {"CLOUDRU_SECRET", "good-cloudru"}},
                      {{"cloudru", root + "/clouddns"}, {"cloudru-iam", root + "/iam/api/v1/auth/token"}}};
  }
  if (code == "vkcloud") {
    return Credential{{{"VK_CLOUD_PROJECT_ID", "vk-project"}, {"VK_CLOUD_USERNAME", "vk-user@example.test"},
                       {"VK_CLOUD_PASSWORD", "good-vkcloud"}, {"VK_CLOUD_IDENTITY_ENDPOINT", root + "/identity/v3/"},
                       {"VK_CLOUD_DNS_ENDPOINT", root + "/public-dns"}},
                      {}};
  }
  if (code == "nicru") {
    return Credential{{{"NICRU_USER", "123/NIC-D"}, {"NICRU_PASSWORD", "good-nicru"}, {"NICRU_SERVICE_ID", "nic-app"},
                       {"NICRU_SECRET", "good-nicru-app"}, {"NICRU_SERVICE_NAME", "dns-svc"}},
                      {{"nicru", root}}};
  }
  if (auto later = IdentityCredentialOfLaterCodes(code, fake, root)) return later;
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake

namespace quorvane::acme::providers::fake {
namespace {

// The records of a zone grouped by name and type, as APIs with record
// sets list them.
std::map<std::pair<std::string, std::string>, std::vector<Record>> SetsOf(Server& s, const Zone& z) {
  std::map<std::pair<std::string, std::string>, std::vector<Record>> sets;
  for (auto& rec : s.Data().Records(z.Name)) sets[{rec.Name, rec.Type}].push_back(rec);
  return sets;
}

// Whether name (no trailing dot) is zone or lies below it.
std::string SetID(IdentityState& st, const std::string& name, const std::string& type) {
  std::lock_guard lock(st.mu);
  auto& id = st.set_ids[name + " " + type];
  if (id.empty()) id = "rs-" + std::to_string(st.next++);
  return id;
}

}  // namespace

// vshosting CloudDNS: logins at /api/public/auth/login for one user of
// client "cl-1", domains found by a search filtered by client and name,
// TXT records added and deleted in the domain's latest version, which
// reaches the records only when published.
void SetUpCloudDNS(Server& s) {
  auto st = NewState(s);
  // Changes not yet published, per domain id: records to add, ids to delete.
  struct Pending {
    std::vector<Record> Add;
    std::set<std::string> Delete;
  };
  auto pending = std::make_shared<std::map<std::string, Pending>>();
  auto& r = s.Routes();
  r.Handle("POST /api/public/auth/login", [&s, st](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (Str(b, "email") != "dns@example.test" || Str(b, "password") != "good-clouddns") {
      return ReplyJSON(res, 401, R"({"error":{"code":2001,"message":"Invalid user credentials"}})");
    }
    Issued t = Issue(s, *st, "clouddns");
    json auth = {{"accessToken", t.Value}, {"refreshToken", "refresh-" + t.Value.substr(0, 16)}};
    ReplyJSON(res, 200, json({{"auth", auth}, {"user", {{"clientUserList", {{{"clientId", "cl-1"}}}}}}}).dump());
  });
  Check authed = TokenGate(s, st, "Authorization", R"({"error":{"code":401,"message":"Not authorized."}})");
  auto domain_of = [&s](std::string_view id) -> std::optional<Zone> {
    if (!id.starts_with("dom-")) return std::nullopt;
    return s.Data().ZoneByID(id.substr(4));
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"error":{"code":404,"message":"Entity not found."}})");
  };
  // The domain with its latest version's records: the published ones and
  // the pending changes.
  auto domain_json = [&s, pending, st](const Zone& z) {
    std::lock_guard lock(st->mu);
    const Pending& p = (*pending)["dom-" + z.ID];
    json last = json::array();
    auto add = [&](const Record& rec) {
      last.push_back({{"id", rec.ID}, {"domainId", "dom-" + z.ID}, {"name", Dotted(rec.Name)}, {"type", rec.Type},
                      {"value", rec.Value}, {"status", "ACTIVE"}});
    };
    for (const auto& rec : s.Data().Records(z.Name)) {
      if (!p.Delete.contains(rec.ID)) add(rec);
    }
    for (const auto& rec : p.Add) add(rec);
    return json({{"id", "dom-" + z.ID}, {"domainName", Dotted(z.Name)}, {"clientId", "cl-1"}, {"status", "ACTIVE"},
                 {"lastDomainRecordList", last},
                 {"lastDomainVersionRecordsChanged", !p.Add.empty() || !p.Delete.empty()}});
  };
  r.Handle("POST /clouddns/domain/search", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    if (!b.contains("search") || !b["search"].is_array()) {
      return ReplyJSON(res, 400, R"({"error":{"code":400,"message":"invalid user input"}})");
    }
    std::string client, name;
    for (const auto& f : b["search"]) {
      if (Str(f, "operator") != "eq") continue;
      if (Str(f, "name") == "clientId") client = Str(f, "value");
      if (Str(f, "name") == "domainName") name = Str(f, "value");
    }
    json items = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (client != "cl-1" || (!name.empty() && name != Dotted(z.Name))) continue;
      items.push_back(
          {{"id", "dom-" + z.ID}, {"domainName", Dotted(z.Name)}, {"clientId", "cl-1"}, {"status", "ACTIVE"}});
    }
    ReplyJSON(res, 200, json({{"items", items}}).dump());
  });
  r.Handle("GET /clouddns/domain/{id}", [authed, domain_of, not_found, domain_json](httpd::Request& req,
                                                                                  httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = domain_of(req.PathValue("id"));
    if (!z) return not_found(res);
    ReplyJSON(res, 200, domain_json(*z).dump());
  });
  r.Handle("POST /clouddns/record-txt", [st, pending, authed, domain_of, not_found](httpd::Request& req,
                                                                                      httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    auto z = domain_of(Str(b, "domainId"));
    if (!z) return not_found(res);
    std::string name = Str(b, "name");
    if (Str(b, "type") != "TXT" || !name.ends_with(".") || Str(b, "value").empty() ||
        !InZoneName(name.substr(0, name.size() - 1), z->Name)) {
      return ReplyJSON(res, 400, R"({"error":{"code":400,"message":"invalid user input"}})");
    }
    name.pop_back();
    Record rec{"", z->Name, name, "TXT", Str(b, "value"), 300, ""};
    {
      std::lock_guard lock(st->mu);
      rec.ID = "new-" + std::to_string(st->next++);
      (*pending)["dom-" + z->ID].Add.push_back(rec);
    }
    ReplyJSON(res, 200, json({{"id", rec.ID}, {"domainId", "dom-" + z->ID}, {"name", Dotted(name)}, {"type", "TXT"},
                              {"value", rec.Value}, {"status", "NEW"}})
                            .dump());
  });
  r.Handle("DELETE /clouddns/record/{id}", [&s, st, pending, authed, not_found](httpd::Request& req,
                                                                              httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string id(req.PathValue("id"));
    std::lock_guard lock(st->mu);
    for (auto& [domain, p] : *pending) {
      auto before = p.Add.size();
      std::erase_if(p.Add, [&](const Record& rec) { return rec.ID == id; });
      if (p.Add.size() != before) return ReplyJSON(res, 200, R"({"success":true})");
    }
    for (const auto& rec : s.Data().Records()) {
      if (rec.ID != id) continue;
      auto z = s.Data().ZoneByName(rec.Zone);
      if (!z || (*pending)["dom-" + z->ID].Delete.contains(id)) break;
      (*pending)["dom-" + z->ID].Delete.insert(id);
      return ReplyJSON(res, 200, R"({"success":true})");
    }
    not_found(res);
  });
  r.Handle("PUT /clouddns/domain/{id}/publish", [&s, st, pending, authed, domain_of, not_found, domain_json](
                                                    httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = domain_of(req.PathValue("id"));
    if (!z) return not_found(res);
    Pending p;
    {
      std::lock_guard lock(st->mu);
      std::swap(p, (*pending)["dom-" + z->ID]);
    }
    for (const auto& id : p.Delete) s.Data().RemoveID(id);
    for (auto rec : p.Add) {
      rec.ID.clear();
      s.Data().Add(rec);
    }
    ReplyJSON(res, 200, domain_json(*z).dump());
  });
}

// HyperOne DNS v2 of project "h1-project" at location "pl-waw-1": JWTs
// signed by the passport's key (material "private_key") with its issuer,
// subject and key id and the API address as audience; zones listed,
// TXT record sets created with their first record, records added to a
// set and deleted one by one, sets deleted whole.
void SetUpHyperOne(Server& s) {
  auto st = NewState(s);
  s.SetMaterial("private_key", NewRSAKeyPEM());
  s.SetMaterial("other_private_key", NewRSAKeyPEM());
  auto& r = s.Routes();
  Check authed = [&s, st](httpd::Request& req, httpd::Response& res) {
    const std::string jwt = TokenIn(req, "Authorization");
    auto claims = VerifiedClaims(jwt, s.Material("private_key"), "RS256");
    std::string header;
    if (auto dot = jwt.find('.'); dot != std::string::npos) {
      std::string h = jwt.substr(0, dot);
      for (char& c : h) c = c == '-' ? '+' : c == '_' ? '/' : c;
      while (h.size() % 4 != 0) h.push_back('=');
      header = base::DecodeBase64(h).value_or("");
    }
    const long long now = base::ToUnix(s.Clock().Now());
    if (!claims || Str(json::parse(header, nullptr, false), "kid") != "h1-certificate" ||
        Str(*claims, "iss") != "https://api.hyperone.com/v2/iam/project/h1-project/sa/h1-sa" ||
        Str(*claims, "sub") != "/iam/project/h1-project/sa/h1-sa" || Str(*claims, "aud") != s.Root() + "/v2" ||
        !claims->contains("exp") || !(*claims)["exp"].is_number() || (*claims)["exp"].get<long long>() <= now) {
      ReplyJSON(res, 401, R"({"message":"Unauthorized: the token is invalid or expired"})");
      return false;
    }
    std::lock_guard lock(st->mu);
    if (st->honoured.emplace(jwt, s.Clock().Now()).second) st->issued++;
    return true;
  };
  const std::string project = "/v2/dns/pl-waw-1/project/h1-project/zone";
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("zone")); };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"message":"Resource not found"})"); };
  auto record_json = [](const Record& rec) {
    return json({{"id", rec.ID}, {"content", rec.Value}, {"enabled", true}});
  };
  auto set_json = [st, record_json](const std::string& name, const std::string& type, const std::vector<Record>& recs) {
    json records = json::array();
    for (const auto& rec : recs) records.push_back(record_json(rec));
    return json({{"id", SetID(*st, name, type)}, {"name", Dotted(name)}, {"type", type},
                 {"ttl", recs.empty() ? 3600 : recs.front().TTL}, {"record", records}});
  };
  // The name and type of set id in z, when it holds records.
  auto set_of = [&s, st](const Zone& z, std::string_view id) -> std::optional<std::pair<std::string, std::string>> {
    for (const auto& [key, recs] : SetsOf(s, z)) {
      if (SetID(*st, key.first, key.second) == id) return key;
    }
    return std::nullopt;
  };
  r.Handle("GET " + project, [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) {
      zones.push_back({{"id", z.ID}, {"name", z.Name}, {"dnsName", z.Name}, {"fqdn", Dotted(z.Name)},
                       {"project", "h1-project"}, {"state", "Online"}});
    }
    ReplyJSON(res, 200, zones.dump());
  });
  r.Handle("GET " + project + "/{zone}/recordset", [&s, authed, zone_of, not_found, set_json](httpd::Request& req,
                                                                                               httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    json sets = json::array();
    for (const auto& [key, recs] : SetsOf(s, *z)) sets.push_back(set_json(key.first, key.second, recs));
    ReplyJSON(res, 200, sets.dump());
  });
  r.Handle("POST " + project + "/{zone}/recordset", [&s, authed, zone_of, not_found, set_json](httpd::Request& req,
                                                                                                httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    json b = BodyJSON(req);
    std::string name = Str(b, "name");
    if (name.ends_with(".")) name.pop_back();
    if (Str(b, "type").empty() || !InZoneName(name, z->Name) || !b.contains("record") || !b["record"].is_array()) {
      return ReplyJSON(res, 400, R"({"message":"Validation failed: name, type and record are required"})");
    }
    if (!s.Data().At(name, Str(b, "type")).empty()) {
      return ReplyJSON(res, 409, R"({"message":"Recordset of this name and type exists"})");
    }
    for (const auto& rec : b["record"]) {
      if (Str(rec, "content").empty()) return ReplyJSON(res, 400, R"({"message":"Validation failed: content"})");
    }
    for (const auto& rec : b["record"]) {
      s.Data().Add({"", z->Name, name, Str(b, "type"), Str(rec, "content"), Int(b, "ttl", 3600), ""});
    }
    ReplyJSON(res, 201, set_json(name, Str(b, "type"), s.Data().At(name, Str(b, "type"))).dump());
  });
  r.Handle("DELETE " + project + "/{zone}/recordset/{set}", [&s, authed, zone_of, not_found, set_of](
                                                               httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    auto key = set_of(*z, req.PathValue("set"));
    if (!key) return not_found(res);
    s.Data().Remove(key->first, key->second);
    ReplyJSON(res, 200, json({{"id", z->ID}, {"name", z->Name}, {"dnsName", z->Name}}).dump());
  });
  r.Handle("POST " + project + "/{zone}/recordset/{set}/record", [&s, authed, zone_of, not_found, set_of, record_json](
                                                                    httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    auto key = set_of(*z, req.PathValue("set"));
    if (!key) return not_found(res);
    std::string content = Str(BodyJSON(req), "content");
    if (content.empty()) return ReplyJSON(res, 400, R"({"message":"Validation failed: content"})");
    auto recs = s.Data().At(key->first, key->second);
    Record rec{"", z->Name, key->first, key->second, content, recs.empty() ? 3600 : recs.front().TTL, ""};
    rec.ID = s.Data().Add(rec);
    ReplyJSON(res, 201, record_json(rec).dump());
  });
  r.Handle("DELETE " + project + "/{zone}/recordset/{set}/record/{record}",
           [&s, authed, zone_of, not_found, set_of](httpd::Request& req, httpd::Response& res) {
             if (!authed(req, res)) return;
             auto z = zone_of(req);
             if (!z) return not_found(res);
             auto key = set_of(*z, req.PathValue("set"));
             if (!key) return not_found(res);
             for (const auto& rec : s.Data().At(key->first, key->second)) {
               if (rec.ID == req.PathValue("record")) {
                 s.Data().RemoveID(rec.ID);
                 res.WriteHeader(204);
                 return;
               }
             }
             not_found(res);
           });
}

std::string HyperOnePassportForTest(const Server& fake, std::string_view material) {
  static std::mutex mu;
  static std::optional<base::TempDir> dir;
  static int n = 0;
  std::lock_guard lock(mu);
  if (!dir) {
    auto made = base::TempDir::Make("hyperone");
    QV_CHECK(made.has_value(), "a temporary directory can be made for test passports");
    dir.emplace(std::move(*made));
  }
  const std::string path = (dir->Path() / ("passport-" + std::to_string(++n) + ".json")).string();
  json passport = {{"subject_id", "/iam/project/h1-project/sa/h1-sa"},
                   {"certificate_id", "h1-certificate"},
                   {"issuer", "https://api.hyperone.com/v2/iam/project/h1-project/sa/h1-sa"},
                   {"private_key", fake.Material(material)}};
  auto written = base::WriteFileAtomic(path, passport.dump(2), base::FileMode::OwnerOnly);
  QV_CHECK(written.has_value(), "a test passport can be written");
  return path;
}

std::optional<Credential> IdentityCredentialOfLaterCodes(std::string_view code, const Server& fake,
                                                         std::string_view root_view) {
  const std::string root(root_view);
  if (code == "clouddns") {
    return Credential{{{"CLOUDDNS_CLIENT_ID", "cl-1"}, {"CLOUDDNS_EMAIL", "dns@example.test"},
                       {"CLOUDDNS_PASSWORD", "good-clouddns"}},
                      {{"clouddns", root}}};
  }
  if (code == "hyperone") {
    return Credential{{{"HYPERONE_PASSPORT_LOCATION", HyperOnePassportForTest(fake, "private_key")},
                       {"HYPERONE_API_URL", root + "/v2"}},
                      {}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake
