// Fakes of the REST APIs that take a bearer token or a token header, each
// from the provider's own API reference: paths, methods, the token,
// pagination and the documented error bodies.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/values.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;

using Check = std::function<bool(httpd::Request&, httpd::Response&)>;

// Accepts requests whose header carries want; refuses the others with
// status and body.
Check TokenCheck(std::string header, std::string want, int status, std::string body) {
  return [header = std::move(header), want = std::move(want), status, body = std::move(body)](httpd::Request& req,
                                                                                           httpd::Response& res) {
    if (req.Header().Get(header) == want) return true;
    ReplyJSON(res, status, body);
    return false;
  };
}

// A page of items by page number and the page count.
struct NumberedPage {
  json Items = json::array();
  std::size_t Page = 1, Pages = 1, Total = 0;
};
NumberedPage PageOf(httpd::Request& req, const std::vector<json>& all, std::size_t size,
                    const PageParams& params = {}) {
  auto cut = Paginate(req, all.size(), Paging::PageNumber, size, params);
  NumberedPage p;
  for (auto& item : Slice(all, cut)) p.Items.push_back(item);
  p.Page = cut.Page;
  p.Pages = cut.Pages;
  p.Total = all.size();
  return p;
}

// The TXT records of zone at name (any name when name is empty), and the
// zone's other records, as json by make.
std::vector<json> RecordsJSON(Server& s, const std::string& zone, const std::function<json(const Record&)>& make,
                              const std::function<bool(const Record&)>& keep = nullptr) {
  std::vector<json> out;
  for (const auto& rec : s.Data().Records(zone)) {
    if (keep && !keep(rec)) continue;
    out.push_back(make(rec));
  }
  return out;
}

// An id as the documentation types it: a number where it is one, else the
// text (the tests' hostile ids).
json NumberID(const std::string& id) {
  auto n = base::ParseInt(id);
  return n ? json(*n) : json(id);
}

// The shape of an API with one record per value, as most of these
// providers have: a zone found by name (or listed), its records listed,
// created and deleted by id. Paths hold {zone} (the zone's name, or its
// ID after ZoneIDPrefix when ByID) and {id}.
struct PlainAPI {
  std::string AuthHeader = "Authorization", Auth;
  int RefusalStatus = 401;
  std::string Refusal, NotFound;
  bool ByID = false;
  std::string ZoneIDPrefix;
  // GET ZonePath answers ZoneJSON for a zone of the account, else 404.
  std::string ZonePath;
  std::function<json(const Zone&)> ZoneJSON;
  // GET ZonesPath answers ZonesJSON for the page of the account's zones
  // (two a page).
  std::string ZonesPath;
  std::function<json(httpd::Request&, const json& items, const PageCut&, std::size_t total)> ZonesJSON;
  // A query parameter that filters the listing to the zone of that name.
  std::string ZoneQuery;
  std::function<json(const Zone&)> ZoneItem;
  // GET RecordsPath lists the zone's records one a page; POST creates.
  std::string RecordsPath;
  std::function<json(const Record&, const Zone&)> RecordJSON;
  std::function<json(httpd::Request&, const json& items, const PageCut&, std::size_t total)> ListJSON;
  Paging ListPaging = Paging::PageNumber;
  // Records and zones a page; zero: the API does not page.
  std::size_t RecordsPage = 1, ZonesPage = 2;
  PageParams ListParams;
  // The record a create body asks for, or nullopt (answered 422 Invalid).
  std::function<std::optional<Record>(const json& body, const Zone&)> Parse;
  std::string Invalid;
  int CreateStatus = 201;
  std::function<json(const std::string& id, const json& body)> Created;
  std::string DeletePath;
  int DeleteStatus = 204;
  std::string Deleted;  // the body of a delete's answer, if any
};

void ServePlain(Server& s, const PlainAPI& api) {
  auto& r = s.Routes();
  Check authed = TokenCheck(api.AuthHeader, api.Auth, api.RefusalStatus, api.Refusal);
  auto zone_of = [&s, api](httpd::Request& req) -> std::optional<Zone> {
    std::string key(req.PathValue("zone"));
    if (!api.ByID) return s.Data().ZoneByName(key);
    if (!key.starts_with(api.ZoneIDPrefix)) return std::nullopt;
    return s.Data().ZoneByID(key.substr(api.ZoneIDPrefix.size()));
  };
  const std::string not_found = api.NotFound;
  if (!api.ZonePath.empty()) {
    r.Handle("GET " + api.ZonePath, [authed, zone_of, api, not_found](httpd::Request& req, httpd::Response& res) {
      if (!authed(req, res)) return;
      auto zone = zone_of(req);
      if (!zone) return ReplyJSON(res, 404, not_found);
      ReplyJSON(res, 200, api.ZoneJSON(*zone).dump());
    });
  }
  if (!api.ZonesPath.empty()) {
    r.Handle("GET " + api.ZonesPath, [&s, authed, api](httpd::Request& req, httpd::Response& res) {
      if (!authed(req, res)) return;
      std::vector<json> all;
      for (const auto& z : s.Data().Zones()) {
        if (!api.ZoneQuery.empty() && req.Query().Has(api.ZoneQuery) && req.Query().Get(api.ZoneQuery) != z.Name) continue;
        all.push_back(api.ZoneItem(z));
      }
      auto cut = Paginate(req, all.size(), api.ListPaging, api.ZonesPage ? api.ZonesPage : all.size() + 1, api.ListParams);
      ReplyJSON(res, 200, api.ZonesJSON(req, json(Slice(all, cut)), cut, all.size()).dump());
    });
  }
  r.Handle("GET " + api.RecordsPath, [&s, authed, zone_of, api, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, not_found);
    auto all = RecordsJSON(s, zone->Name, [&](const Record& rec) { return api.RecordJSON(rec, *zone); });
    auto cut = Paginate(req, all.size(), api.ListPaging, api.RecordsPage ? api.RecordsPage : all.size() + 1,
                        api.ListParams);
    ReplyJSON(res, 200, api.ListJSON(req, json(Slice(all, cut)), cut, all.size()).dump());
  });
  r.Handle("POST " + api.RecordsPath, [&s, authed, zone_of, api, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, not_found);
    json b = BodyJSON(req);
    auto rec = api.Parse(b, *zone);
    if (!rec) return ReplyJSON(res, 422, api.Invalid);
    std::string id = s.Data().Add(*rec);
    ReplyJSON(res, api.CreateStatus, api.Created(id, b).dump());
  });
  r.Handle("DELETE " + api.DeletePath, [&s, authed, api, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return ReplyJSON(res, 404, not_found);
    if (api.Deleted.empty()) {
      res.WriteHeader(api.DeleteStatus);
    } else {
      ReplyJSON(res, api.DeleteStatus, api.Deleted);
    }
  });
}

// A TXT record of zone from a create body's relative name (rel_key, "@"
// or empty for the apex), value and TTL; nullopt unless its type is TXT
// and the name is relative.
std::optional<Record> RelativeTXT(const json& b, const Zone& zone, const char* type_key, const char* rel_key,
                                  const char* value_key, int min_ttl = 0) {
  std::string rel = Str(b, rel_key);
  int ttl = Int(b, "ttl", 3600);
  if (Str(b, type_key) != "TXT" || rel.ends_with(zone.Name) || ttl < min_ttl) return std::nullopt;
  return Record{"", zone.Name, FullName(rel, zone.Name), "TXT", Str(b, value_key), ttl, ""};
}

// The zone's records as RRsets in the PowerDNS style: one set per name
// (with its dot) and type, in the order the records came, TXT contents in
// quotes.
std::vector<json> RRSetsOf(Store& store, const std::string& zone) {
  std::vector<json> sets;
  std::map<std::string, std::size_t> at;
  for (const auto& rec : store.Records(zone)) {
    std::string key = rec.Name + " " + rec.Type;
    if (!at.contains(key)) {
      at[key] = sets.size();
      sets.push_back({{"name", rec.Name + "."}, {"type", rec.Type}, {"ttl", rec.TTL}, {"records", json::array()}});
    }
    std::string content = rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value;
    sets[at[key]]["records"].push_back({{"content", content}, {"disabled", false}});
  }
  return sets;
}

// Applies RRset changes in the PowerDNS style to the TXT sets of zone:
// replace (the records given) or remove; false for anything malformed.
bool ApplyRRSets(Store& store, const std::string& zone, const json& sets, std::string_view replace,
                 std::string_view remove) {
  if (!sets.is_array()) return false;
  for (const auto& set : sets) {
    std::string name = base::ToLowerASCII(Str(set, "name"));
    std::string change = Str(set, "changetype");
    if (!name.ends_with(".") || Str(set, "type") != "TXT" || (change != replace && change != remove)) return false;
    name.pop_back();
    std::vector<std::string> values;
    if (change == replace) {
      if (!set.contains("records") || !set["records"].is_array()) return false;
      for (const auto& rec : set["records"]) {
        if (!IsQuoted(Str(rec, "content"))) return false;
        values.push_back(Unquote(Str(rec, "content")));
      }
    }
    ReplaceTXTSet(store, zone, name, values, Int(set, "ttl", 3600));
  }
  return true;
}

}  // namespace

// DNSimple v2: whoami, zones and zone records, page and per_page.
void SetUpDNSimple(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-dnsimple", 401, R"({"message":"Authentication failed"})");
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"message":"Zone `x` not found"})"); };
  auto paged = [](const NumberedPage& p) {
    return json({{"data", p.Items},
                 {"pagination", {{"current_page", p.Page}, {"per_page", 2}, {"total_entries", p.Total},
                                 {"total_pages", p.Pages}}}})
        .dump();
  };
  r.Handle("GET /v2/whoami", [authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    ReplyJSON(res, 200, R"({"data":{"user":null,"account":{"id":1385,"email":"ops@example.test"}}})");
  });
  r.Handle("GET /v2/1385/zones", [&s, authed, paged](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> zones;
    for (const auto& z : s.Data().Zones()) {
      zones.push_back({{"id", std::stoll(z.ID)}, {"account_id", 1385}, {"name", z.Name}, {"reverse", false}});
    }
    ReplyJSON(res, 200, paged(PageOf(req, zones, 2)));
  });
  r.Handle("GET /v2/1385/zones/{zone}/records", [&s, authed, not_found, paged](httpd::Request& req,
                                                                               httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    auto items = RecordsJSON(
        s, zone->Name,
        [&](const Record& rec) {
          return json({{"id", NumberID(rec.ID)}, {"zone_id", zone->Name}, {"parent_id", nullptr},
                       {"name", RelOf(rec.Name, zone->Name)}, {"content", rec.Value}, {"ttl", rec.TTL},
                       {"priority", nullptr}, {"type", rec.Type}, {"system_record", false}});
        },
        [&](const Record& rec) {
          return (!req.Query().Has("type") || rec.Type == req.Query().Get("type")) &&
                 (!req.Query().Has("name") || RelOf(rec.Name, zone->Name) == req.Query().Get("name"));
        });
    ReplyJSON(res, 200, paged(PageOf(req, items, 1)));
  });
  r.Handle("POST /v2/1385/zones/{zone}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || !b.contains("name") || Int(b, "ttl", 3600) < 60) {
      ReplyJSON(res, 400, R"({"message":"Validation failed","errors":{"ttl":["must be at least 60"]}})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), "TXT", Str(b, "content"),
                                   Int(b, "ttl", 3600), ""});
    ReplyJSON(res, 201, json({{"data", {{"id", NumberID(id)}, {"zone_id", zone->Name}, {"name", Str(b, "name")},
                                        {"content", Str(b, "content")}, {"type", "TXT"}}}}).dump());
  });
  r.Handle("DELETE /v2/1385/zones/{zone}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      ReplyJSON(res, 404, R"({"message":"Record `x` not found"})");
      return;
    }
    res.WriteHeader(204);
  });
}

// Gandi LiveDNS v5: domains and record sets by name and type; personal
// access tokens as Bearer, API keys as Apikey.
void SetUpGandiV5(Server& s) {
  auto& r = s.Routes();
  Check authed = [](httpd::Request& req, httpd::Response& res) {
    auto got = req.Header().Get("Authorization");
    if (got == "Bearer good-gandiv5" || got == "Apikey good-gandi-key") return true;
    ReplyJSON(res, 401, R"({"code":401,"message":"The server could not verify that you are authorized to access the document you requested.","object":"HTTPUnauthorized","cause":"Unauthorized"})");
    return false;
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"code":404,"message":"Can't find the DNS record x in the zone","object":"dns-record","cause":"Not Found"})");
  };
  r.Handle("GET /domains/{fqdn}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("fqdn"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"fqdn", zone->Name}, {"automatic_snapshots", true},
                              {"domain_records_href", s.Root() + "/domains/" + zone->Name + "/records"}}).dump());
  });
  auto set_of = [&s](httpd::Request& req) -> std::optional<std::pair<Zone, std::string>> {
    auto zone = s.Data().ZoneByName(req.PathValue("fqdn"));
    if (!zone || req.PathValue("type") != "TXT") return std::nullopt;
    return std::make_pair(*zone, FullName(std::string(req.PathValue("name")), zone->Name));
  };
  r.Handle("GET /domains/{fqdn}/records/{name}/{type}", [&s, authed, not_found, set_of](httpd::Request& req,
                                                                                        httpd::Response& res) {
    if (!authed(req, res)) return;
    auto set = set_of(req);
    if (!set || s.Data().At(set->second, "TXT").empty()) return not_found(res);
    json values = json::array();
    for (const auto& v : s.Data().TXT(set->second)) values.push_back("\"" + v + "\"");
    ReplyJSON(res, 200, json({{"rrset_name", std::string(req.PathValue("name"))}, {"rrset_type", "TXT"},
                              {"rrset_ttl", s.Data().At(set->second, "TXT").front().TTL}, {"rrset_values", values}})
                            .dump());
  });
  r.Handle("PUT /domains/{fqdn}/records/{name}/{type}", [&s, authed, not_found, set_of](httpd::Request& req,
                                                                                        httpd::Response& res) {
    if (!authed(req, res)) return;
    auto set = set_of(req);
    if (!set) return not_found(res);
    json b = BodyJSON(req);
    if (!b.is_object() || !b.contains("rrset_values") || !b["rrset_values"].is_array() || Int(b, "rrset_ttl", 0) < 300) {
      ReplyJSON(res, 400, R"({"code":400,"message":"Bad Request","object":"HTTPBadRequest","cause":"rrset_ttl must be at least 300","errors":[]})");
      return;
    }
    std::vector<std::string> values;
    for (const auto& v : b["rrset_values"]) {
      if (!v.is_string() || !IsQuoted(v.get<std::string>())) {
        ReplyJSON(res, 400, R"({"code":400,"message":"Bad Request","object":"HTTPBadRequest","cause":"TXT values must be quoted"})");
        return;
      }
      values.push_back(Unquote(v.get<std::string>()));
    }
    ReplaceTXTSet(s.Data(), set->first.Name, set->second, values, Int(b, "rrset_ttl", 300));
    ReplyJSON(res, 201, R"({"message":"DNS Record Created"})");
  });
  r.Handle("DELETE /domains/{fqdn}/records/{name}/{type}", [&s, authed, not_found, set_of](httpd::Request& req,
                                                                                           httpd::Response& res) {
    if (!authed(req, res)) return;
    auto set = set_of(req);
    if (!set || s.Data().Remove(set->second, "TXT") == 0) return not_found(res);
    res.WriteHeader(204);
  });
}

// Variomedia (JSON:API): domains, DNS records paged by links.next, and
// queue jobs for every change. Material "job" = "fail" makes each job
// fail with the message in material "job_message".
void SetUpVariomedia(Server& s) {
  auto& r = s.Routes();
  s.SetMaterial("job_message", "Der DNS-Eintrag konnte nicht angelegt werden");
  Check authed = TokenCheck("Authorization", "token good-variomedia", 401,
                            R"({"errors":[{"status":"401","title":"Unauthorized","detail":"Invalid API token"}]})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"errors":[{"status":"404","title":"Not Found","detail":"The resource does not exist"}]})");
  };
  struct jobs {
    std::mutex Mu;
    std::map<std::string, bool> Failed;
    int Next = 1;
  };
  auto state = std::make_shared<jobs>();
  // A new job, failed or done by the material, as the 202 answer.
  auto start_job = [&s, state](httpd::Response& res) {
    bool fail = s.Material("job") == "fail";
    std::string id;
    {
      std::lock_guard lock(state->Mu);
      id = std::to_string(state->Next++);
      state->Failed[id] = fail;
    }
    ReplyJSON(res, 202, json({{"data", {{"type", "queue-job"}, {"id", id}, {"attributes", {{"status", "pending"}}},
                                        {"links", {{"self", s.Root() + "/queue-jobs/" + id}}}}}}).dump());
    return !fail;
  };
  r.Handle("GET /domains/{name}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("name"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"data", {{"type", "domain"}, {"id", zone->Name}, {"attributes", {{"name", zone->Name}}}}}}).dump());
  });
  r.Handle("GET /dns-records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string domain(req.Query().Get("filter[domain]"));
    auto items = RecordsJSON(s, domain, [&](const Record& rec) {
      return json({{"type", "dns-record"}, {"id", rec.ID},
                   {"attributes", {{"record_type", rec.Type}, {"name", RelOf(rec.Name, rec.Zone)}, {"domain", rec.Zone},
                                   {"data", rec.Value}, {"ttl", rec.TTL}}}});
    });
    const PageParams params{.Page = "page[number]", .Size = "page[size]"};
    auto cut = Paginate(req, items.size(), Paging::PageNumber, 1, params);
    json out = {{"data", Slice(items, cut)}, {"links", json::object()}};
    if (!cut.Next.empty()) {
      out["links"]["next"] = s.Root() + "/dns-records?filter%5Bdomain%5D=" + domain + "&page%5Bnumber%5D=" + cut.Next;
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /dns-records", [&s, authed, start_job](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    json a = b.is_object() && b.contains("data") && b["data"].is_object() ? b["data"].value("attributes", json()) : json();
    auto zone = s.Data().ZoneByName(Str(a, "domain"));
    int ttl = Int(a, "ttl", 3600);
    if (!zone || Str(b["data"], "type") != "dns-record" || ttl < 300 || ttl > 86400) {
      ReplyJSON(res, 422, R"({"errors":[{"status":"422","title":"Unprocessable Entity","detail":"invalid dns-record"}]})");
      return;
    }
    if (start_job(res)) {
      s.Data().Add({"", zone->Name, FullName(Str(a, "name"), zone->Name), Str(a, "record_type"), Str(a, "data"), ttl, ""});
    }
  });
  r.Handle("DELETE /dns-records/{id}", [&s, authed, not_found, start_job](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    bool known = false;
    for (const auto& rec : s.Data().Records()) known = known || rec.ID == req.PathValue("id");
    if (!known) return not_found(res);
    if (start_job(res)) s.Data().RemoveID(req.PathValue("id"));
  });
  r.Handle("GET /queue-jobs/{id}", [&s, authed, not_found, state](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(state->Mu);
    auto it = state->Failed.find(std::string(req.PathValue("id")));
    if (it == state->Failed.end()) return not_found(res);
    json attrs = {{"status", it->second ? "failed" : "done"}};
    if (it->second) attrs["message"] = s.Material("job_message");
    ReplyJSON(res, 200, json({{"data", {{"type", "queue-job"}, {"id", it->first}, {"attributes", attrs}}}}).dump());
  });
}

// Civo v2: domains and their records, bearer token; no paging.
void SetUpCivo(Server& s) {
  auto& r = s.Routes();
  Check authed = [](httpd::Request& req, httpd::Response& res) {
    if (base::EqualFoldASCII(req.Header().Get("Authorization"), "bearer good-civo")) return true;
    ReplyJSON(res, 401, R"({"code":"authentication_invalid_key","reason":"The API key provided is invalid"})");
    return false;
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"code":"database_dns_domain_not_found","reason":"Failed to find the DNS domain"})");
  };
  r.Handle("GET /v2/dns", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back({{"id", "civo-" + z.ID}, {"account_id", "acc-1"}, {"name", z.Name}});
    ReplyJSON(res, 200, out.dump());
  });
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("domain"));
    return id.starts_with("civo-") ? s.Data().ZoneByID(id.substr(5)) : std::nullopt;
  };
  r.Handle("GET /v2/dns/{domain}/records", [&s, authed, zone_of, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    json out = RecordsJSON(s, zone->Name, [&](const Record& rec) {
      return json({{"id", rec.ID}, {"domain_id", "civo-" + zone->ID}, {"account_id", "acc-1"},
                   {"name", RelOf(rec.Name, zone->Name)}, {"value", rec.Value}, {"type", rec.Type},
                   {"priority", 0}, {"ttl", rec.TTL}});
    });
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /v2/dns/{domain}/records", [&s, authed, zone_of, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    if (!base::EqualFoldASCII(Str(b, "type"), "TXT") || Int(b, "ttl", 600) < 600) {
      ReplyJSON(res, 400, R"({"code":"parameter_invalid","reason":"The ttl must be at least 600"})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), "TXT", Str(b, "value"),
                                   Int(b, "ttl", 600), ""});
    ReplyJSON(res, 200, json({{"id", id}, {"domain_id", "civo-" + zone->ID}, {"name", Str(b, "name")},
                              {"value", Str(b, "value")}, {"type", "TXT"}, {"ttl", Int(b, "ttl", 600)}}).dump());
  });
  r.Handle("DELETE /v2/dns/{domain}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      ReplyJSON(res, 404, R"({"code":"database_dns_record_not_found","reason":"Failed to find the DNS record"})");
      return;
    }
    ReplyJSON(res, 200, R"({"result":"success"})");
  });
}

// Netlify: DNS zones and their records by full host name, bearer token.
void SetUpNetlify(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-netlify", 401, R"({"code":401,"message":"Access Denied"})");
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("nz") ? s.Data().ZoneByID(id.substr(2)) : std::nullopt;
  };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"code":404,"message":"Not Found"})"); };
  r.Handle("GET /api/v1/dns_zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back({{"id", "nz" + z.ID}, {"name", z.Name}, {"account_slug", "ops"}});
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("GET /api/v1/dns_zones/{zone}/dns_records", [&s, authed, zone_of, not_found](httpd::Request& req,
                                                                                        httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    json out = RecordsJSON(s, zone->Name, [&](const Record& rec) {
      return json({{"id", rec.ID}, {"hostname", rec.Name}, {"type", rec.Type}, {"value", rec.Value}, {"ttl", rec.TTL},
                   {"dns_zone_id", "nz" + zone->ID}, {"managed", false}});
    });
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /api/v1/dns_zones/{zone}/dns_records", [&s, authed, zone_of, not_found](httpd::Request& req,
                                                                                         httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    std::string host = base::ToLowerASCII(Str(b, "hostname"));
    if (Str(b, "type") != "TXT" || (host != zone->Name && !host.ends_with("." + zone->Name))) {
      ReplyJSON(res, 422, R"({"code":422,"message":"Hostname must be within the zone"})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, host, "TXT", Str(b, "value"), Int(b, "ttl", 3600), ""});
    ReplyJSON(res, 201, json({{"id", id}, {"hostname", host}, {"type", "TXT"}, {"value", Str(b, "value")}}).dump());
  });
  r.Handle("DELETE /api/v1/dns_zones/{zone}/dns_records/{id}", [&s, authed, not_found](httpd::Request& req,
                                                                                       httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return not_found(res);
    res.WriteHeader(204);
  });
}

// RcodeZero v1: zones and their RRsets, paged with page and page_size,
// patched with change types; bearer token.
void SetUpRcodeZero(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-rcodezero", 401,
                            R"({"status":"failed","message":"Unauthenticated."})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"status":"failed","message":"Zone not found"})");
  };
  r.Handle("GET /api/v1/zones/{zone}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"id", std::stoll(zone->ID)}, {"domain", zone->Name}, {"type", "MASTER"}}).dump());
  });
  r.Handle("GET /api/v1/zones/{zone}/rrsets", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    auto p = PageOf(req, RRSetsOf(s.Data(), zone->Name), 1, {.Size = "page_size"});
    ReplyJSON(res, 200, json({{"current_page", p.Page}, {"data", p.Items}, {"last_page", p.Pages}, {"per_page", 1},
                              {"total", p.Total}}).dump());
  });
  r.Handle("PATCH /api/v1/zones/{zone}/rrsets", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    if (!ApplyRRSets(s.Data(), zone->Name, BodyJSON(req), "update", "delete")) {
      return ReplyJSON(res, 422, R"({"status":"failed","message":"The given data was invalid."})");
    }
    ReplyJSON(res, 200, R"({"status":"ok","message":"Zone updated"})");
  });
}

// Hostinger DNS zones: records grouped by name and type; updates add or
// (with "overwrite") replace groups, deletes take whole groups by filter.
void SetUpHostinger(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-hostinger", 401,
                            R"({"message":"Unauthenticated.","correlation_id":"c-1"})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 422, R"({"message":"Domain not found","errors":{"domain":["not found"]},"correlation_id":"c-2"})");
  };
  r.Handle("GET /api/dns/v1/zones/{domain}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    std::vector<json> groups;
    std::map<std::string, std::size_t> at;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      std::string rel = RelOf(rec.Name, zone->Name);
      if (rel.empty()) rel = "@";
      std::string key = rel + " " + rec.Type;
      if (!at.contains(key)) {
        at[key] = groups.size();
        groups.push_back({{"name", rel}, {"type", rec.Type}, {"ttl", rec.TTL}, {"records", json::array()}});
      }
      groups[at[key]]["records"].push_back({{"content", rec.Value}, {"is_disabled", false}});
    }
    ReplyJSON(res, 200, json(groups).dump());
  });
  r.Handle("PUT /api/dns/v1/zones/{domain}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    if (!b.is_object() || !b.contains("zone") || !b["zone"].is_array() || !b.contains("overwrite")) {
      ReplyJSON(res, 422, R"({"message":"The zone field is required.","errors":{"zone":["required"]}})");
      return;
    }
    for (const auto& group : b["zone"]) {
      std::string name = FullName(Str(group, "name"), zone->Name);
      std::vector<std::string> values;
      if (!(b["overwrite"].is_boolean() && b["overwrite"].get<bool>())) values = s.Data().TXT(name);
      for (const auto& rec : group.value("records", json::array())) values.push_back(Str(rec, "content"));
      ReplaceTXTSet(s.Data(), zone->Name, name, values, Int(group, "ttl", 14400));
    }
    ReplyJSON(res, 200, R"({"message":"Request accepted"})");
  });
  r.Handle("DELETE /api/dns/v1/zones/{domain}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    if (!b.is_object() || !b.contains("filters") || !b["filters"].is_array()) {
      ReplyJSON(res, 422, R"({"message":"The filters field is required."})");
      return;
    }
    // By name and type: every value of the group goes.
    for (const auto& f : b["filters"]) s.Data().Remove(FullName(Str(f, "name"), zone->Name), Str(f, "type"));
    ReplyJSON(res, 200, R"({"message":"Request accepted"})");
  });
}

// Binary Lane v2: domains and their records, page and per_page with
// links.pages.next; bearer token; problem details for errors.
void SetUpBinaryLane(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-binarylane", 401,
                            R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Invalid API token"})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"type":"about:blank","title":"Not Found","status":404,"detail":"Domain not found"})");
  };
  auto paged = [&s](httpd::Request& req, const char* key, const std::vector<json>& all, const std::string& path) {
    auto p = PageOf(req, all, key == std::string("domains") ? 2 : 1);
    json pages = json::object();
    if (p.Page < p.Pages) pages["next"] = s.Root() + path + "?page=" + std::to_string(p.Page + 1);
    return json({{key, p.Items}, {"links", {{"pages", pages}}}, {"meta", {{"total", p.Total}}}}).dump();
  };
  r.Handle("GET /v2/domains", [&s, authed, paged](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) all.push_back({{"id", std::stoll(z.ID)}, {"name", z.Name}});
    ReplyJSON(res, 200, paged(req, "domains", all, "/v2/domains"));
  });
  r.Handle("GET /v2/domains/{domain}/records", [&s, authed, not_found, paged](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    auto all = RecordsJSON(s, zone->Name, [&](const Record& rec) {
      return json({{"id", NumberID(rec.ID)}, {"type", rec.Type}, {"name", RelOf(rec.Name, zone->Name)},
                   {"data", rec.Value}, {"ttl", rec.TTL}});
    });
    ReplyJSON(res, 200, paged(req, "domain_records", all, "/v2/domains/" + zone->Name + "/records"));
  });
  r.Handle("POST /v2/domains/{domain}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    std::string rel = Str(b, "name");
    if (Str(b, "type") != "TXT" || rel.ends_with(zone->Name)) {
      ReplyJSON(res, 400, R"({"type":"about:blank","title":"Bad Request","status":400,"detail":"name must be relative"})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(rel, zone->Name), "TXT", Str(b, "data"), Int(b, "ttl", 3600), ""});
    ReplyJSON(res, 200, json({{"domain_record", {{"id", NumberID(id)}, {"type", "TXT"}, {"name", rel}, {"data", Str(b, "data")}}}}).dump());
  });
  r.Handle("DELETE /v2/domains/{domain}/records/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return not_found(res);
    res.WriteHeader(204);
  });
}

// ANS SafeDNS v1: zones by name, records paged by page and per_page, the
// key bare in Authorization, TXT content quoted.
void SetUpSafeDNS(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "good-safedns", 401,
                            R"({"errors":[{"title":"Unauthorised","detail":"Unauthorised","status":401}],"meta":[]})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"errors":[{"title":"Not found","detail":"Zone not found","status":404}]})");
  };
  r.Handle("GET /safedns/v1/zones/{zone}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"data", {{"name", zone->Name}, {"description", ""}}}, {"meta", json::object()}}).dump());
  });
  r.Handle("GET /safedns/v1/zones/{zone}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    auto all = RecordsJSON(s, zone->Name, [&](const Record& rec) {
      return json({{"id", NumberID(rec.ID)}, {"zone", zone->Name}, {"name", rec.Name}, {"type", rec.Type},
                   {"content", rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value}, {"ttl", rec.TTL}});
    });
    auto p = PageOf(req, all, 1);
    ReplyJSON(res, 200, json({{"data", p.Items},
                              {"meta", {{"pagination", {{"total", p.Total}, {"count", p.Items.size()}, {"per_page", 1},
                                                        {"current_page", p.Page}, {"total_pages", p.Pages}}}}}}).dump());
  });
  r.Handle("POST /safedns/v1/zones/{zone}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    std::string name = base::ToLowerASCII(Str(b, "name"));
    if (Str(b, "type") != "TXT" || !IsQuoted(Str(b, "content")) || !name.ends_with(zone->Name)) {
      ReplyJSON(res, 422, R"({"errors":[{"title":"Validation Error","detail":"content must be quoted","status":422}]})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, name, "TXT", Unquote(Str(b, "content")), Int(b, "ttl", 3600), ""});
    ReplyJSON(res, 201, json({{"data", {{"id", NumberID(id)}}}, {"meta", {{"location", s.Root()}}}}).dump());
  });
  r.Handle("DELETE /safedns/v1/zones/{zone}/records/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return not_found(res);
    res.WriteHeader(204);
  });
}

// Vercel: domain records, listed newest first with "until" cursors,
// bearer token; team domains answer only with their teamId.
void SetUpVercel(Server& s) {
  auto& r = s.Routes();
  Check authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer good-vercel" && req.Query().Get("teamId") == "team_1") return true;
    ReplyJSON(res, 403, R"({"error":{"code":"forbidden","message":"Not authorized","invalidToken":true}})");
    return false;
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"error":{"code":"not_found","message":"Domain not found"}})");
  };
  r.Handle("GET /v5/domains/{domain}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    // Records carry their number as creation time; pages go back in time.
    std::vector<json> all;
    auto records = s.Data().Records(zone->Name);
    std::reverse(records.begin(), records.end());
    auto until = base::ParseInt(req.Query().Get("until"));
    for (std::size_t i = 0; i < records.size(); i++) {
      long long created = static_cast<long long>(records.size() - i);
      if (until && created >= *until) continue;
      all.push_back({{"id", records[i].ID}, {"slug", records[i].ID}, {"name", RelOf(records[i].Name, zone->Name)},
                     {"type", records[i].Type}, {"value", records[i].Value}, {"ttl", records[i].TTL},
                     {"createdAt", created}});
    }
    json page = json::array();
    for (std::size_t i = 0; i < all.size() && i < 1; i++) page.push_back(all[i]);
    json next = all.size() > page.size() ? json(page.back()["createdAt"]) : json(nullptr);
    ReplyJSON(res, 200, json({{"records", page}, {"pagination", {{"count", page.size()}, {"next", next}, {"prev", nullptr}}}}).dump());
  });
  r.Handle("POST /v2/domains/{domain}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || Str(b, "name").ends_with(zone->Name)) {
      ReplyJSON(res, 400, R"({"error":{"code":"invalid_name","message":"The name must be relative"}})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), "TXT", Str(b, "value"),
                                   Int(b, "ttl", 60), ""});
    ReplyJSON(res, 200, json({{"uid", id}, {"updated", 1}}).dump());
  });
  r.Handle("DELETE /v2/domains/{domain}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      ReplyJSON(res, 404, R"({"error":{"code":"not_found","message":"DNS record not found"}})");
      return;
    }
    ReplyJSON(res, 200, "{}");
  });
}

// Timeweb Cloud v1: domains by name, DNS records by limit and offset with
// the name and value in "data"; bearer token.
void SetUpTimewebCloud(Server& s) {
  ServePlain(s, {
      .Auth = "Bearer good-timewebcloud",
      .Refusal = R"({"status_code":401,"error_code":"unauthorized","message":"Unauthorized","response_id":"r-1"})",
      .NotFound = R"({"status_code":404,"error_code":"not_found","message":"Domain not found","response_id":"r-2"})",
      .ZonePath = "/api/v1/domains/{zone}",
      .ZoneJSON = [](const Zone& z) { return json({{"domain", {{"id", std::stoll(z.ID)}, {"fqdn", z.Name}}}}); },
      .RecordsPath = "/api/v1/domains/{zone}/dns-records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        return json({{"id", NumberID(rec.ID)}, {"type", rec.Type},
                     {"data", {{"subdomain", RelOf(rec.Name, z.Name)}, {"value", rec.Value}}}});
      },
      .ListJSON = [](httpd::Request&, const json& items, const PageCut&, std::size_t total) {
        return json({{"dns_records", items}, {"meta", {{"total", total}}}});
      },
      .ListPaging = Paging::OffsetLimit,
      .Parse = [](const json& b, const Zone& z) { return RelativeTXT(b, z, "type", "subdomain", "value"); },
      .Invalid = R"({"status_code":400,"error_code":"bad_request","message":"invalid subdomain"})",
      .Created = [](const std::string& id, const json& b) {
        return json({{"dns_record", {{"id", NumberID(id)}, {"type", "TXT"}, {"data", {{"value", Str(b, "value")}}}}}});
      },
      .DeletePath = "/api/v1/domains/{zone}/dns-records/{id}",
  });
}

// Hosttech REST v1: zones searched by name, records by id; bearer token.
void SetUpHosttech(Server& s) {
  ServePlain(s, {
      .Auth = "Bearer good-hosttech",
      .Refusal = R"({"message":"Unauthenticated."})",
      .NotFound = R"({"message":"No query results for model [Zone]."})",
      .ByID = true,
      .ZonesPath = "/api/user/v1/zones",
      .ZonesJSON = [](httpd::Request&, const json& items, const PageCut&, std::size_t) { return json({{"data", items}}); },
      .ZoneQuery = "query",
      .ZoneItem = [](const Zone& z) { return json({{"id", std::stoll(z.ID)}, {"name", z.Name}, {"ttl", 3600}}); },
      .RecordsPath = "/api/user/v1/zones/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        return json({{"id", NumberID(rec.ID)}, {"type", rec.Type}, {"name", RelOf(rec.Name, z.Name)},
                     {"text", rec.Value}, {"ttl", rec.TTL}, {"comment", ""}});
      },
      .ListJSON = [](httpd::Request&, const json& items, const PageCut&, std::size_t) { return json({{"data", items}}); },
      .RecordsPage = 0,
      .ZonesPage = 0,
      .Parse = [](const json& b, const Zone& z) { return RelativeTXT(b, z, "type", "name", "text"); },
      .Invalid = R"({"message":"The given data was invalid.","errors":{"name":["invalid"]}})",
      .Created = [](const std::string& id, const json& b) {
        return json({{"data", {{"id", NumberID(id)}, {"type", "TXT"}, {"name", Str(b, "name")}, {"text", Str(b, "text")}}}});
      },
      .DeletePath = "/api/user/v1/zones/{zone}/records/{id}",
  });
}

// Nodion v1: zones searched by name, records filtered by type and name;
// bearer token.
void SetUpNodion(Server& s) {
  ServePlain(s, {
      .Auth = "Bearer good-nodion",
      .Refusal = R"({"message":"Invalid API token","code":"unauthorized"})",
      .NotFound = R"({"message":"Not found","code":"not_found"})",
      .ByID = true,
      .ZoneIDPrefix = "nz-",
      .ZonesPath = "/v1/dns_zones",
      .ZonesJSON = [](httpd::Request&, const json& items, const PageCut&, std::size_t) { return json({{"dns_zones", items}}); },
      .ZoneQuery = "name",
      .ZoneItem = [](const Zone& z) { return json({{"id", "nz-" + z.ID}, {"name", z.Name}}); },
      .RecordsPath = "/v1/dns_zones/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", rec.ID}, {"record_type", rec.Type}, {"name", rel.empty() ? "@" : rel},
                     {"content", rec.Value}, {"ttl", rec.TTL}});
      },
      .ListJSON = [](httpd::Request& req, const json& items, const PageCut&, std::size_t) {
        json out = json::array();
        for (const auto& r : items) {
          if (req.Query().Has("name") && Str(r, "name") != req.Query().Get("name")) continue;
          if (req.Query().Has("record_type") && Str(r, "record_type") != req.Query().Get("record_type")) continue;
          out.push_back(r);
        }
        return json({{"records", out}});
      },
      .RecordsPage = 0,
      .ZonesPage = 0,
      .Parse = [](const json& b, const Zone& z) { return RelativeTXT(b, z, "record_type", "name", "content"); },
      .Invalid = R"({"message":"Validation failed","code":"invalid"})",
      .Created = [](const std::string& id, const json& b) {
        return json({{"record", {{"id", id}, {"record_type", "TXT"}, {"name", Str(b, "name")}, {"content", Str(b, "content")}}}});
      },
      .DeletePath = "/v1/dns_zones/{zone}/records/{id}",
  });
}

// Anexia CloudDNS v1: a zone by name, records with "rdata" and an
// "identifier"; bearer token.
void SetUpAnexia(Server& s) {
  ServePlain(s, {
      .Auth = "Bearer good-anexia",
      .Refusal = R"({"code":401,"message":"Invalid token"})",
      .NotFound = R"({"code":404,"message":"Zone not found"})",
      .ZonePath = "/api/clouddns/v1/zone.json/{zone}",
      .ZoneJSON = [](const Zone& z) { return json({{"name", z.Name}, {"is_master", true}, {"default_ttl", 3600}}); },
      .RecordsPath = "/api/clouddns/v1/zone.json/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"identifier", rec.ID}, {"name", rel.empty() ? "@" : rel}, {"type", rec.Type},
                     {"rdata", rec.Value}, {"ttl", rec.TTL}, {"region", "default"}});
      },
      .ListJSON = [](httpd::Request&, const json& items, const PageCut&, std::size_t) { return items; },
      .RecordsPage = 0,
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        json flat = b;
        if (Str(b, "name") == "@") flat["name"] = "";
        return RelativeTXT(flat, z, "type", "name", "rdata");
      },
      .Invalid = R"({"code":422,"message":"invalid record"})",
      .Created = [](const std::string& id, const json& b) { return json({{"identifier", id}, {"name", Str(b, "name")}}); },
      .DeletePath = "/api/clouddns/v1/zone.json/{zone}/records/{id}",
  });
}

// Checkdomain v1: the domain by a name query, its nameserver records paged
// by number, each named by its "_links" "self"; bearer token.
void SetUpCheckDomain(Server& s) {
  auto paged = [](const PageCut& cut, std::size_t total, const std::string& key, const json& items) {
    return json({{"page", cut.Page}, {"limit", cut.Size}, {"pages", cut.Pages}, {"total", total},
                 {"_embedded", {{key, items}}}});
  };
  ServePlain(s, {
      .Auth = "Bearer good-checkdomain",
      .Refusal = R"({"code":401,"message":"Invalid access token"})",
      .NotFound = R"({"code":404,"message":"Domain not found"})",
      .ByID = true,
      .ZonesPath = "/v1/domains",
      .ZonesJSON = [paged](httpd::Request&, const json& items, const PageCut& cut, std::size_t total) {
        return paged(cut, total, "domains", items);
      },
      .ZoneQuery = "query",
      .ZoneItem = [](const Zone& z) { return json({{"id", z.ID}, {"name", z.Name}, {"usage", "standby"}, {"active", true}}); },
      .RecordsPath = "/v1/domains/{zone}/nameservers/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"name", rel.empty() ? "@" : rel}, {"value", rec.Value}, {"ttl", rec.TTL}, {"priority", 0},
                     {"type", rec.Type},
                     {"_links", {{"self", {{"href", "/v1/domains/" + z.ID + "/nameservers/records/" +
                                                        httpd::PathEscape(rec.ID)}}}}}});
      },
      .ListJSON = [paged](httpd::Request& req, const json& items, const PageCut& cut, std::size_t total) {
        json out = json::array();
        for (const auto& r : items) {
          if (req.Query().Has("type") && Str(r, "type") != req.Query().Get("type")) continue;
          out.push_back(r);
        }
        return paged(cut, total, "records", out);
      },
      .ListParams = {.Size = "limit"},
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        json flat = b;
        if (Str(b, "name") == "@") flat["name"] = "";
        return RelativeTXT(flat, z, "type", "name", "value");
      },
      .Invalid = R"({"code":400,"message":"Validation failed"})",
      .Created = [](const std::string&, const json& b) { return json({{"name", Str(b, "name")}, {"type", "TXT"}}); },
      .DeletePath = "/v1/domains/{zone}/nameservers/records/{id}",
  });
}

// Czechia: a domain by name; TXT records added, and removed by name and
// text, at /api/DNS/{domain}/TXT; the token in "AuthorizationToken".
void SetUpCzechia(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("AuthorizationToken", "good-czechia", 401, R"({"status":401,"message":"Invalid token"})");
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"status":404,"message":"Domain not found"})"); };
  r.Handle("GET /api/DNS/{zone}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"domainName", zone->Name}, {"ttl", 3600}}).dump());
  });
  // The TXT record a body names, or nullopt (answered 400).
  auto parse = [](httpd::Request& req, const Zone& z, bool ttl) -> std::optional<Record> {
    json b = BodyJSON(req);
    if (!b.is_object() || !b.contains("hostName") || !b["hostName"].is_string() || !b.contains("text") ||
        !b["text"].is_string() || Int(b, "publishZone", 0) != 1 || (ttl && Int(b, "ttl", 0) <= 0)) {
      return std::nullopt;
    }
    return Record{"", z.Name, FullName(Str(b, "hostName"), z.Name), "TXT", Str(b, "text"), static_cast<int>(Int(b, "ttl", 0)), ""};
  };
  auto invalid = [](httpd::Response& res) { ReplyJSON(res, 400, R"({"status":400,"message":"Invalid record"})"); };
  r.Handle("POST /api/DNS/{zone}/TXT", [&s, authed, not_found, parse, invalid](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    auto rec = parse(req, *zone, true);
    if (!rec) return invalid(res);
    s.Data().Add(*rec);
    ReplyJSON(res, 200, json({{"hostName", RelOf(rec->Name, zone->Name)}, {"text", rec->Value}}).dump());
  });
  r.Handle("DELETE /api/DNS/{zone}/TXT", [&s, authed, not_found, parse, invalid](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    auto rec = parse(req, *zone, false);
    if (!rec) return invalid(res);
    if (s.Data().Remove(rec->Name, "TXT", rec->Value) == 0) {
      return ReplyJSON(res, 404, R"({"status":404,"message":"Record not found"})");
    }
    res.WriteHeader(204);
  });
}

// 1cloud.ru: domains listed with their records, full host names with a
// dot; TXT records created at /dns/recordtxt; bearer token.
void SetUpOneCloudRu(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-onecloudru", 401, R"({"Message":"Authorization has been denied"})");
  r.Handle("GET /dns", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) {
      json linked = RecordsJSON(s, z.Name, [&](const Record& rec) {
        return json({{"ID", rec.ID}, {"TypeRecord", rec.Type}, {"HostName", rec.Name + "."}, {"Text", rec.Value},
                     {"TTL", rec.TTL}, {"State", "Active"}});
      });
      out.push_back({{"ID", z.ID}, {"Name", z.Name}, {"State", "Active"}, {"LinkedRecords", linked}});
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /dns/recordtxt", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    auto zone = s.Data().ZoneByID(Str(b, "DomainId"));
    if (!zone) return ReplyJSON(res, 404, R"({"Message":"Domain not found"})");
    long ttl = std::strtol(Str(b, "TTL").c_str(), nullptr, 10);
    if (!b.contains("Name") || !b["Name"].is_string() || Str(b, "Text").empty() || ttl <= 0) {
      return ReplyJSON(res, 400, R"({"Message":"The request is invalid"})");
    }
    std::string rel = Str(b, "Name") == "@" ? "" : Str(b, "Name");
    std::string id = s.Data().Add({"", zone->Name, FullName(rel, zone->Name), "TXT", Str(b, "Text"), static_cast<int>(ttl), ""});
    ReplyJSON(res, 200, json({{"ID", id}, {"TypeRecord", "TXT"}, {"State", "New"}}).dump());
  });
  r.Handle("DELETE /dns/{zone}/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("zone"));
    if (!zone) return ReplyJSON(res, 404, R"({"Message":"Domain not found"})");
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (rec.ID == req.PathValue("id")) {
        s.Data().RemoveID(rec.ID);
        return res.WriteHeader(204);
      }
    }
    ReplyJSON(res, 404, R"({"Message":"Record not found"})");
  });
}

// F5 XC: zones of the system namespace, TXT sets in the record-set group
// "acme-group", added to the group (POST) and replaced at their name
// (PUT); "Authorization: APIToken".
void SetUpF5XC(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "APIToken good-f5xc", 401, R"({"code":16,"message":"Unauthenticated"})");
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"code":5,"message":"Object not found"})"); };
  const std::string zones = "/api/config/dns/namespaces/system/dns_zones/{zone}";
  r.Handle("GET " + zones, [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"metadata", {{"name", zone->Name}, {"namespace", "system"}}}, {"spec", json::object()}}).dump());
  });
  // The zone and full name a set's URL names, in the one group there is.
  auto set_of = [&s](httpd::Request& req, std::string_view name) -> std::optional<std::pair<Zone, std::string>> {
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone || req.PathValue("group") != "acme-group") return std::nullopt;
    return std::make_pair(*zone, FullName(name == "@" ? "" : std::string(name), zone->Name));
  };
  // The values and TTL of a write's body, or nullopt (answered 400).
  auto body_of = [](httpd::Request& req, const Zone& z) -> std::optional<std::pair<std::vector<std::string>, json>> {
    json b = BodyJSON(req);
    if (!b.is_object() || Str(b, "dns_zone_name") != z.Name || Str(b, "group_name") != "acme-group" ||
        !b.contains("rrset") || !b["rrset"].is_object()) {
      return std::nullopt;
    }
    const json& rr = b["rrset"];
    if (Int(rr, "ttl", 0) <= 0 || !rr.contains("txt_record") || !rr["txt_record"].is_object() ||
        !rr["txt_record"].contains("values") || !rr["txt_record"]["values"].is_array()) {
      return std::nullopt;
    }
    std::vector<std::string> values;
    for (const auto& v : rr["txt_record"]["values"]) {
      if (!v.is_string()) return std::nullopt;
      values.push_back(v.get<std::string>());
    }
    return std::make_pair(values, rr);
  };
  auto invalid = [](httpd::Response& res) { ReplyJSON(res, 400, R"({"code":3,"message":"Invalid rrset"})"); };
  const std::string one = zones + "/rrsets/{group}/{name}/{type}";
  r.Handle("GET " + one, [&s, authed, not_found, set_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto set = set_of(req, req.PathValue("name"));
    if (!set || req.PathValue("type") != "TXT" || s.Data().At(set->second, "TXT").empty()) return not_found(res);
    json rr = {{"ttl", s.Data().At(set->second, "TXT").front().TTL},
               {"txt_record", {{"name", RelOf(set->second, set->first.Name)}, {"values", s.Data().TXT(set->second)}}}};
    ReplyJSON(res, 200, json({{"dns_zone_name", set->first.Name}, {"group_name", "acme-group"}, {"type", "TXT"}, {"rrset", rr}}).dump());
  });
  r.Handle("PUT " + one, [&s, authed, not_found, set_of, body_of, invalid](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto set = set_of(req, req.PathValue("name"));
    if (!set || req.PathValue("type") != "TXT" || s.Data().At(set->second, "TXT").empty()) return not_found(res);
    auto body = body_of(req, set->first);
    if (!body) return invalid(res);
    ReplaceTXTSet(s.Data(), set->first.Name, set->second, body->first, static_cast<int>(Int(body->second, "ttl", 0)));
    ReplyJSON(res, 200, json({{"rrset", body->second}}).dump());
  });
  r.Handle("DELETE " + one, [&s, authed, not_found, set_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto set = set_of(req, req.PathValue("name"));
    if (!set || req.PathValue("type") != "TXT" || s.Data().Remove(set->second, "TXT") == 0) return not_found(res);
    ReplyJSON(res, 200, "{}");
  });
  r.Handle("POST " + zones + "/rrsets/{group}", [&s, authed, not_found, set_of, body_of, invalid](httpd::Request& req,
                                                                                              httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    std::string name = b.is_object() && b.contains("rrset") && b["rrset"].is_object() && b["rrset"].contains("txt_record")
                           ? Str(b["rrset"]["txt_record"], "name")
                           : "";
    auto set = set_of(req, name);
    if (!set) return not_found(res);
    auto body = body_of(req, set->first);
    if (!body) return invalid(res);
    if (!s.Data().At(set->second, "TXT").empty()) {
      return ReplyJSON(res, 409, R"({"code":6,"message":"rrset already exists"})");
    }
    ReplaceTXTSet(s.Data(), set->first.Name, set->second, body->first, static_cast<int>(Int(body->second, "ttl", 0)));
    ReplyJSON(res, 200, json({{"rrset", body->second}}).dump());
  });
}

// Liara v1: a zone by name, records with "contents", teamID for teams;
// bearer token.
void SetUpLiara(Server& s) {
  ServePlain(s, {
      .Auth = "Bearer good-liara",
      .Refusal = R"({"statusCode":401,"error":"Unauthorized","message":"Invalid token"})",
      .NotFound = R"({"statusCode":404,"error":"Not Found","message":"Zone not found"})",
      .ZonePath = "/api/v1/zones/{zone}",
      .ZoneJSON = [](const Zone& z) { return json({{"status", "success"}, {"data", {{"id", z.ID}, {"name", z.Name}}}}); },
      .RecordsPath = "/api/v1/zones/{zone}/dns-records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", rec.ID}, {"name", rel.empty() ? "@" : rel}, {"type", rec.Type}, {"ttl", rec.TTL},
                     {"contents", {{{"text", rec.Value}}}}});
      },
      .ListJSON = [](httpd::Request& req, const json& items, const PageCut&, std::size_t) {
        // Team zones answer only with their team.
        if (req.Query().Get("teamID") != "team-7") return json({{"status", "success"}, {"data", json::array()}});
        return json({{"status", "success"}, {"data", items}});
      },
      .RecordsPage = 0,
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        json flat = b;
        if (b.contains("contents") && b["contents"].is_array() && b["contents"].size() == 1) {
          flat["text"] = Str(b["contents"][0], "text");
        }
        if (Str(b, "name") == "@") flat["name"] = "";
        return RelativeTXT(flat, z, "type", "name", "text");
      },
      .Invalid = R"({"statusCode":400,"error":"Bad Request","message":"invalid record"})",
      .Created = [](const std::string& id, const json& b) { return json({{"status", "success"}, {"data", {{"id", id}, {"name", Str(b, "name")}}}}); },
      .DeletePath = "/api/v1/zones/{zone}/dns-records/{id}",
  });
}

// Infomaniak: the domain product by name, then its DNS records; bearer
// token; every answer says "result".
void SetUpInfomaniak(Server& s) {
  ServePlain(s, {
      .Auth = "Bearer good-infomaniak",
      .Refusal = R"({"result":"error","error":{"code":"not_authorized","description":"Authorization required"}})",
      .NotFound = R"({"result":"error","error":{"code":"not_found","description":"Object not found"}})",
      .ByID = true,
      .ZonesPath = "/1/product",
      .ZonesJSON = [](httpd::Request& req, const json& items, const PageCut&, std::size_t) {
        if (req.Query().Get("service_name") != "domain") return json({{"result", "success"}, {"data", json::array()}});
        return json({{"result", "success"}, {"data", items}});
      },
      .ZoneQuery = "customer_name",
      .ZoneItem = [](const Zone& z) {
        return json({{"id", std::stoll(z.ID)}, {"service_name", "domain"}, {"customer_name", z.Name}});
      },
      .RecordsPath = "/1/domain/{zone}/dns/record",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", NumberID(rec.ID)}, {"source", rel.empty() ? "." : rel}, {"type", rec.Type},
                     {"ttl", rec.TTL}, {"target", rec.Value}});
      },
      .ListJSON = [](httpd::Request&, const json& items, const PageCut&, std::size_t) {
        return json({{"result", "success"}, {"data", items}});
      },
      .RecordsPage = 0,
      .ZonesPage = 0,
      .Parse = [](const json& b, const Zone& z) { return RelativeTXT(b, z, "type", "source", "target"); },
      .Invalid = R"({"result":"error","error":{"code":"validation_failed","description":"Validation failed"}})",
      .CreateStatus = 200,
      .Created = [](const std::string& id, const json&) { return json({{"result", "success"}, {"data", NumberID(id)}}); },
      .DeletePath = "/1/domain/{zone}/dns/record/{id}",
      .DeleteStatus = 200,
      .Deleted = R"({"result":"success","data":true})",
  });
}

// IONOS Cloud DNS: zones filtered by name, records by name and type,
// offset and limit with "_links.next"; bearer token.
void SetUpIonosCloud(Server& s) {
  auto links = [](httpd::Request& req, const PageCut& cut) {
    json l = {{"self", std::string(req.RawPath())}};
    if (!cut.Next.empty()) l["next"] = std::string(req.RawPath()) + "?offset=" + cut.Next;
    return l;
  };
  ServePlain(s, {
      .Auth = "Bearer good-ionoscloud",
      .Refusal = R"({"httpStatus":401,"messages":[{"errorCode":"paas-auth-1","message":"Unauthorized, wrong or no api key provided"}]})",
      .NotFound = R"({"httpStatus":404,"messages":[{"errorCode":"paas-zone-1","message":"zone not found"}]})",
      .ByID = true,
      .ZoneIDPrefix = "z-",
      .ZonesPath = "/zones",
      .ZonesJSON = [links](httpd::Request& req, const json& items, const PageCut& cut, std::size_t) {
        return json({{"items", items}, {"offset", cut.Begin}, {"limit", cut.Size}, {"_links", links(req, cut)}});
      },
      .ZoneQuery = "filter.zoneName",
      .ZoneItem = [](const Zone& z) {
        return json({{"id", "z-" + z.ID}, {"type", "zone"}, {"properties", {{"zoneName", z.Name}, {"enabled", true}}}});
      },
      .RecordsPath = "/zones/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", rec.ID}, {"type", "record"},
                     {"properties", {{"name", rel.empty() ? "@" : rel}, {"type", rec.Type}, {"content", rec.Value},
                                     {"ttl", rec.TTL}, {"enabled", true}}}});
      },
      .ListJSON = [links](httpd::Request& req, const json& items, const PageCut& cut, std::size_t) {
        return json({{"items", items}, {"offset", cut.Begin}, {"limit", cut.Size}, {"_links", links(req, cut)}});
      },
      .ListPaging = Paging::OffsetLimit,
      .ZonesPage = 1,
      .Parse = [](const json& b, const Zone& z) {
        return RelativeTXT(b.is_object() ? b.value("properties", json()) : json(), z, "type", "name", "content");
      },
      .Invalid = R"({"httpStatus":422,"messages":[{"errorCode":"paas-validation-1","message":"invalid record"}]})",
      .CreateStatus = 202,
      .Created = [](const std::string& id, const json& b) { return json({{"id", id}, {"type", "record"}, {"properties", b.value("properties", json())}}); },
      .DeletePath = "/zones/{zone}/records/{id}",
      .DeleteStatus = 202,
  });
}

// Yandex 360: the organisation's domains and their DNS records, page and
// perPage; OAuth token.
void SetUpYandex360(Server& s) {
  ServePlain(s, {
      .Auth = "OAuth good-yandex360",
      .RefusalStatus = 403,
      .Refusal = R"({"code":7,"message":"Not enough rights","details":[]})",
      .NotFound = R"({"code":5,"message":"Domain not found","details":[]})",
      .ZonePath = "/directory/v1/org/4242/domains/{zone}",
      .ZoneJSON = [](const Zone& z) { return json({{"name", z.Name}, {"delegated", true}, {"verified", true}}); },
      .RecordsPath = "/directory/v1/org/4242/domains/{zone}/dns",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"recordId", NumberID(rec.ID)}, {"type", rec.Type}, {"name", rel.empty() ? "@" : rel},
                     {"text", rec.Value}, {"ttl", rec.TTL}});
      },
      .ListJSON = [](httpd::Request&, const json& items, const PageCut& cut, std::size_t total) {
        return json({{"records", items}, {"page", cut.Page}, {"pages", cut.Pages}, {"perPage", cut.Size}, {"total", total}});
      },
      .ListParams = {.Size = "perPage"},
      .Parse = [](const json& b, const Zone& z) { return RelativeTXT(b, z, "type", "name", "text"); },
      .Invalid = R"({"code":3,"message":"invalid record","details":[]})",
      .CreateStatus = 200,
      .Created = [](const std::string& id, const json& b) {
        return json({{"recordId", NumberID(id)}, {"type", "TXT"}, {"name", Str(b, "name")}, {"text", Str(b, "text")}});
      },
      .DeletePath = "/directory/v1/org/4242/domains/{zone}/dns/{id}",
      .DeleteStatus = 200,
      .Deleted = "{}",
  });
}

// Azion v4: zones and records paged with page and page_size against a
// count, values in "rdata"; "Authorization: Token".
void SetUpAzion(Server& s) {
  auto paged = [](httpd::Request&, const json& items, const PageCut&, std::size_t total) {
    return json({{"count", total}, {"results", items}});
  };
  ServePlain(s, {
      .Auth = "Token good-azion",
      .RefusalStatus = 403,
      .Refusal = R"({"errors":[{"status":"403","title":"Forbidden","detail":"Invalid token."}]})",
      .NotFound = R"({"errors":[{"status":"404","title":"Not Found","detail":"Zone not found."}]})",
      .ByID = true,
      .ZonesPath = "/v4/workspace/dns/zones",
      .ZonesJSON = paged,
      .ZoneItem = [](const Zone& z) { return json({{"id", std::stoll(z.ID)}, {"name", "zone " + z.Name}, {"domain", z.Name}, {"active", true}}); },
      .RecordsPath = "/v4/workspace/dns/zones/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", NumberID(rec.ID)}, {"name", rel.empty() ? "@" : rel}, {"type", rec.Type},
                     {"rdata", {rec.Value}}, {"ttl", rec.TTL}});
      },
      .ListJSON = paged,
      .ListParams = {.Size = "page_size"},
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (!b.is_object() || !b.contains("rdata") || !b["rdata"].is_array() || b["rdata"].size() != 1) return std::nullopt;
        json flat = b;
        flat["value"] = b["rdata"][0];
        return RelativeTXT(flat, z, "type", "name", "value");
      },
      .Invalid = R"({"errors":[{"status":"400","title":"Bad Request","detail":"invalid rdata"}]})",
      .CreateStatus = 202,
      .Created = [](const std::string& id, const json& b) { return json({{"data", {{"id", NumberID(id)}, {"name", Str(b, "name")}}}}); },
      .DeletePath = "/v4/workspace/dns/zones/{zone}/records/{id}",
      .DeleteStatus = 202,
  });
}

// Netnod Primary DNS: zones (named with their dot) hold their RRsets and
// are patched per set with REPLACE or DELETE; bearer token.
void SetUpNetnod(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-netnod", 401, R"({"error":"Invalid token"})");
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    if (!id.ends_with(".")) return std::nullopt;
    id.pop_back();
    return s.Data().ZoneByName(id);
  };
  r.Handle("GET /api/v1/zones/{zone}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, R"({"error":"Not found"})");
    ReplyJSON(res, 200, json({{"id", zone->Name + "."}, {"name", zone->Name + "."}, {"kind", "Native"},
                              {"rrsets", RRSetsOf(s.Data(), zone->Name)}}).dump());
  });
  r.Handle("PATCH /api/v1/zones/{zone}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, R"({"error":"Not found"})");
    json b = BodyJSON(req);
    if (!b.is_object() || !ApplyRRSets(s.Data(), zone->Name, b.value("rrsets", json()), "REPLACE", "DELETE")) {
      return ReplyJSON(res, 422, R"({"error":"RRset invalid"})");
    }
    res.WriteHeader(204);
  });
}

// Online.net v1: the active zone version of a domain, its records, and
// patches per name and type (ADD, REPLACE, DELETE); bearer token.
void SetUpOnlineNet(Server& s) {
  auto& r = s.Routes();
  Check authed = TokenCheck("Authorization", "Bearer good-onlinenet", 401,
                            R"({"error":"invalid_token","error_description":"The access token provided is invalid."})");
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByName(req.PathValue("domain")); };
  const std::string missing = R"({"error":"not_found","error_description":"Domain not found"})";
  r.Handle("GET /api/v1/domain/{domain}/version/active", [authed, zone_of, missing](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, missing);
    ReplyJSON(res, 200, json({{"uuid_ref", "v-" + zone->ID}, {"name", "active"}, {"active", true}}).dump());
  });
  r.Handle("GET /api/v1/domain/{domain}/version/active/zone", [&s, authed, zone_of, missing](httpd::Request& req,
                                                                                             httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, missing);
    json out = RecordsJSON(s, zone->Name, [&](const Record& rec) {
      std::string rel = RelOf(rec.Name, zone->Name);
      return json({{"id", NumberID(rec.ID)}, {"name", rel.empty() ? "@" : rel}, {"type", rec.Type},
                   {"data", rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value}, {"ttl", rec.TTL}, {"aux", 0}});
    });
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("PATCH /api/v1/domain/{domain}/version/active", [&s, authed, zone_of, missing](httpd::Request& req,
                                                                                          httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, missing);
    json b = BodyJSON(req);
    const std::string invalid = R"({"error":"invalid_request","error_description":"Invalid change"})";
    if (!b.is_array()) return ReplyJSON(res, 400, invalid);
    for (const auto& change : b) {
      std::string kind = Str(change, "changeType");
      std::string name = FullName(Str(change, "name") == "@" ? "" : Str(change, "name"), zone->Name);
      if (Str(change, "type") != "TXT" || (kind != "ADD" && kind != "REPLACE" && kind != "DELETE")) {
        return ReplyJSON(res, 400, invalid);
      }
      std::vector<std::string> values = kind == "ADD" ? s.Data().TXT(name) : std::vector<std::string>{};
      if (kind != "DELETE") {
        for (const auto& rec : change.value("records", json::array())) {
          if (!IsQuoted(Str(rec, "data"))) return ReplyJSON(res, 400, invalid);
          values.push_back(Unquote(Str(rec, "data")));
        }
      }
      ReplaceTXTSet(s.Data(), zone->Name, name, values, 120);
    }
    res.WriteHeader(204);
  });
}

std::optional<Credential> RESTCredential(std::string_view code, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "azion") return Credential{{{"AZION_PERSONAL_TOKEN", "good-azion"}}, {{"azion", root + "/v4"}}};
  if (code == "anexia") return Credential{{{"ANEXIA_TOKEN", "good-anexia"}}, {{"anexia", root}}};
  if (code == "binarylane") return Credential{{{"BINARYLANE_API_TOKEN", "good-binarylane"}}, {{"binarylane", root + "/v2"}}};
  if (code == "checkdomain") return Credential{{{"CHECKDOMAIN_TOKEN", "good-checkdomain"}}, {{"checkdomain", root}}};
  if (code == "civo") return Credential{{{"CIVO_TOKEN", "good-civo"}}, {{"civo", root + "/v2"}}};
  if (code == "czechia") return Credential{{{"CZECHIA_TOKEN", "good-czechia"}}, {{"czechia", root + "/api"}}};
  if (code == "dnsimple") return Credential{{{"DNSIMPLE_OAUTH_TOKEN", "good-dnsimple"}, {"DNSIMPLE_BASE_URL", root}}, {}};
  if (code == "f5xc") {
    return Credential{{{"F5XC_API_TOKEN", "good-f5xc"}, {"F5XC_TENANT_NAME", "acme"}, {"F5XC_GROUP_NAME", "acme-group"}},
                      {{"f5xc", root}}};
  }
  if (code == "gandiv5") return Credential{{{"GANDIV5_PERSONAL_ACCESS_TOKEN", "good-gandiv5"}}, {{"gandiv5", root}}};
  if (code == "hostinger") return Credential{{{"HOSTINGER_API_TOKEN", "good-hostinger"}}, {{"hostinger", root}}};
  if (code == "hosttech") {
    return Credential{{{"HOSTTECH_API_KEY", "good-hosttech"}, {"HOSTTECH_PASSWORD", "unused-password"}},
                      {{"hosttech", root + "/api/user/v1"}}};
  }
  if (code == "infomaniak") {
    return Credential{{{"INFOMANIAK_ACCESS_TOKEN", "good-infomaniak"}, {"INFOMANIAK_ENDPOINT", root}}, {}};
  }
  if (code == "ionoscloud") return Credential{{{"IONOSCLOUD_API_TOKEN", "good-ionoscloud"}}, {{"ionoscloud", root}}};
  if (code == "liara") {
    return Credential{{{"LIARA_API_KEY", "good-liara"}, {"LIARA_TEAM_ID", "team-7"}}, {{"liara", root}}};
  }
  if (code == "netlify") return Credential{{{"NETLIFY_TOKEN", "good-netlify"}}, {{"netlify", root + "/api/v1"}}};
  if (code == "netnod") return Credential{{{"NETNOD_TOKEN", "good-netnod"}}, {{"netnod", root + "/api/v1"}}};
  if (code == "nodion") return Credential{{{"NODION_API_TOKEN", "good-nodion"}}, {{"nodion", root + "/v1"}}};
  if (code == "onecloudru") return Credential{{{"ONECLOUDRU_TOKEN", "good-onecloudru"}}, {{"onecloudru", root}}};
  if (code == "onlinenet") return Credential{{{"ONLINENET_API_TOKEN", "good-onlinenet"}}, {{"onlinenet", root + "/api/v1"}}};
  if (code == "rcodezero") return Credential{{{"RCODEZERO_API_TOKEN", "good-rcodezero"}}, {{"rcodezero", root + "/api/v1"}}};
  if (code == "safedns") return Credential{{{"SAFEDNS_AUTH_TOKEN", "good-safedns"}}, {{"safedns", root + "/safedns/v1"}}};
  if (code == "timewebcloud") {
    return Credential{{{"TIMEWEBCLOUD_AUTH_TOKEN", "good-timewebcloud"}}, {{"timewebcloud", root + "/api/v1"}}};
  }
  if (code == "yandex360") {
    return Credential{{{"YANDEX360_OAUTH_TOKEN", "good-yandex360"}, {"YANDEX360_ORG_ID", "4242"}}, {{"yandex360", root}}};
  }
  if (code == "vercel") {
    return Credential{{{"VERCEL_API_TOKEN", "good-vercel"}, {"VERCEL_TEAM_ID", "team_1"}}, {{"vercel", root}}};
  }
  if (code == "variomedia") return Credential{{{"VARIOMEDIA_API_TOKEN", "good-variomedia"}}, {{"variomedia", root}}};
  if (code == "mittwald") return Credential{{{"MITTWALD_TOKEN", "good-mittwald"}}, {{"mittwald", root + "/v2"}}};
  return std::nullopt;
}

// mittwald v2: projects, their DNS zones (one per name: the domain's and
// one for each name below it that has records or was made), each zone's
// TXT entries replaced whole.
void SetUpMittwald(Server& s) {
  auto made = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  Check authed = TokenCheck("Authorization", "Bearer good-mittwald", 403,
                            R"({"type":"PermissionDenied","message":"the access token is not valid"})");
  // The domain of a zone id, and the store zone it lies in.
  auto resolve = [&s, made](std::string_view id) -> std::optional<std::pair<std::string, Zone>> {
    if (auto z = s.Data().ZoneByID(id)) return std::make_pair(z->Name, *z);
    if (!id.starts_with("sub-")) return std::nullopt;
    std::string name(id.substr(4));
    auto zone = s.Data().ZoneOf(name);
    if (!zone) return std::nullopt;
    bool has_records = false;
    for (const auto& rec : s.Data().Records()) has_records = has_records || rec.Name == name;
    std::lock_guard lock(made->first);
    if (!has_records && !made->second.contains(name)) return std::nullopt;
    return std::make_pair(name, *zone);
  };
  auto zone_json = [&s](const std::string& id, const std::string& domain) {
    json txt = json::object();
    auto at = s.Data().At(domain, "TXT");
    if (!at.empty()) {
      json entries = json::array();
      for (const auto& r : at) entries.push_back(r.Value);
      txt = {{"entries", entries}, {"settings", {{"ttl", {{"seconds", at.front().TTL}}}}}};
    }
    return json({{"id", id}, {"domain", domain}, {"recordSet", {{"txt", txt}}}});
  };
  auto& r = s.Routes();
  r.Handle("GET /v2/projects", [authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    ReplyJSON(res, 200, R"([{"id":"p-1","description":"shop"},{"id":"p-2","description":"site"}])");
  });
  r.Handle("GET /v2/projects/{projectId}/dns-zones", [&s, authed, made, zone_json](httpd::Request& req,
                                                                                    httpd::Response& res) {
    if (!authed(req, res)) return;
    const std::string project(req.PathValue("projectId"));
    if (project != "p-1" && project != "p-2") {
      return ReplyJSON(res, 404, R"({"type":"NotFound","message":"project not found"})");
    }
    std::set<std::string> names;
    for (const auto& rec : s.Data().Records()) names.insert(rec.Name);
    {
      std::lock_guard lock(made->first);
      names.insert(made->second.begin(), made->second.end());
    }
    json out = json::array();
    for (const auto& z : s.Data().Zones()) {
      // The fillers belong to the first project, the rest to the second.
      if ((z.ID < "20") != (project == "p-1")) continue;
      out.push_back(zone_json(z.ID, z.Name));
      for (const auto& n : names) {
        if (n != z.Name && n.ends_with("." + z.Name)) out.push_back(zone_json("sub-" + n, n));
      }
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("GET /v2/dns-zones/{id}", [authed, resolve, zone_json](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = resolve(req.PathValue("id"));
    if (!z) return ReplyJSON(res, 404, R"({"type":"NotFound","message":"dns zone not found"})");
    ReplyJSON(res, 200, zone_json(std::string(req.PathValue("id")), z->first).dump());
  });
  r.Handle("POST /v2/dns-zones", [authed, resolve, made](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    auto parent = resolve(Str(b, "parentZoneId"));
    if (!parent || Str(b, "name").empty()) {
      return ReplyJSON(res, 400, R"({"type":"ValidationError","message":"name and parentZoneId are required"})");
    }
    const std::string name = Str(b, "name") + "." + parent->first;
    {
      std::lock_guard lock(made->first);
      made->second.insert(name);
    }
    ReplyJSON(res, 201, json({{"id", "sub-" + name}}).dump());
  });
  r.Handle("PUT /v2/dns-zones/{id}/record-sets/{set}", [&s, authed, resolve](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = resolve(req.PathValue("id"));
    if (!z) return ReplyJSON(res, 404, R"({"type":"NotFound","message":"dns zone not found"})");
    json b = BodyJSON(req);
    const json* ttl = b.is_object() && b.contains("settings") && b["settings"].is_object() && b["settings"].contains("ttl")
                          ? &b["settings"]["ttl"]
                          : nullptr;
    if (req.PathValue("set") != "txt" || !b.contains("entries") || !b["entries"].is_array() || !ttl ||
        Int(*ttl, "seconds", 0) < 300) {
      return ReplyJSON(res, 400, R"({"type":"ValidationError","message":"invalid record set"})");
    }
    std::vector<std::string> values;
    for (const auto& e : b["entries"]) {
      if (!e.is_string()) return ReplyJSON(res, 400, R"({"type":"ValidationError","message":"entries must be strings"})");
      values.push_back(e.get<std::string>());
    }
    ReplaceTXTSet(s.Data(), z->second.Name, z->first, values, Int(*ttl, "seconds"));
    res.WriteHeader(204);
  });
}

}  // namespace quorvane::acme::providers::fake
