// Fakes of the REST APIs that take keys in named headers, basic auth or
// keys in the body, each from the provider's own API reference: paths,
// methods, credentials, pagination and the documented error bodies.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "base/base64.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/values.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;
using Check = std::function<bool(httpd::Request&, httpd::Response&)>;

// Accepts requests whose headers all carry the values want names;
// refuses the others with status and body.
Check HeadersCheck(std::vector<std::pair<std::string, std::string>> want, int status, std::string body) {
  return [want = std::move(want), status, body = std::move(body)](httpd::Request& req, httpd::Response& res) {
    for (const auto& [name, value] : want) {
      if (req.Header().Get(name) != value) {
        ReplyJSON(res, status, body);
        return false;
      }
    }
    return true;
  };
}

std::string Basic(std::string_view user, std::string_view password) {
  return "Basic " + base::EncodeBase64(std::string(user) + ":" + std::string(password));
}

// An id as a number where it is one, else the text (the tests' hostile ids).
json NumberOrText(const std::string& id) {
  auto n = base::ParseInt(id);
  return n ? json(*n) : json(id);
}

// Makes the zone's records those of want (records compared without their
// ids): the ones that stay keep their ids, the others go, the new ones
// come. With drop set, one other record is lost as well, as a faulty
// service would.
void ReplaceZone(Store& store, const std::string& zone, std::vector<Record> want, bool drop) {
  auto same = [](const Record& a, const Record& b) {
    return a.Name == b.Name && a.Type == b.Type && a.Value == b.Value && a.TTL == b.TTL && a.Extra == b.Extra;
  };
  bool dropped = !drop;
  for (const auto& had : store.Records(zone)) {
    auto it = std::find_if(want.begin(), want.end(), [&](const Record& w) { return same(w, had); });
    if (it != want.end()) {
      want.erase(it);
      if (dropped || had.Type == "TXT") continue;
      dropped = true;  // lost: neither kept nor written anew
    }
    store.RemoveID(had.ID);
  }
  for (auto& w : want) store.Add(std::move(w));
}

// Makes the TXT records at name those of want. With the material "drop"
// set, the first of several (a value that was there before) is lost, as a
// faulty service would lose it.
void ReplaceAt(Server& s, const std::string& zone, const std::string& name, std::vector<Record> want) {
  if (s.Material("drop") == "yes" && want.size() > 1) want.erase(want.begin());
  std::vector<Record> all;
  for (const auto& r : s.Data().Records(zone)) {
    if (!(base::EqualFoldASCII(r.Name, name) && r.Type == "TXT")) all.push_back(r);
  }
  for (auto& w : want) all.push_back(std::move(w));
  ReplaceZone(s.Data(), zone, std::move(all), false);
}

int BunnyType(const std::string& type) {
  static const std::map<std::string, int> kTypes = {{"A", 0},   {"AAAA", 1}, {"CNAME", 2}, {"TXT", 3},  {"MX", 4},
                                                    {"SRV", 8}, {"CAA", 9},  {"PTR", 10},  {"NS", 12}};
  auto it = kTypes.find(type);
  return it == kTypes.end() ? 13 : it->second;
}

// An API with one record per value: zones by name or id (looked up one at
// a time or listed two a page), records listed, created and deleted by
// id. Routes are "METHOD /path" with {zone} (a name, or ZoneIDPrefix and
// the id when ByID) and {id}.
struct RecordsFake {
  Check Authed;
  std::string NotFound;
  bool ByID = false;
  std::string ZoneIDPrefix;
  // GET ZonePath answers ZoneJSON, or NotFound with 404.
  std::string ZonePath;
  std::function<json(const Zone&)> ZoneJSON;
  // GET ZonesPath lists the zones (those named by ZoneQuery when the
  // request has it), ZonesPage a page.
  std::string ZonesPath, ZoneQuery;
  std::function<json(const Zone&)> ZoneItem;
  std::function<json(const json& items, const PageCut&, std::size_t total)> ZonesJSON;
  std::size_t ZonesPage = 2;
  Paging ZonePaging = Paging::PageNumber;
  PageParams ZoneParams;
  // RecordsRoute lists the zone's records that Keep accepts, RecordsPage
  // a page (zero: all at once).
  std::string RecordsRoute;
  std::function<json(const Record&, const Zone&)> RecordJSON;
  std::function<bool(httpd::Request&, const Record&, const Zone&)> Keep;
  std::function<json(const json& items, const PageCut&, std::size_t total)> ListJSON;
  std::size_t RecordsPage = 0;
  Paging ListPaging = Paging::PageNumber;
  PageParams ListParams;
  // CreateRoute adds the record Parse reads from the body, or answers
  // Invalid with 400.
  std::string CreateRoute;
  // The zone of a create body, for a CreateRoute without {zone}.
  std::function<std::optional<Zone>(const Store&, const json& body)> CreateZoneOf;
  std::function<std::optional<Record>(const json& body, const Zone&)> Parse;
  std::string Invalid;
  int CreateStatus = 201;
  std::function<json(const std::string& id, const json& body)> Created;
  // DeleteRoute removes the record {id} (IDSuffix after it, as in
  // "12.json"); Deleted is the answer's body.
  std::string DeleteRoute, IDSuffix;
  int DeleteStatus = 204;
  std::string Deleted;
};

void ServeRecords(Server& s, const RecordsFake& api) {
  auto& r = s.Routes();
  auto zone_of = [&s, api](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    std::string key(req.PathValue("zone"));
    std::optional<Zone> zone;
    if (!api.ByID) {
      zone = s.Data().ZoneByName(key);
    } else if (key.starts_with(api.ZoneIDPrefix)) {
      zone = s.Data().ZoneByID(key.substr(api.ZoneIDPrefix.size()));
    }
    if (!zone) ReplyJSON(res, 404, api.NotFound);
    return zone;
  };
  if (!api.ZonePath.empty()) {
    r.Handle("GET " + api.ZonePath, [api, zone_of](httpd::Request& req, httpd::Response& res) {
      if (!api.Authed(req, res)) return;
      if (auto zone = zone_of(req, res)) ReplyJSON(res, 200, api.ZoneJSON(*zone).dump());
    });
  }
  if (!api.ZonesPath.empty()) {
    r.Handle("GET " + api.ZonesPath, [&s, api](httpd::Request& req, httpd::Response& res) {
      if (!api.Authed(req, res)) return;
      std::vector<json> all;
      for (const auto& z : s.Data().Zones()) {
        if (!api.ZoneQuery.empty() && req.Query().Has(api.ZoneQuery) && req.Query().Get(api.ZoneQuery) != z.Name) continue;
        all.push_back(api.ZoneItem(z));
      }
      auto cut = Paginate(req, all.size(), api.ZonePaging, api.ZonesPage ? api.ZonesPage : all.size() + 1, api.ZoneParams);
      ReplyJSON(res, 200, api.ZonesJSON(json(Slice(all, cut)), cut, all.size()).dump());
    });
  }
  r.Handle(api.RecordsRoute, [&s, api, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!api.Authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (!api.Keep || api.Keep(req, rec, *zone)) all.push_back(api.RecordJSON(rec, *zone));
    }
    auto cut = Paginate(req, all.size(), api.ListPaging, api.RecordsPage ? api.RecordsPage : all.size() + 1,
                        api.ListParams);
    ReplyJSON(res, 200, api.ListJSON(json(Slice(all, cut)), cut, all.size()).dump());
  });
  r.Handle(api.CreateRoute, [&s, api, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!api.Authed(req, res)) return;
    json b = BodyJSON(req);
    auto zone = api.CreateZoneOf ? api.CreateZoneOf(s.Data(), b) : zone_of(req, res);
    if (!zone && api.CreateZoneOf) ReplyJSON(res, 404, api.NotFound);
    if (!zone) return;
    auto rec = api.Parse(b, *zone);
    if (!rec) return ReplyJSON(res, 400, api.Invalid);
    std::string id = s.Data().Add(*rec);
    ReplyJSON(res, api.CreateStatus, api.Created(id, b).dump());
  });
  r.Handle(api.DeleteRoute, [&s, api, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!api.Authed(req, res)) return;
    std::optional<Zone> zone;
    if (!req.PathValue("zone").empty() && !(zone = zone_of(req, res))) return;
    auto recs = s.Data().Records(zone ? zone->Name : "");
    std::string id(req.PathValue("id"));
    if (!id.ends_with(api.IDSuffix)) return ReplyJSON(res, 404, api.NotFound);
    id.resize(id.size() - api.IDSuffix.size());
    if (std::none_of(recs.begin(), recs.end(), [&](const Record& rec) { return rec.ID == id; })) {
      return ReplyJSON(res, 404, api.NotFound);
    }
    s.Data().RemoveID(id);
    if (api.Deleted.empty()) return res.WriteHeader(api.DeleteStatus);
    ReplyJSON(res, api.DeleteStatus, api.Deleted);
  });
}

// A TXT record of zone from a create body: its name relative (rel_key;
// "" or "@" the apex) or full (with or without a dot), its value and TTL;
// nullopt unless the type is TXT.
std::optional<Record> TXTOf(const json& b, const Zone& zone, const char* type_key, const char* name_key,
                            const char* value_key, bool full_names, int ttl = 3600) {
  std::string name = Str(b, name_key);
  if (base::ToLowerASCII(Str(b, type_key)) != "txt" || Str(b, value_key).empty()) return std::nullopt;
  if (full_names) {
    if (name.ends_with(".")) name.pop_back();
    if (name != zone.Name && !name.ends_with("." + zone.Name)) return std::nullopt;
  } else {
    if (name.ends_with(zone.Name)) return std::nullopt;
    name = FullName(name, zone.Name);
  }
  return Record{"", zone.Name, name, "TXT", Str(b, value_key), Int(b, "ttl", ttl), ""};
}

// items inside the members key names ("data/Records"), or items
// themselves for an empty key.
json Wrapped(const std::string& key, json items) {
  if (key.empty()) return items;
  auto cut = key.rfind('/');
  json inner = {{key.substr(cut == std::string::npos ? 0 : cut + 1), std::move(items)}};
  return cut == std::string::npos ? inner : Wrapped(key.substr(0, cut), std::move(inner));
}

// The plainest REST shape: zones listed at Zones (inside ZonesKey), a
// zone's records at Zones/{id}Records (inside RecordsKey), created by POST
// there and deleted by id below.
struct ShapeFake {
  Check Authed;
  std::string NotFound, Invalid;
  std::string Zones, ZonesKey, NameKey;
  std::string Records, RecordsKey;
  std::string IDKey = "id", RecName = "name", RecType = "type", RecValue = "content";
  bool FullNames = false;
};

void ServeShape(Server& s, const ShapeFake& f) {
  const std::string records = f.Zones + "/{zone}" + f.Records;
  ServeRecords(s, {
      .Authed = f.Authed,
      .NotFound = f.NotFound,
      .ByID = true,
      .ZonesPath = f.Zones,
      .ZoneItem = [f](const Zone& z) { return json({{"id", std::stoll(z.ID)}, {f.NameKey, z.Name}}); },
      .ZonesJSON = [f](const json& items, const PageCut&, std::size_t) { return Wrapped(f.ZonesKey, items); },
      .ZonesPage = 0,
      .RecordsRoute = "GET " + records,
      .RecordJSON = [f](const Record& rec, const Zone& z) {
        return json({{f.IDKey, NumberOrText(rec.ID)}, {f.RecName, f.FullNames ? rec.Name : RelOf(rec.Name, z.Name)},
                     {f.RecType, rec.Type}, {f.RecValue, rec.Value}, {"ttl", rec.TTL}});
      },
      .ListJSON = [f](const json& items, const PageCut&, std::size_t) { return Wrapped(f.RecordsKey, items); },
      .CreateRoute = "POST " + records,
      .Parse = [f](const json& b, const Zone& z) {
        return TXTOf(b, z, f.RecType.c_str(), f.RecName.c_str(), f.RecValue.c_str(), f.FullNames);
      },
      .Invalid = f.Invalid,
      .Created = [f](const std::string& id, const json&) { return json({{f.IDKey, NumberOrText(id)}}); },
      .DeleteRoute = "DELETE " + records + "/{id}",
      .DeleteStatus = 200,
      .Deleted = "{}",
  });
}

}  // namespace

// bunny.net: zones paged by page and perPage, records by zone id; the
// AccessKey header.
void SetUpBunny(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"AccessKey", "good-bunny"}}, 401,
                              R"({"ErrorKey":"unauthorized","Field":"AccessKey","Message":"The API key is invalid"})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"ErrorKey":"dnszone.not_found","Field":"Id","Message":"The requested DNS zone was not found"})");
  };
  auto zone_json = [&s](const Zone& z) {
    json records = json::array();
    for (const auto& rec : s.Data().Records(z.Name)) {
      records.push_back({{"Id", NumberOrText(rec.ID)}, {"Type", BunnyType(rec.Type)}, {"Ttl", rec.TTL},
                         {"Value", rec.Value}, {"Name", RelOf(rec.Name, z.Name)}, {"Weight", 0}, {"Priority", 0},
                         {"Disabled", false}});
    }
    return json({{"Id", std::stoll(z.ID)}, {"Domain", z.Name}, {"Records", records}, {"DnsSecEnabled", false}});
  };
  r.Handle("GET /dnszone", [&s, authed, zone_json](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) all.push_back(zone_json(z));
    auto cut = Paginate(req, all.size(), Paging::PageNumber, 2, {.Page = "page", .Size = "perPage"});
    ReplyJSON(res, 200, json({{"Items", Slice(all, cut)}, {"CurrentPage", cut.Page}, {"TotalItems", all.size()},
                              {"HasMoreItems", !cut.Next.empty()}}).dump());
  });
  r.Handle("GET /dnszone/{id}", [&s, authed, zone_json, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("id"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, zone_json(*zone).dump());
  });
  r.Handle("PUT /dnszone/{id}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("id"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    std::string rel = Str(b, "Name");
    if (Int(b, "Type", -1) != 3 || rel.ends_with(zone->Name) || Str(b, "Value").empty()) {
      return ReplyJSON(res, 400, R"({"ErrorKey":"validation_error","Field":"Type","Message":"Invalid record"})");
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(rel, zone->Name), "TXT", Str(b, "Value"), Int(b, "Ttl", 300), ""});
    ReplyJSON(res, 201, json({{"Id", NumberOrText(id)}, {"Type", 3}, {"Name", rel}, {"Value", Str(b, "Value")}}).dump());
  });
  r.Handle("DELETE /dnszone/{id}/records/{record}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("id"));
    if (!zone) return not_found(res);
    if (!s.Data().RemoveID(req.PathValue("record"))) {
      return ReplyJSON(res, 404, R"({"ErrorKey":"dnszone.record.not_found","Field":"Id","Message":"The record was not found"})");
    }
    res.WriteHeader(204);
  });
}

// Porkbun v3: POSTs with both keys in the body; domains in chunks from
// "start", records by domain and id.
void SetUpPorkbun(Server& s) {
  auto& r = s.Routes();
  // Chunks of two, so that the listing spans several.
  constexpr std::size_t kChunk = 2;
  auto authed = [](const json& b, httpd::Response& res) {
    if (Str(b, "apikey") == "good-porkbun-key" && Str(b, "secretapikey") == "good-porkbun-secret") return true;
    ReplyJSON(res, 400, R"j({"status":"ERROR","message":"Invalid API key. (002)"})j");
    return false;
  };
  auto domain_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) ReplyJSON(res, 400, R"({"status":"ERROR","message":"Invalid domain."})");
    return zone;
  };
  r.Handle("POST /domain/listAll", [&s, authed](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(b, res)) return;
    auto start = base::ParseInt(Str(b, "start"));
    auto zones = s.Data().Zones();
    std::size_t from = start && *start > 0 ? std::min(static_cast<std::size_t>(*start), zones.size()) : 0;
    json domains = json::array();
    for (std::size_t i = from; i < zones.size() && i < from + kChunk; i++) {
      domains.push_back({{"domain", zones[i].Name}, {"status", "ACTIVE"}, {"tld", "test"}});
    }
    ReplyJSON(res, 200, json({{"status", "SUCCESS"}, {"domains", domains}}).dump());
  });
  r.Handle("POST /dns/create/{domain}", [&s, authed, domain_of](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(b, res)) return;
    auto zone = domain_of(req, res);
    if (!zone) return;
    auto ttl = base::ParseInt(Str(b, "ttl"));
    std::string rel = Str(b, "name");
    if (Str(b, "type") != "TXT" || rel.ends_with(zone->Name) || !ttl || *ttl < 600) {
      return ReplyJSON(res, 400, R"({"status":"ERROR","message":"Invalid record."})");
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(rel, zone->Name), "TXT", Str(b, "content"),
                                   static_cast<int>(*ttl), ""});
    ReplyJSON(res, 200, json({{"status", "SUCCESS"}, {"id", NumberOrText(id)}}).dump());
  });
  r.Handle("POST /dns/retrieve/{domain}", [&s, authed, domain_of](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(b, res)) return;
    auto zone = domain_of(req, res);
    if (!zone) return;
    json records = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) {
      records.push_back({{"id", rec.ID}, {"name", rec.Name}, {"type", rec.Type}, {"content", rec.Value},
                         {"ttl", std::to_string(rec.TTL)}, {"prio", "0"}, {"notes", ""}});
    }
    ReplyJSON(res, 200, json({{"status", "SUCCESS"}, {"records", records}}).dump());
  });
  r.Handle("POST /dns/delete/{domain}/{id}", [&s, authed, domain_of](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(b, res)) return;
    if (!domain_of(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      return ReplyJSON(res, 400, R"({"status":"ERROR","message":"Invalid record ID."})");
    }
    ReplyJSON(res, 200, R"({"status":"SUCCESS"})");
  });
}

// Sakura Cloud: DNS zones as common service items, listed with a JSON
// query (From, Count), each holding its whole record list; basic auth.
void SetUpSakuraCloud(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck(
      {{"Authorization", Basic("good-sakura-token", "good-sakura-secret")}}, 401,
      R"({"is_fatal":true,"serial":"s-1","status":"401 Unauthorized","error_code":"unauthorized","error_msg":"Invalid access token or secret"})");
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"is_fatal":true,"serial":"s-2","status":"404 Not Found","error_code":"not_found","error_msg":"Resource not found"})");
  };
  auto item_json = [&s](const Zone& z) {
    json sets = json::array();
    for (const auto& rec : s.Data().Records(z.Name)) {
      std::string rel = RelOf(rec.Name, z.Name);
      sets.push_back({{"Name", rel.empty() ? "@" : rel}, {"Type", rec.Type}, {"RData", rec.Value}, {"TTL", rec.TTL}});
    }
    return json({{"ID", z.ID}, {"Name", z.Name}, {"Provider", {{"Class", "dns"}}},
                 {"Status", {{"Zone", z.Name}, {"NS", {"ns1.gslb.example.", "ns2.gslb.example."}}}},
                 {"Settings", {{"DNS", {{"ResourceRecordSets", sets}}}}}});
  };
  r.Handle("GET /commonserviceitem", [&s, authed, item_json](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto text = httpd::QueryUnescape(req.RawQuery());
    json q = json::parse(text ? *text : std::string(), nullptr, false);
    if (!q.is_object() || !q.contains("Filter") || q["Filter"].value("Provider.Class", "") != "dns") {
      return ReplyJSON(res, 400, R"({"is_fatal":true,"error_code":"bad_request","error_msg":"Filter required"})");
    }
    auto zones = s.Data().Zones();
    std::size_t from = static_cast<std::size_t>(std::clamp(Int(q, "From", 0), 0, static_cast<int>(zones.size())));
    // Two a page, whatever Count asks, so that listings span pages.
    json items = json::array();
    for (std::size_t i = from; i < zones.size() && i < from + 2; i++) items.push_back(item_json(zones[i]));
    ReplyJSON(res, 200, json({{"From", from}, {"Count", items.size()}, {"Total", zones.size()},
                              {"CommonServiceItems", items}, {"is_ok", true}}).dump());
  });
  r.Handle("GET /commonserviceitem/{id}", [&s, authed, item_json, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("id"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"CommonServiceItem", item_json(*zone)}, {"is_ok", true}}).dump());
  });
  r.Handle("PUT /commonserviceitem/{id}", [&s, authed, item_json, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("id"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    const json* sets = nullptr;
    if (b.is_object() && b.contains("CommonServiceItem")) {
      const auto& item = b["CommonServiceItem"];
      if (item.is_object() && item.contains("Settings") && item["Settings"].contains("DNS")) {
        const auto& dns = item["Settings"]["DNS"];
        if (dns.contains("ResourceRecordSets") && dns["ResourceRecordSets"].is_array()) sets = &dns["ResourceRecordSets"];
      }
    }
    const std::string invalid = R"({"is_fatal":true,"error_code":"bad_request","error_msg":"Invalid record sets"})";
    if (!sets) return ReplyJSON(res, 400, invalid);
    std::vector<Record> want;
    for (const auto& set : *sets) {
      std::string name = Str(set, "Name");
      if (name.empty() || name.ends_with(".") || Str(set, "Type").empty()) return ReplyJSON(res, 400, invalid);
      want.push_back({"", zone->Name, FullName(name, zone->Name), Str(set, "Type"), Str(set, "RData"),
                      Int(set, "TTL", 3600), ""});
    }
    ReplaceZone(s.Data(), zone->Name, std::move(want), s.Material("drop") == "yes");
    ReplyJSON(res, 200, json({{"CommonServiceItem", item_json(*zone)}, {"Success", true}, {"is_ok", true}}).dump());
  });
}

// mijn.host v2: domains, and a domain's whole record list read and
// replaced; the API-Key header.
void SetUpMijnHost(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"API-Key", "good-mijnhost"}}, 401, R"({"status":401,"status_description":"Invalid API key"})");
  auto domain_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) ReplyJSON(res, 404, R"({"status":404,"status_description":"Domain not found"})");
    return zone;
  };
  r.Handle("GET /domains", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) domains.push_back({{"id", std::stoll(z.ID)}, {"domain", z.Name}, {"status", "Active"}});
    ReplyJSON(res, 200, json({{"status", 200}, {"status_description", "Request successful"},
                              {"data", {{"domains", domains}}}}).dump());
  });
  r.Handle("GET /domains/{domain}/dns", [&s, authed, domain_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = domain_of(req, res);
    if (!zone) return;
    json records = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) {
      records.push_back({{"type", rec.Type}, {"name", rec.Name + "."}, {"value", rec.Value}, {"ttl", rec.TTL}});
    }
    ReplyJSON(res, 200, json({{"status", 200}, {"status_description", "Request successful"},
                              {"data", {{"domain", zone->Name}, {"records", records}}}}).dump());
  });
  r.Handle("PUT /domains/{domain}/dns", [&s, authed, domain_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = domain_of(req, res);
    if (!zone) return;
    json b = BodyJSON(req);
    const std::string invalid = R"({"status":400,"status_description":"Invalid records"})";
    if (!b.is_object() || !b.contains("records") || !b["records"].is_array()) return ReplyJSON(res, 400, invalid);
    std::vector<Record> want;
    for (const auto& rec : b["records"]) {
      std::string name = Str(rec, "name");
      if (!name.ends_with(".") || Str(rec, "type").empty()) return ReplyJSON(res, 400, invalid);
      name.pop_back();
      want.push_back({"", zone->Name, name, Str(rec, "type"), Str(rec, "value"), Int(rec, "ttl", 3600), ""});
    }
    ReplaceZone(s.Data(), zone->Name, std::move(want), s.Material("drop") == "yes");
    ReplyJSON(res, 200, R"({"status":200,"status_description":"DNS records updated successfully"})");
  });
}

// NS1 v1: zones, and one record per name and type whose answers hold the
// values (a multi-string TXT answer keeps its strings in Extra, as JSON);
// the X-NSONE-Key header.
void SetUpNS1(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"X-NSONE-Key", "good-ns1"}}, 401, R"({"message":"Unauthorized"})");
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) ReplyJSON(res, 404, R"({"message":"zone not found"})");
    return zone;
  };
  auto answers_of = [](const std::vector<Record>& recs) {
    json answers = json::array();
    for (const auto& rec : recs) {
      json parts = rec.Extra.empty() ? json::array({rec.Value}) : json::parse(rec.Extra);
      answers.push_back({{"answer", parts}, {"id", "ans-" + rec.ID}});
    }
    return answers;
  };
  // The records an answers list asks for, or nullopt for a malformed one.
  auto records_of = [](const json& answers, const Zone& zone, const std::string& domain,
                       int ttl) -> std::optional<std::vector<Record>> {
    if (!answers.is_array()) return std::nullopt;
    std::vector<Record> out;
    for (const auto& a : answers) {
      if (!a.is_object() || !a.contains("answer") || !a["answer"].is_array() || a["answer"].empty()) return std::nullopt;
      for (const auto& p : a["answer"]) {
        if (!p.is_string()) return std::nullopt;
      }
      const auto& parts = a["answer"];
      out.push_back({"", zone.Name, domain, "TXT", parts.size() == 1 ? parts[0].get<std::string>() : "",
                     ttl, parts.size() == 1 ? "" : parts.dump()});
    }
    return out;
  };
  r.Handle("GET /zones/{zone}", [authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    ReplyJSON(res, 200, json({{"zone", zone->Name}, {"id", "z-" + zone->ID}, {"ttl", 3600}, {"records", json::array()}}).dump());
  });
  r.Handle("GET /zones/{zone}/{domain}/{type}", [&s, authed, zone_of, answers_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    std::string domain(req.PathValue("domain"));
    auto recs = s.Data().At(domain, req.PathValue("type"));
    if (recs.empty()) return ReplyJSON(res, 404, R"({"message":"record not found"})");
    ReplyJSON(res, 200, json({{"zone", zone->Name}, {"domain", domain}, {"type", req.PathValue("type")},
                              {"ttl", recs[0].TTL}, {"id", "rec-" + domain}, {"answers", answers_of(recs)},
                              {"filters", json::array()}, {"meta", json::object()}, {"use_client_subnet", true}}).dump());
  });
  r.Handle("PUT /zones/{zone}/{domain}/{type}", [&s, authed, zone_of, records_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    std::string domain(req.PathValue("domain"));
    json b = BodyJSON(req);
    if (!s.Data().At(domain, "TXT").empty()) return ReplyJSON(res, 400, R"({"message":"record already exists"})");
    auto recs = Str(b, "type") == "TXT" && Str(b, "domain") == domain && req.PathValue("type") == "TXT"
                    ? records_of(b.value("answers", json()), *zone, domain, Int(b, "ttl", 3600))
                    : std::nullopt;
    if (!recs || recs->empty()) return ReplyJSON(res, 400, R"({"message":"Input validation failed"})");
    ReplaceAt(s, zone->Name, domain, *recs);
    ReplyJSON(res, 200, json({{"zone", zone->Name}, {"domain", domain}, {"type", "TXT"}}).dump());
  });
  r.Handle("POST /zones/{zone}/{domain}/{type}", [&s, authed, zone_of, records_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    std::string domain(req.PathValue("domain"));
    auto had = s.Data().At(domain, "TXT");
    if (had.empty()) return ReplyJSON(res, 404, R"({"message":"record not found"})");
    json b = BodyJSON(req);
    auto recs = records_of(b.is_object() ? b.value("answers", json()) : json(), *zone, domain, had[0].TTL);
    if (!recs || recs->empty()) return ReplyJSON(res, 400, R"({"message":"Input validation failed"})");
    ReplaceAt(s, zone->Name, domain, *recs);
    ReplyJSON(res, 200, json({{"zone", zone->Name}, {"domain", domain}, {"type", "TXT"}}).dump());
  });
  r.Handle("DELETE /zones/{zone}/{domain}/{type}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    if (s.Data().Remove(req.PathValue("domain"), req.PathValue("type")) == 0) {
      return ReplyJSON(res, 404, R"({"message":"record not found"})");
    }
    ReplyJSON(res, 200, "{}");
  });
}

// Servercow v1: a domain's records, TXT values of a name as one content
// list, replaced by POST and removed by DELETE; user and password headers.
void SetUpServercow(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"X-Auth-Username", "good-servercow-user"}, {"X-Auth-Password", "good-servercow-password"}},
                              401, R"({"error":"Invalid credentials"})");
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) ReplyJSON(res, 404, R"({"error":"Domain not found"})");
    return zone;
  };
  r.Handle("GET /dns/v1/domains/{domain}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    json out = json::array();
    std::map<std::string, std::size_t> at;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      std::string key = rec.Name + " " + rec.Type;
      if (!at.contains(key)) {
        at[key] = out.size();
        out.push_back({{"name", RelOf(rec.Name, zone->Name)}, {"ttl", rec.TTL}, {"type", rec.Type}, {"content", rec.Value}});
        continue;
      }
      auto& content = out[at[key]]["content"];
      if (content.is_string()) content = json::array({content});
      content.push_back(rec.Value);
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /dns/v1/domains/{domain}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    json b = BodyJSON(req);
    std::vector<std::string> values;
    if (b.is_object() && b.contains("content") && b["content"].is_string()) values.push_back(Str(b, "content"));
    if (b.is_object() && b.contains("content") && b["content"].is_array()) {
      for (const auto& v : b["content"]) values.push_back(v.is_string() ? v.get<std::string>() : "");
    }
    std::string rel = Str(b, "name");
    if (Str(b, "type") != "TXT" || rel.ends_with(zone->Name) || values.empty() ||
        std::find(values.begin(), values.end(), "") != values.end()) {
      return ReplyJSON(res, 200, R"({"error":"Invalid record"})");
    }
    std::vector<Record> want;
    for (const auto& v : values) want.push_back({"", zone->Name, FullName(rel, zone->Name), "TXT", v, Int(b, "ttl", 120), ""});
    ReplaceAt(s, zone->Name, FullName(rel, zone->Name), std::move(want));
    ReplyJSON(res, 200, R"({"message":"ok"})");
  });
  r.Handle("DELETE /dns/v1/domains/{domain}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    json b = BodyJSON(req);
    if (Str(b, "type").empty() || !b.contains("name")) return ReplyJSON(res, 200, R"({"error":"Invalid record"})");
    s.Data().Remove(FullName(Str(b, "name"), zone->Name), Str(b, "type"));
    ReplyJSON(res, 200, R"({"message":"ok"})");
  });
}

// G-Core DNS (and EdgeCenter, the same API): zones by name, the RRset
// at a name and type with its resource records; "APIKey" authorization.
void SetUpGcore(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"Authorization", "APIKey good-gcore"}}, 401, R"({"error":"invalid API key"})");
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) ReplyJSON(res, 404, R"({"error":"zone is not found"})");
    return zone;
  };
  r.Handle("GET /v2/zones/{zone}", [authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (auto zone = zone_of(req, res)) ReplyJSON(res, 200, json({{"id", std::stoll(zone->ID)}, {"name", zone->Name}}).dump());
  });
  const std::string set_path = "/v2/zones/{zone}/{name}/{type}";
  r.Handle("GET " + set_path, [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    auto recs = s.Data().At(req.PathValue("name"), req.PathValue("type"));
    if (recs.empty()) return ReplyJSON(res, 404, R"({"error":"rrset is not found"})");
    json rrs = json::array();
    for (const auto& rec : recs) {
      rrs.push_back({{"id", NumberOrText(rec.ID)}, {"content", rec.Extra.empty() ? json::array({rec.Value}) : json::parse(rec.Extra)},
                     {"enabled", true}, {"meta", json::object()}});
    }
    ReplyJSON(res, 200, json({{"name", req.PathValue("name")}, {"type", req.PathValue("type")}, {"ttl", recs[0].TTL},
                              {"resource_records", rrs}, {"meta", json::object()}}).dump());
  });
  auto write = [&s, authed, zone_of](bool create) {
    return [&s, authed, zone_of, create](httpd::Request& req, httpd::Response& res) {
      if (!authed(req, res)) return;
      auto zone = zone_of(req, res);
      if (!zone) return;
      std::string name(req.PathValue("name"));
      bool exists = !s.Data().At(name, "TXT").empty();
      if (create == exists) return ReplyJSON(res, create ? 409 : 404, R"({"error":"rrset exists or is missing"})");
      json b = BodyJSON(req);
      const std::string invalid = R"({"error":"invalid rrset"})";
      if (req.PathValue("type") != "TXT" || !b.is_object() || !b.contains("resource_records") ||
          !b["resource_records"].is_array() || b["resource_records"].empty()) {
        return ReplyJSON(res, 400, invalid);
      }
      std::vector<Record> want;
      for (const auto& rr : b["resource_records"]) {
        if (!rr.is_object() || !rr.contains("content") || !rr["content"].is_array() || rr["content"].empty()) {
          return ReplyJSON(res, 400, invalid);
        }
        const auto& c = rr["content"];
        for (const auto& part : c) {
          if (!part.is_string()) return ReplyJSON(res, 400, invalid);
        }
        want.push_back({"", zone->Name, name, "TXT", c.size() == 1 ? c[0].get<std::string>() : "", Int(b, "ttl", 120),
                        c.size() == 1 ? "" : c.dump()});
      }
      ReplaceAt(s, zone->Name, name, std::move(want));
      ReplyJSON(res, 200, "{}");
    };
  };
  r.Handle("POST " + set_path, write(true));
  r.Handle("PUT " + set_path, write(false));
  r.Handle("DELETE " + set_path, [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    if (s.Data().Remove(req.PathValue("name"), req.PathValue("type")) == 0) {
      return ReplyJSON(res, 404, R"({"error":"rrset is not found"})");
    }
    res.WriteHeader(204);
  });
}

// Leaseweb Domains v2: domains, and resource record sets by name (with
// its dot) and type, their TXT content in quotes; the X-LSW-Auth header.
void SetUpLeaseweb(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"X-LSW-Auth", "good-leaseweb"}}, 401,
                              R"({"errorCode":"401","errorMessage":"You are not authorized to view this resource.","correlationId":"c-1"})");
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) ReplyJSON(res, 404, R"({"errorCode":"404","errorMessage":"Resource not found","correlationId":"c-2"})");
    return zone;
  };
  // The records a content list asks for, or nullopt when a value is no
  // quoted text or the TTL is none of the allowed.
  auto records_of = [](const json& b, const Zone& zone, const std::string& name) -> std::optional<std::vector<Record>> {
    static const std::vector<int> kTTLs = {60, 300, 1800, 3600, 14400, 28800, 43200, 86400};
    int ttl = Int(b, "ttl", 0);
    if (!b.is_object() || !b.contains("content") || !b["content"].is_array() || b["content"].empty() ||
        std::find(kTTLs.begin(), kTTLs.end(), ttl) == kTTLs.end()) {
      return std::nullopt;
    }
    std::vector<Record> out;
    for (const auto& v : b["content"]) {
      if (!v.is_string() || !IsQuoted(v.get<std::string>())) return std::nullopt;
      out.push_back({"", zone.Name, name, "TXT", Unquote(v.get<std::string>()), ttl, ""});
    }
    return out;
  };
  const std::string invalid = R"({"errorCode":"400","errorMessage":"Validation failed","correlationId":"c-3"})";
  r.Handle("GET /domains/{domain}", [authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (auto zone = zone_of(req, res)) ReplyJSON(res, 200, json({{"domainName", zone->Name}, {"nameServers", json::array()}}).dump());
  });
  auto set_name = [](httpd::Request& req) {
    std::string name(req.PathValue("name"));
    if (name.ends_with(".")) name.pop_back();
    return name;
  };
  const std::string set_path = "/domains/{domain}/resourceRecordSets/{name}/{type}";
  r.Handle("GET " + set_path, [&s, authed, zone_of, set_name](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    auto recs = s.Data().At(set_name(req), req.PathValue("type"));
    if (recs.empty()) return ReplyJSON(res, 404, R"({"errorCode":"404","errorMessage":"Resource not found","correlationId":"c-4"})");
    json content = json::array();
    for (const auto& rec : recs) content.push_back("\"" + rec.Value + "\"");
    ReplyJSON(res, 200, json({{"name", set_name(req) + "."}, {"type", req.PathValue("type")}, {"content", content},
                              {"ttl", recs[0].TTL}, {"editable", true}}).dump());
  });
  r.Handle("POST /domains/{domain}/resourceRecordSets", [&s, authed, zone_of, records_of, invalid](httpd::Request& req,
                                                                                                   httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    json b = BodyJSON(req);
    std::string name = Str(b, "name");
    if (!name.ends_with(".") || Str(b, "type") != "TXT") return ReplyJSON(res, 400, invalid);
    name.pop_back();
    if (!s.Data().At(name, "TXT").empty()) return ReplyJSON(res, 409, R"({"errorCode":"409","errorMessage":"Already exists"})");
    auto recs = records_of(b, *zone, name);
    if (!recs) return ReplyJSON(res, 400, invalid);
    ReplaceAt(s, zone->Name, name, *recs);
    ReplyJSON(res, 201, b.dump());
  });
  r.Handle("PUT " + set_path, [&s, authed, zone_of, records_of, set_name, invalid](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    if (s.Data().At(set_name(req), "TXT").empty()) return ReplyJSON(res, 404, R"({"errorCode":"404","errorMessage":"Resource not found"})");
    auto recs = records_of(BodyJSON(req), *zone, set_name(req));
    if (!recs) return ReplyJSON(res, 400, invalid);
    ReplaceAt(s, zone->Name, set_name(req), *recs);
    ReplyJSON(res, 200, "{}");
  });
  r.Handle("DELETE " + set_path, [&s, authed, zone_of, set_name](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    if (s.Data().Remove(set_name(req), req.PathValue("type")) == 0) {
      return ReplyJSON(res, 404, R"({"errorCode":"404","errorMessage":"Resource not found"})");
    }
    res.WriteHeader(204);
  });
}

// LuaDNS v1: zones listed, records with full names and their dot; basic
// auth with e-mail and token.
void SetUpLuaDNS(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"Authorization", Basic("ops@example.test", "good-luadns")}}, 401,
                             R"({"status":"Unauthorized","message":"Invalid username or API key"})"),
      .NotFound = R"({"status":"Not Found","message":"Zone not found"})",
      .ByID = true,
      .ZonesPath = "/zones",
      .ZoneItem = [](const Zone& z) { return json({{"id", std::stoll(z.ID)}, {"name", z.Name}, {"records", nullptr}}); },
      .ZonesJSON = [](const json& items, const PageCut&, std::size_t) { return items; },
      .ZonesPage = 0,
      .RecordsRoute = "GET /zones/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        return json({{"id", NumberOrText(rec.ID)}, {"name", rec.Name + "."}, {"type", rec.Type}, {"content", rec.Value},
                     {"ttl", rec.TTL}, {"zone_id", std::stoll(z.ID)}});
      },
      .ListJSON = [](const json& items, const PageCut&, std::size_t) { return items; },
      .CreateRoute = "POST /zones/{zone}/records",
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (Int(b, "ttl", 0) < 300 || !Str(b, "name").ends_with(".")) return std::nullopt;
        return TXTOf(b, z, "type", "name", "content", true);
      },
      .Invalid = R"({"status":"Bad Request","message":"Invalid record"})",
      .CreateStatus = 200,
      .Created = [](const std::string& id, const json& b) { json out = b; out["id"] = NumberOrText(id); return out; },
      .DeleteRoute = "DELETE /zones/{zone}/records/{id}",
      .DeleteStatus = 200,
      .Deleted = "{}",
  });
}

// Zone.ee v2: the TXT records of a zone, full names and "destination";
// basic auth with ZoneID user and API key.
void SetUpZoneee(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"Authorization", Basic("zone-user", "good-zoneee")}}, 401, R"({"message":"Unauthorized"})"),
      .NotFound = R"({"message":"Zone not found"})",
      .RecordsRoute = "GET /dns/{zone}/txt",
      .RecordJSON = [&s](const Record& rec, const Zone& z) {
        return json({{"id", rec.ID}, {"name", rec.Name}, {"destination", rec.Value}, {"delete", true}, {"modify", true},
                     {"resource_url", s.Root() + "/dns/" + z.Name + "/txt/" + rec.ID}});
      },
      .Keep = [](httpd::Request&, const Record& rec, const Zone&) { return rec.Type == "TXT"; },
      .ListJSON = [](const json& items, const PageCut&, std::size_t) { return items; },
      .CreateRoute = "POST /dns/{zone}/txt",
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        json typed = b;
        typed["type"] = "TXT";
        return TXTOf(typed, z, "type", "name", "destination", true);
      },
      .Invalid = R"({"message":"Invalid record"})",
      .Created = [](const std::string& id, const json& b) { json out = b; out["id"] = id; return json::array({out}); },
      .DeleteRoute = "DELETE /dns/{zone}/txt/{id}",
  });
}

// Regfish: a domain's records, created and deleted without the domain in
// the path; full names with their dot; the x-api-key header.
void SetUpRegfish(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"x-api-key", "good-regfish"}}, 401, R"({"success":false,"message":"Unauthorized","code":401})"),
      .NotFound = R"({"success":false,"message":"Not found","code":404})",
      .RecordsRoute = "GET /dns/{zone}/rr",
      .RecordJSON = [](const Record& rec, const Zone&) {
        return json({{"id", NumberOrText(rec.ID)}, {"name", rec.Name + "."}, {"type", rec.Type}, {"data", rec.Value},
                     {"ttl", rec.TTL}, {"annotation", nullptr}});
      },
      .ListJSON = [](const json& items, const PageCut&, std::size_t) { return json({{"success", true}, {"response", items}}); },
      .CreateRoute = "POST /dns/rr",
      .CreateZoneOf = [](const Store& store, const json& b) { return store.ZoneOf(Str(b, "name")); },
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (!Str(b, "name").ends_with(".") || Int(b, "ttl", 0) < 60) return std::nullopt;
        return TXTOf(b, z, "type", "name", "data", true);
      },
      .Invalid = R"({"success":false,"message":"Invalid record","code":400})",
      .CreateStatus = 200,
      .Created = [](const std::string& id, const json& b) {
        json out = b;
        out["id"] = NumberOrText(id);
        return json({{"success", true}, {"response", out}});
      },
      .DeleteRoute = "DELETE /dns/rr/{id}",
      .DeleteStatus = 200,
      .Deleted = R"({"success":true})",
  });
}

// ArvanCloud CDN 4.0: a domain by name, its records paged and searched by
// name, TXT values as {"text"}; "Apikey" authorization.
void SetUpArvanCloud(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"Authorization", "Apikey good-arvancloud"}}, 401, R"({"message":"Unauthenticated."})"),
      .NotFound = R"({"message":"Domain not found"})",
      .ZonePath = "/domains/{zone}",
      .ZoneJSON = [](const Zone& z) { return json({{"data", {{"id", "dom-" + z.ID}, {"domain", z.Name}, {"status", "active"}}}}); },
      .RecordsRoute = "GET /domains/{zone}/dns-records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        json value = rec.Type == "TXT" ? json({{"text", rec.Value}}) : json::array({{{"ip", rec.Value}}});
        return json({{"id", rec.ID}, {"type", base::ToLowerASCII(rec.Type)}, {"name", rel.empty() ? "@" : rel},
                     {"value", value}, {"ttl", rec.TTL}, {"cloud", false}});
      },
      .Keep = [](httpd::Request& req, const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return (!req.Query().Has("type") || base::ToLowerASCII(rec.Type) == req.Query().Get("type")) &&
               (!req.Query().Has("search") || (rel.empty() ? "@" : rel).find(req.Query().Get("search")) != std::string::npos);
      },
      .ListJSON = [](const json& items, const PageCut& cut, std::size_t total) {
        return json({{"data", items}, {"meta", {{"current_page", cut.Page}, {"last_page", cut.Pages}, {"total", total}}}});
      },
      .RecordsPage = 1,
      .CreateRoute = "POST /domains/{zone}/dns-records",
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (!b.is_object() || !b.contains("value") || !b["value"].is_object() || Int(b, "ttl", 0) < 120) return std::nullopt;
        json flat = b;
        flat["text"] = Str(b["value"], "text");
        return TXTOf(flat, z, "type", "name", "text", false);
      },
      .Invalid = R"({"message":"The given data was invalid."})",
      .Created = [](const std::string& id, const json& b) { json out = b; out["id"] = id; return json({{"data", out}}); },
      .DeleteRoute = "DELETE /domains/{zone}/dns-records/{id}",
      .DeleteStatus = 200,
      .Deleted = R"({"message":"DNS record deleted"})",
  });
}

// The TCPanel API of Neodigit and Virtualname: domains searched by name,
// records filtered by name and type; the X-TCPanel-Token header.
void SetUpTCPanel(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"X-TCPanel-Token", "good-tcpanel"}}, 401, R"({"message":"Invalid token"})"),
      .NotFound = R"({"message":"Not found"})",
      .ByID = true,
      .ZonesPath = "/domains",
      .ZoneQuery = "name",
      .ZoneItem = [](const Zone& z) { return json({{"id", std::stoll(z.ID)}, {"name", z.Name}}); },
      .ZonesJSON = [](const json& items, const PageCut&, std::size_t) { return items; },
      .ZonesPage = 0,
      .RecordsRoute = "GET /domains/{zone}/records",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        return json({{"id", NumberOrText(rec.ID)}, {"name", RelOf(rec.Name, z.Name)}, {"type", rec.Type},
                     {"content", rec.Value}, {"ttl", rec.TTL}});
      },
      .Keep = [](httpd::Request& req, const Record& rec, const Zone& z) {
        return (!req.Query().Has("type") || rec.Type == req.Query().Get("type")) &&
               (!req.Query().Has("name") || RelOf(rec.Name, z.Name) == req.Query().Get("name"));
      },
      .ListJSON = [](const json& items, const PageCut&, std::size_t) { return items; },
      .CreateRoute = "POST /domains/{zone}/records",
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (!b.is_object() || !b.contains("record")) return std::nullopt;
        return TXTOf(b["record"], z, "type", "name", "content", false);
      },
      .Invalid = R"({"message":"Invalid record"})",
      .Created = [](const std::string& id, const json& b) { json out = b.value("record", json::object()); out["id"] = NumberOrText(id); return out; },
      .DeleteRoute = "DELETE /domains/{zone}/records/{id}",
  });
}

// SoftLayer REST: domains and resource records found by object filters,
// records created and deleted without the domain in the path; basic auth.
void SetUpIBMCloud(Server& s) {
  Check authed = HeadersCheck({{"Authorization", Basic("1234_ops@example.test", "good-softlayer")}}, 401,
                              R"({"error":"Invalid API token.","code":"SoftLayer_Exception_Public"})");
  // The operation an object filter asks of path (a/b/operation), or "".
  auto wanted = [](httpd::Request& req, std::initializer_list<const char*> path) {
    json f = json::parse(req.Query().Get("objectFilter"), nullptr, false);
    for (const char* key : path) {
      if (!f.is_object() || !f.contains(key)) return std::string();
      f = f[key];
    }
    return Str(f, "operation");
  };
  s.Routes().Handle("GET /SoftLayer_Account/getDomains.json", [&s, authed, wanted](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name = wanted(req, {"domains", "name"});
    json out = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (name.empty() || z.Name == name) out.push_back({{"id", std::stoll(z.ID)}, {"name", z.Name}, {"serial", 2026030101}});
    }
    ReplyJSON(res, 200, out.dump());
  });
  ServeRecords(s, {
      .Authed = authed,
      .NotFound = R"({"error":"Unable to find object with id of 'x'.","code":"SoftLayer_Exception_ObjectNotFound"})",
      .ByID = true,
      .RecordsRoute = "GET /SoftLayer_Dns_Domain/{zone}/getResourceRecords.json",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", NumberOrText(rec.ID)}, {"host", rel.empty() ? "@" : rel}, {"data", rec.Value},
                     {"type", base::ToLowerASCII(rec.Type)}, {"ttl", rec.TTL}, {"domainId", std::stoll(z.ID)}});
      },
      .Keep = [wanted](httpd::Request& req, const Record& rec, const Zone& z) {
        std::string type = wanted(req, {"resourceRecords", "type"}), host = wanted(req, {"resourceRecords", "host"});
        std::string rel = RelOf(rec.Name, z.Name);
        return (type.empty() || base::ToLowerASCII(rec.Type) == type) && (host.empty() || (rel.empty() ? "@" : rel) == host);
      },
      .ListJSON = [](const json& items, const PageCut&, std::size_t) { return items; },
      .CreateRoute = "POST /SoftLayer_Dns_Domain_ResourceRecord.json",
      .CreateZoneOf = [](const Store& store, const json& b) -> std::optional<Zone> {
        if (!b.is_object() || !b.contains("parameters") || !b["parameters"].is_array() || b["parameters"].empty()) return std::nullopt;
        const auto& p = b["parameters"][0];
        return p.is_object() && p.contains("domainId") && p["domainId"].is_number_integer()
                   ? store.ZoneByID(std::to_string(p["domainId"].get<long long>()))
                   : std::nullopt;
      },
      .Parse = [](const json& b, const Zone& z) { return TXTOf(b["parameters"][0], z, "type", "host", "data", false); },
      .Invalid = R"({"error":"Invalid resource record.","code":"SoftLayer_Exception_Public"})",
      .CreateStatus = 200,
      .Created = [](const std::string& id, const json& b) { json out = b["parameters"][0]; out["id"] = NumberOrText(id); return out; },
      .DeleteRoute = "DELETE /SoftLayer_Dns_Domain_ResourceRecord/{id}",
      .IDSuffix = ".json",
      .DeleteStatus = 200,
      .Deleted = "true",
  });
}

// Lima-City: domains, and a domain's records as .json with relative
// names; basic auth with the user "api".
void SetUpLimaCity(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"Authorization", Basic("api", "good-limacity")}}, 401,
                             R"({"status":"error","errors":"Authentication failed"})"),
      .NotFound = R"({"status":"error","errors":"Not found"})",
      .ByID = true,
      .ZonesPath = "/domains.json",
      .ZoneItem = [](const Zone& z) { return json({{"id", std::stoll(z.ID)}, {"unicode_fqdn", z.Name}, {"status", "ok"}}); },
      .ZonesJSON = [](const json& items, const PageCut&, std::size_t) { return json({{"domains", items}}); },
      .ZonesPage = 0,
      .RecordsRoute = "GET /domains/{zone}/records.json",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        return json({{"id", NumberOrText(rec.ID)}, {"name", RelOf(rec.Name, z.Name)}, {"type", rec.Type},
                     {"content", rec.Value}, {"ttl", rec.TTL}, {"priority", nullptr}});
      },
      .ListJSON = [](const json& items, const PageCut&, std::size_t) { return json({{"records", items}}); },
      .CreateRoute = "POST /domains/{zone}/records.json",
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (!b.is_object() || !b.contains("nameserver_record")) return std::nullopt;
        return TXTOf(b["nameserver_record"], z, "type", "name", "content", false);
      },
      .Invalid = R"({"status":"error","errors":"Invalid record"})",
      .CreateStatus = 200,
      .Created = [](const std::string&, const json&) { return json({{"status", "ok"}}); },
      .DeleteRoute = "DELETE /domains/{zone}/records/{id}",
      .IDSuffix = ".json",
      .DeleteStatus = 200,
      .Deleted = R"({"status":"ok"})",
  });
}

// easyDNS REST: a domain's records, TXT records added by PUT; basic auth
// with token and key.
void SetUpEasyDNS(Server& s) {
  ServeRecords(s, {
      .Authed = HeadersCheck({{"Authorization", Basic("good-easydns-token", "good-easydns-key")}}, 401,
                             R"({"error":{"code":401,"message":"Authentication failed"}})"),
      .NotFound = R"({"error":{"code":404,"message":"No such domain"}})",
      .RecordsRoute = "GET /zones/records/all/{zone}",
      .RecordJSON = [](const Record& rec, const Zone& z) {
        std::string rel = RelOf(rec.Name, z.Name);
        return json({{"id", rec.ID}, {"domain", z.Name}, {"host", rel.empty() ? "@" : rel}, {"ttl", std::to_string(rec.TTL)},
                     {"prio", "0"}, {"type", rec.Type}, {"rdata", rec.Value}, {"geozone_id", "0"}});
      },
      .ListJSON = [](const json& items, const PageCut&, std::size_t total) {
        return json({{"msg", "OK"}, {"status", 200}, {"data", items}, {"count", items.size()}, {"total", total}});
      },
      .CreateRoute = "PUT /zones/records/add/{zone}/TXT",
      .Parse = [](const json& b, const Zone& z) -> std::optional<Record> {
        if (Str(b, "domain") != z.Name) return std::nullopt;
        return TXTOf(b, z, "type", "host", "rdata", false);
      },
      .Invalid = R"({"error":{"code":400,"message":"Invalid record"}})",
      .Created = [](const std::string& id, const json& b) {
        json out = b;
        out["id"] = id;
        return json({{"msg", "OK"}, {"status", 201}, {"data", out}});
      },
      .DeleteRoute = "DELETE /zones/records/{zone}/{id}",
      .DeleteStatus = 200,
      .Deleted = R"({"msg":"OK","status":200})",
  });
}

// Spaceship: domains, a domain's records by take and skip, items added
// (kept beside others without force) and deleted by exact match; key and
// secret headers.
void SetUpSpaceship(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"X-API-Key", "good-spaceship-key"}, {"X-API-Secret", "good-spaceship-secret"}}, 401,
                              R"({"detail":"Invalid API key or secret"})");
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) ReplyJSON(res, 404, R"({"detail":"Domain not found"})");
    return zone;
  };
  // The records an items list names, or nullopt for a malformed one.
  auto items_of = [](const json& items, const Zone& zone) -> std::optional<std::vector<Record>> {
    if (!items.is_array() || items.empty()) return std::nullopt;
    std::vector<Record> out;
    for (const auto& it : items) {
      if (Str(it, "type") != "TXT" || Str(it, "name").empty() || Str(it, "name").ends_with(zone.Name) || Str(it, "value").empty()) {
        return std::nullopt;
      }
      out.push_back({"", zone.Name, FullName(Str(it, "name"), zone.Name), "TXT", Str(it, "value"), Int(it, "ttl", 3600), ""});
    }
    return out;
  };
  r.Handle("GET /domains/{domain}", [authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (auto zone = zone_of(req, res)) ReplyJSON(res, 200, json({{"name", zone->Name}, {"unicodeName", zone->Name}}).dump());
  });
  r.Handle("GET /dns/records/{domain}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      std::string rel = RelOf(rec.Name, zone->Name);
      all.push_back({{"type", rec.Type}, {"name", rel.empty() ? "@" : rel}, {"value", rec.Value}, {"ttl", rec.TTL}});
    }
    auto cut = Paginate(req, all.size(), Paging::OffsetLimit, 1, {.Offset = "skip", .Limit = "take"});
    ReplyJSON(res, 200, json({{"items", Slice(all, cut)}, {"total", all.size()}}).dump());
  });
  r.Handle("PUT /dns/records/{domain}", [&s, authed, zone_of, items_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    json b = BodyJSON(req);
    auto recs = b.is_object() && b.contains("force") && b["force"] == false ? items_of(b.value("items", json()), *zone)
                                                                            : std::nullopt;
    if (!recs) return ReplyJSON(res, 422, R"({"detail":"Invalid items"})");
    for (auto& rec : *recs) {
      auto at = s.Data().TXT(rec.Name);
      if (std::find(at.begin(), at.end(), rec.Value) == at.end()) s.Data().Add(std::move(rec));
    }
    res.WriteHeader(204);
  });
  r.Handle("DELETE /dns/records/{domain}", [&s, authed, zone_of, items_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req, res);
    if (!zone) return;
    auto recs = items_of(BodyJSON(req), *zone);
    if (!recs) return ReplyJSON(res, 422, R"({"detail":"Invalid items"})");
    for (const auto& rec : *recs) s.Data().Remove(rec.Name, "TXT", rec.Value);
    res.WriteHeader(204);
  });
}

// alwaysdata v1: domains, records created with an empty answer, listed by
// domain, type and name, deleted by id; the key (and account) as basic
// user.
void SetUpAlwaysdata(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"Authorization", Basic("good-alwaysdata account=ops", "")}}, 401,
                              R"({"detail":"Invalid API key or account"})");
  r.Handle("GET /domain/{$}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back({{"id", std::stoll(z.ID)}, {"name", z.Name}});
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("GET /record/{$}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.Query().Get("domain"));
    json out = json::array();
    for (const auto& rec : zone ? s.Data().Records(zone->Name) : std::vector<Record>{}) {
      std::string rel = RelOf(rec.Name, zone->Name);
      if (req.Query().Has("type") && rec.Type != req.Query().Get("type")) continue;
      if (req.Query().Has("name") && rel != req.Query().Get("name")) continue;
      out.push_back({{"id", NumberOrText(rec.ID)}, {"domain", std::stoll(zone->ID)}, {"type", rec.Type}, {"name", rel},
                     {"value", rec.Value}, {"ttl", rec.TTL}});
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /record/{$}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    auto zone = b.is_object() && b.contains("domain") && b["domain"].is_number_integer()
                    ? s.Data().ZoneByID(std::to_string(b["domain"].get<long long>()))
                    : std::nullopt;
    auto rec = zone ? TXTOf(b, *zone, "type", "name", "value", false) : std::nullopt;
    if (!rec) return ReplyJSON(res, 400, R"({"domain":["This field is required."]})");
    s.Data().Add(*rec);
    res.WriteHeader(201);
  });
  r.Handle("DELETE /record/{id}/", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return ReplyJSON(res, 404, R"({"detail":"Not found."})");
    res.WriteHeader(204);
  });
}

// Liquid Web Storm v1: POSTs with "params"; zones two a page, records one
// a page; basic auth.
void SetUpLiquidWeb(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"Authorization", Basic("lw-user", "good-liquidweb")}}, 401,
                              R"({"error_class":"LW::Exception::Authorization","full_message":"Authorization failed"})");
  auto params_of = [](httpd::Request& req) {
    json b = BodyJSON(req);
    return b.is_object() && b.contains("params") && b["params"].is_object() ? b["params"] : json::object();
  };
  // One page of all as Storm pages it.
  auto paged = [](const std::vector<json>& all, const json& params, std::size_t size) {
    std::size_t page = static_cast<std::size_t>(std::max(1, Int(params, "page_num", 1)));
    std::size_t pages = all.empty() ? 1 : (all.size() + size - 1) / size;
    json items = json::array();
    for (std::size_t i = (page - 1) * size; i < all.size() && i < page * size; i++) items.push_back(all[i]);
    return json({{"item_count", items.size()}, {"item_total", all.size()}, {"page_num", page}, {"page_size", size},
                 {"page_total", pages}, {"items", items}});
  };
  const std::string invalid = R"({"error_class":"LW::Exception::Input","full_message":"Invalid input"})";
  r.Handle("POST /v1/Network/DNS/Zone/list", [&s, authed, params_of, paged](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) all.push_back({{"id", std::stoll(z.ID)}, {"name", z.Name}, {"active", 1}});
    ReplyJSON(res, 200, paged(all, params_of(req), 2).dump());
  });
  r.Handle("POST /v1/Network/DNS/Record/list", [&s, authed, params_of, paged, invalid](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json p = params_of(req);
    auto zone = s.Data().ZoneByName(Str(p, "zone"));
    if (!zone) return ReplyJSON(res, 200, invalid);
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      all.push_back({{"id", NumberOrText(rec.ID)}, {"name", rec.Name}, {"rdata", rec.Value}, {"type", rec.Type},
                     {"ttl", rec.TTL}, {"zone_id", std::stoll(zone->ID)}});
    }
    ReplyJSON(res, 200, paged(all, p, 1).dump());
  });
  r.Handle("POST /v1/Network/DNS/Record/create", [&s, authed, params_of, invalid](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json p = params_of(req);
    auto zone = s.Data().ZoneByName(Str(p, "zone"));
    auto rec = zone ? TXTOf(p, *zone, "type", "name", "rdata", true) : std::nullopt;
    if (!rec) return ReplyJSON(res, 200, invalid);
    std::string id = s.Data().Add(*rec);
    json out = p;
    out["id"] = NumberOrText(id);
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /v1/Network/DNS/Record/delete", [&s, authed, params_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json p = params_of(req);
    std::string id = p.contains("id") && p["id"].is_number_integer() ? std::to_string(p["id"].get<long long>()) : Str(p, "id");
    if (!s.Data().RemoveID(id)) {
      return ReplyJSON(res, 200, R"({"error_class":"LW::Exception::RecordNotFound","full_message":"Record not found"})");
    }
    ReplyJSON(res, 200, json({{"deleted", p["id"]}}).dump());
  });
}

// United-Domains DNS API: zones and their records; the X-API-Key header
// holding prefix and secret.
void SetUpUnitedDomains(Server& s) {
  ServeShape(s, {.Authed = HeadersCheck({{"X-API-Key", "pub1.good-uniteddomains"}}, 401, R"({"message":"Invalid API key"})"),
                 .NotFound = R"({"message":"Zone not found"})", .Invalid = R"({"message":"Invalid record"})",
                 .Zones = "/zones", .ZonesKey = "data", .NameKey = "name", .Records = "/records", .RecordsKey = "data"});
}

// Hosting.nl: domains and their DNS records with full names; the
// API-TOKEN header.
void SetUpHostingNL(Server& s) {
  ServeShape(s, {.Authed = HeadersCheck({{"API-TOKEN", "good-hostingnl"}}, 401, R"({"success":false,"error":"Invalid API token"})"),
                 .NotFound = R"({"success":false,"error":"Domain not found"})",
                 .Invalid = R"({"success":false,"error":"Invalid record"})", .Zones = "/domains", .ZonesKey = "data",
                 .NameKey = "domain", .Records = "/dns", .RecordsKey = "data", .FullNames = true});
}

// Octenium: domains and their DNS records; the X-API-Key header.
void SetUpOctenium(Server& s) {
  ServeShape(s, {.Authed = HeadersCheck({{"X-API-Key", "good-octenium"}}, 401, R"({"message":"Invalid API key"})"),
                 .NotFound = R"({"message":"Domain not found"})", .Invalid = R"({"message":"Invalid record"})",
                 .Zones = "/domains", .ZonesKey = "data", .NameKey = "domain", .Records = "/dns-records",
                 .RecordsKey = "data", .RecValue = "value"});
}

// Rainyun: domains and their DNS records (record_id, host, value) inside
// data.Records; the x-api-key header.
void SetUpRainyun(Server& s) {
  ServeShape(s, {.Authed = HeadersCheck({{"x-api-key", "good-rainyun"}}, 401, R"({"code":401,"message":"invalid api key"})"),
                 .NotFound = R"({"code":404,"message":"domain not found"})",
                 .Invalid = R"({"code":400,"message":"invalid record"})", .Zones = "/product/domain",
                 .ZonesKey = "data/Records", .NameKey = "domain", .Records = "/dns", .RecordsKey = "data/Records",
                 .IDKey = "record_id", .RecName = "host", .RecValue = "value"});
}

// webnames.ca: domains and their DNS records inside "result"; API-User
// and API-Key headers.
void SetUpWebnamesCA(Server& s) {
  ServeShape(s, {.Authed = HeadersCheck({{"API-User", "ops"}, {"API-Key", "good-webnamesca"}}, 401, R"({"message":"Invalid API user or key"})"),
                 .NotFound = R"({"message":"Domain not found"})", .Invalid = R"({"message":"Invalid record"})",
                 .Zones = "/domains", .ZonesKey = "result", .NameKey = "domainName", .Records = "/records",
                 .RecordsKey = "result"});
}

// Derak Cloud: zones and their DNS records (host) inside "result"; basic
// auth with the user "api".
void SetUpDerak(Server& s) {
  ServeShape(s, {.Authed = HeadersCheck({{"Authorization", Basic("api", "good-derak")}}, 401, R"({"success":false,"message":"Invalid API key"})"),
                 .NotFound = R"({"success":false,"message":"Zone not found"})",
                 .Invalid = R"({"success":false,"message":"Invalid record"})", .Zones = "/zones", .ZonesKey = "result",
                 .NameKey = "name", .Records = "/dnsrecords", .RecordsKey = "result", .RecName = "host"});
}

// Shellrent API2: purchases read one by one for their domain, a domain's
// record ids and each record's details; "<user>.<token>" authorization.
// A service purchase without a domain sits among them.
void SetUpShellrent(Server& s) {
  auto& r = s.Routes();
  Check authed = HeadersCheck({{"Authorization", "ops.good-shellrent"}}, 401,
                              R"({"error":1,"message":"Autenticazione fallita","data":[]})");
  auto ok = [](httpd::Response& res, json data) {
    ReplyJSON(res, 200, json({{"error", 0}, {"message", ""}, {"data", std::move(data)}}).dump());
  };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"error":4,"message":"Elemento non trovato"})"); };
  r.Handle("GET /purchase", [&s, authed, ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json ids = json::array({999});
    for (const auto& z : s.Data().Zones()) ids.push_back(std::stoll(z.ID) + 5000);
    ok(res, ids);
  });
  r.Handle("GET /purchase/details/{id}", [&s, authed, ok, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto id = base::ParseInt(req.PathValue("id"));
    if (id && *id == 999) return ok(res, {{"id", 999}, {"name", "Hosting Linux"}, {"domain_id", nullptr}});
    auto zone = id ? s.Data().ZoneByID(std::to_string(*id - 5000)) : std::nullopt;
    if (!zone) return not_found(res);
    ok(res, {{"id", *id}, {"name", zone->Name}, {"domain_id", std::stoll(zone->ID)}});
  });
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("domain")); };
  r.Handle("GET /dns_record/index/{domain}", [&s, authed, ok, not_found, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    json ids = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) ids.push_back(NumberOrText(rec.ID));
    ok(res, ids);
  });
  r.Handle("GET /dns_record/details/{domain}/{id}", [&s, authed, ok, not_found, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (rec.ID != req.PathValue("id")) continue;
      std::string rel = RelOf(rec.Name, zone->Name);
      return ok(res, {{"id", NumberOrText(rec.ID)}, {"type", rec.Type}, {"host", rel.empty() ? "@" : rel},
                      {"destination", rec.Value}, {"ttl", rec.TTL}});
    }
    not_found(res);
  });
  r.Handle("POST /dns_record/store/{domain}", [&s, authed, ok, not_found, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return not_found(res);
    auto rec = TXTOf(BodyJSON(req), *zone, "type", "host", "destination", false);
    if (!rec) return ReplyJSON(res, 200, R"({"error":2,"message":"Parametri non validi"})");
    ok(res, {{"id", NumberOrText(s.Data().Add(*rec))}});
  });
  r.Handle("DELETE /dns_record/remove/{domain}/{id}", [&s, authed, ok, not_found, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req) || !s.Data().RemoveID(req.PathValue("id"))) return not_found(res);
    ok(res, json::array());
  });
}

std::optional<Credential> KeyAuthCredential(std::string_view code, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "gcore") return Credential{{{"GCORE_PERMANENT_API_TOKEN", "good-gcore"}}, {{"gcore", root}}};
  if (code == "edgecenter") return Credential{{{"EDGECENTER_PERMANENT_API_TOKEN", "good-gcore"}}, {{"edgecenter", root}}};
  if (code == "leaseweb") return Credential{{{"LEASEWEB_API_KEY", "good-leaseweb"}}, {{"leaseweb", root}}};
  if (code == "luadns") {
    return Credential{{{"LUADNS_API_USERNAME", "ops@example.test"}, {"LUADNS_API_TOKEN", "good-luadns"}}, {{"luadns", root}}};
  }
  if (code == "zoneee") {
    return Credential{{{"ZONEEE_API_USER", "zone-user"}, {"ZONEEE_API_KEY", "good-zoneee"}, {"ZONEEE_ENDPOINT", root}}, {}};
  }
  if (code == "regfish") return Credential{{{"REGFISH_API_KEY", "good-regfish"}}, {{"regfish", root}}};
  if (code == "arvancloud") return Credential{{{"ARVANCLOUD_API_KEY", "Apikey good-arvancloud"}}, {{"arvancloud", root}}};
  if (code == "neodigit") return Credential{{{"NEODIGIT_TOKEN", "good-tcpanel"}}, {{"neodigit", root}}};
  if (code == "virtualname") return Credential{{{"VIRTUALNAME_TOKEN", "good-tcpanel"}}, {{"virtualname", root}}};
  if (code == "ibmcloud") {
    return Credential{{{"SOFTLAYER_USERNAME", "1234_ops@example.test"}, {"SOFTLAYER_API_KEY", "good-softlayer"}},
                      {{"ibmcloud", root}}};
  }
  if (code == "limacity") return Credential{{{"LIMACITY_API_KEY", "good-limacity"}}, {{"limacity", root}}};
  if (code == "easydns") {
    return Credential{{{"EASYDNS_TOKEN", "good-easydns-token"}, {"EASYDNS_KEY", "good-easydns-key"}, {"EASYDNS_ENDPOINT", root}}, {}};
  }
  if (code == "spaceship") {
    return Credential{{{"SPACESHIP_API_KEY", "good-spaceship-key"}, {"SPACESHIP_API_SECRET", "good-spaceship-secret"}},
                      {{"spaceship", root}}};
  }
  if (code == "alwaysdata") {
    return Credential{{{"ALWAYSDATA_API_KEY", "good-alwaysdata"}, {"ALWAYSDATA_ACCOUNT", "ops"}}, {{"alwaysdata", root}}};
  }
  if (code == "liquidweb") {
    return Credential{{{"LWAPI_USERNAME", "lw-user"}, {"LWAPI_PASSWORD", "good-liquidweb"}, {"LWAPI_URL", root}}, {}};
  }
  if (code == "uniteddomains") return Credential{{{"UNITEDDOMAINS_API_KEY", "pub1.good-uniteddomains"}}, {{"uniteddomains", root}}};
  if (code == "hostingnl") return Credential{{{"HOSTINGNL_API_KEY", "good-hostingnl"}}, {{"hostingnl", root}}};
  if (code == "octenium") return Credential{{{"OCTENIUM_API_KEY", "good-octenium"}}, {{"octenium", root}}};
  if (code == "rainyun") return Credential{{{"RAINYUN_API_KEY", "good-rainyun"}}, {{"rainyun", root}}};
  if (code == "webnamesca") {
    return Credential{{{"WEBNAMESCA_API_USER", "ops"}, {"WEBNAMESCA_API_KEY", "good-webnamesca"}}, {{"webnamesca", root}}};
  }
  if (code == "derak") return Credential{{{"DERAK_API_KEY", "good-derak"}}, {{"derak", root}}};
  if (code == "shellrent") {
    return Credential{{{"SHELLRENT_USERNAME", "ops"}, {"SHELLRENT_TOKEN", "good-shellrent"}}, {{"shellrent", root}}};
  }
  if (code == "bunny") return Credential{{{"BUNNY_API_KEY", "good-bunny"}}, {{"bunny", root}}};
  if (code == "mijnhost") return Credential{{{"MIJNHOST_API_KEY", "good-mijnhost"}}, {{"mijnhost", root}}};
  if (code == "ns1") return Credential{{{"NS1_API_KEY", "good-ns1"}}, {{"ns1", root}}};
  if (code == "porkbun") {
    return Credential{{{"PORKBUN_API_KEY", "good-porkbun-key"}, {"PORKBUN_SECRET_API_KEY", "good-porkbun-secret"}},
                      {{"porkbun", root}}};
  }
  if (code == "sakuracloud") {
    return Credential{{{"SAKURACLOUD_ACCESS_TOKEN", "good-sakura-token"},
                       {"SAKURACLOUD_ACCESS_TOKEN_SECRET", "good-sakura-secret"}},
                      {{"sakuracloud", root}}};
  }
  if (code == "servercow") {
    return Credential{{{"SERVERCOW_USERNAME", "good-servercow-user"}, {"SERVERCOW_PASSWORD", "good-servercow-password"}},
                      {{"servercow", root + "/dns/v1"}}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake
