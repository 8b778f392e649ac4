// Fakes of the JSON REST APIs.

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "base/strings.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;

}  // namespace

// Hetzner Cloud API: zones and RRSets, bearer token.
void SetUpHetzner(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer good-hetzner") return true;
    ReplyJSON(res, 401, R"({"error":{"code":"unauthorized","message":"unable to authenticate","details":{}}})");
    return false;
  };
  r.Handle("GET /v1/zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (req.Query().Has("name") && z.Name != req.Query().Get("name")) continue;
      zones.push_back({{"id", std::stoll(z.ID)}, {"name", z.Name}, {"mode", "primary"}, {"ttl", 3600}});
    }
    json out = {{"zones", zones},
                {"meta", {{"pagination", {{"page", 1}, {"per_page", 25}, {"previous_page", nullptr},
                                          {"next_page", nullptr}, {"last_page", 1}, {"total_entries", zones.size()}}}}}};
    ReplyJSON(res, 200, out.dump());
  });
  auto action = [&s, authed](bool add) {
    return [&s, authed, add](httpd::Request& req, httpd::Response& res) {
      if (!authed(req, res)) return;
      auto zone = s.Data().ZoneByID(req.PathValue("zone"));
      if (!zone || req.PathValue("type") != "TXT") {
        ReplyJSON(res, 404, R"({"error":{"code":"not_found","message":"zone not found","details":{}}})");
        return;
      }
      std::string name = FullName(std::string(req.PathValue("name")), zone->Name);
      json body = BodyJSON(req);
      if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) {
        ReplyJSON(res, 400, R"({"error":{"code":"invalid_input","message":"invalid input in field 'records'"}})");
        return;
      }
      if (!add && s.Data().At(name, "TXT").empty()) {
        ReplyJSON(res, 404, R"({"error":{"code":"not_found","message":"rrset not found","details":{}}})");
        return;
      }
      for (const auto& rec : body["records"]) {
        std::string v = Str(rec, "value");
        // TXT values are character strings in zone-file form.
        if (!IsQuoted(v)) {
          ReplyJSON(res, 422, R"({"error":{"code":"invalid_input","message":"invalid TXT record value"}})");
          return;
        }
        if (add) {
          s.Data().Remove(name, "TXT", Unquote(v));
          s.Data().Add({"", zone->Name, name, "TXT", Unquote(v), Int(body, "ttl", 3600), ""});
        } else {
          s.Data().Remove(name, "TXT", Unquote(v));
        }
      }
      json out = {{"action", {{"id", 4711}, {"command", add ? "add_rrset_records" : "remove_rrset_records"},
                              {"status", "running"}, {"progress", 0}, {"error", nullptr}}}};
      ReplyJSON(res, 201, out.dump());
    };
  };
  r.Handle("POST /v1/zones/{zone}/rrsets/{name}/{type}/actions/add_records", action(true));
  r.Handle("POST /v1/zones/{zone}/rrsets/{name}/{type}/actions/remove_records", action(false));
}

// Cloudflare v4: zones by name, DNS records with paging, bearer token or
// e-mail and global key.
void SetUpCloudflare(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    bool ok = req.Header().Get("Authorization") == "Bearer good-cloudflare" ||
              (req.Header().Get("X-Auth-Email") == "ops@example.test" && req.Header().Get("X-Auth-Key") == "good-key");
    if (!ok) {
      ReplyJSON(res, 403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}],"messages":[],"result":null})");
    }
    return ok;
  };
  auto envelope = [](const json& result, const json& info = nullptr) {
    json out = {{"success", true}, {"errors", json::array()}, {"messages", json::array()}, {"result", result}};
    if (!info.is_null()) out["result_info"] = info;
    return out.dump();
  };
  r.Handle("GET /client/v4/zones", [&s, authed, envelope](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json list = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (req.Query().Has("name") && z.Name != req.Query().Get("name")) continue;
      list.push_back({{"id", "cf" + z.ID}, {"name", z.Name}, {"status", "active"}});
    }
    ReplyJSON(res, 200, envelope(list, {{"page", 1}, {"per_page", 20}, {"count", list.size()},
                                        {"total_count", list.size()}, {"total_pages", 1}}));
  });
  auto zone_of = [&s](httpd::Request& req) {
    std::string id(req.PathValue("zone"));
    return id.starts_with("cf") ? s.Data().ZoneByID(id.substr(2)) : std::nullopt;
  };
  r.Handle("POST /client/v4/zones/{zone}/dns_records", [&s, authed, envelope, zone_of](httpd::Request& req,
                                                                                        httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) {
      ReplyJSON(res, 404, R"({"success":false,"errors":[{"code":7003,"message":"Could not route to /zones, perhaps your object identifier is invalid?"}],"messages":[],"result":null})");
      return;
    }
    json b = BodyJSON(req);
    std::string name = base::ToLowerASCII(Str(b, "name"));
    std::string content = Unquote(Str(b, "content"));
    int ttl = Int(b, "ttl", 1);
    if (ttl != 1 && ttl < 60) {
      ReplyJSON(res, 400, R"({"success":false,"errors":[{"code":9021,"message":"Invalid TTL. Must be between 60 and 86400 seconds, or 1 for Automatic."}],"messages":[],"result":null})");
      return;
    }
    for (const auto& rec : s.Data().At(name, "TXT")) {
      if (rec.Value == content) {
        ReplyJSON(res, 400, R"({"success":false,"errors":[{"code":81058,"message":"An identical record already exists."}],"messages":[],"result":null})");
        return;
      }
    }
    std::string id = s.Data().Add({"", zone->Name, name, "TXT", content, ttl, ""});
    ReplyJSON(res, 200, envelope({{"id", id}, {"name", name}, {"type", "TXT"}, {"content", Str(b, "content")}, {"ttl", ttl}}));
  });
  r.Handle("GET /client/v4/zones/{zone}/dns_records", [&s, authed, envelope, zone_of](httpd::Request& req,
                                                                                       httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) {
      ReplyJSON(res, 404, R"({"success":false,"errors":[{"code":7003,"message":"Could not route"}],"messages":[],"result":null})");
      return;
    }
    std::vector<json> matching;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (req.Query().Has("type") && rec.Type != req.Query().Get("type")) continue;
      if (req.Query().Has("name") && rec.Name != req.Query().Get("name")) continue;
      matching.push_back({{"id", rec.ID}, {"name", rec.Name}, {"type", rec.Type}, {"content", rec.Value}, {"ttl", rec.TTL}});
    }
    auto cut = Paginate(req, matching.size(), Paging::PageNumber, 1);
    auto items = Slice(matching, cut);
    ReplyJSON(res, 200, envelope(items, {{"page", cut.Page}, {"per_page", cut.Size}, {"count", items.size()},
                                         {"total_count", matching.size()}, {"total_pages", cut.Pages}}));
  });
  r.Handle("DELETE /client/v4/zones/{zone}/dns_records/{id}", [&s, authed, envelope](httpd::Request& req,
                                                                                      httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      ReplyJSON(res, 404, R"({"success":false,"errors":[{"code":81044,"message":"Record does not exist."}],"messages":[],"result":null})");
      return;
    }
    ReplyJSON(res, 200, envelope({{"id", std::string(req.PathValue("id"))}}));
  });
}

// DigitalOcean v2: domains, records with a name filter and links paging.
void SetUpDigitalOcean(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer good-digitalocean") return true;
    ReplyJSON(res, 401, R"({"id":"Unauthorized","message":"Unable to authenticate you"})");
    return false;
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"id":"not_found","message":"The resource you were accessing could not be found."})");
  };
  r.Handle("GET /v2/domains/{domain}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    ReplyJSON(res, 200, json({{"domain", {{"name", zone->Name}, {"ttl", 1800}, {"zone_file", ""}}}}).dump());
  });
  r.Handle("POST /v2/domains/{domain}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    json b = BodyJSON(req);
    std::string rel = Str(b, "name");
    if (rel.empty() || rel.ends_with("." + zone->Name)) {
      ReplyJSON(res, 422, R"({"id":"unprocessable_entity","message":"Name must be relative to the domain"})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(rel, zone->Name), Str(b, "type"), Str(b, "data"),
                                   Int(b, "ttl", 1800), ""});
    ReplyJSON(res, 201, json({{"domain_record", {{"id", std::stoll(id)}, {"type", Str(b, "type")}, {"name", rel},
                                                 {"data", Str(b, "data")}, {"ttl", Int(b, "ttl", 1800)}}}}).dump());
  });
  r.Handle("GET /v2/domains/{domain}/records", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return not_found(res);
    std::vector<json> matching;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (req.Query().Has("type") && rec.Type != req.Query().Get("type")) continue;
      // The name filter takes the full name.
      if (req.Query().Has("name") && rec.Name != req.Query().Get("name")) continue;
      matching.push_back({{"id", std::stoll(rec.ID)}, {"type", rec.Type}, {"name", RelOf(rec.Name, zone->Name)},
                          {"data", rec.Value}, {"ttl", rec.TTL}});
    }
    auto cut = Paginate(req, matching.size(), Paging::PageNumber, 1);
    json out = {{"domain_records", Slice(matching, cut)}, {"links", json::object()},
                {"meta", {{"total", matching.size()}}}};
    if (!cut.Next.empty()) {
      std::string next = s.Root() + "/v2/domains/" + zone->Name + "/records?page=" + cut.Next +
                         "&per_page=1&type=" + std::string(req.Query().Get("type")) + "&name=" +
                         std::string(req.Query().Get("name"));
      out["links"] = {{"pages", {{"next", next}}}};
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("DELETE /v2/domains/{domain}/records/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return not_found(res);
    res.WriteHeader(204);
  });
}

// deSEC: domains by owned name, RRsets read one by one and written in bulk.
void SetUpDeSEC(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Token good-desec") return true;
    ReplyJSON(res, 401, R"({"detail":"Invalid token."})");
    return false;
  };
  r.Handle("GET /api/v1/domains/{$}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json list = json::array();
    if (auto zone = s.Data().ZoneOf(req.Query().Get("owns_qname"))) {
      list.push_back({{"name", zone->Name}, {"minimum_ttl", 3600}, {"created", "2026-01-01T00:00:00Z"}});
    }
    ReplyJSON(res, 200, list.dump());
  });
  r.Handle("GET /api/v1/domains/{domain}/rrsets/{sub}/{type}/{$}", [&s, authed](httpd::Request& req,
                                                                               httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    std::string sub(req.PathValue("sub"));
    std::string name = FullName(sub == "@" ? "" : sub, zone ? zone->Name : "");
    auto recs = zone ? s.Data().At(name, std::string(req.PathValue("type"))) : std::vector<Record>{};
    if (recs.empty()) {
      ReplyJSON(res, 404, R"({"detail":"Not found."})");
      return;
    }
    json records = json::array();
    for (const auto& rec : recs) records.push_back("\"" + rec.Value + "\"");
    ReplyJSON(res, 200, json({{"domain", zone->Name}, {"subname", sub == "@" ? "" : sub}, {"name", name + "."},
                              {"type", "TXT"}, {"records", records}, {"ttl", recs.front().TTL}}).dump());
  });
  r.Handle("PUT /api/v1/domains/{domain}/rrsets/{$}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    json b = BodyJSON(req);
    if (!zone || !b.is_array()) {
      ReplyJSON(res, 400, R"({"detail":"Invalid input."})");
      return;
    }
    for (const auto& set : b) {
      if (Int(set, "ttl") < 3600) {
        ReplyJSON(res, 400, R"([{"ttl":["Ensure this value is greater than or equal to 3600."]}])");
        return;
      }
      for (const auto& v : set["records"]) {
        if (!v.is_string() || !IsQuoted(v.get<std::string>())) {
          ReplyJSON(res, 400, R"([{"records":["Invalid TXT record content: missing quotes."]}])");
          return;
        }
      }
    }
    for (const auto& set : b) {
      std::string name = FullName(Str(set, "subname"), zone->Name);
      s.Data().Remove(name, Str(set, "type"));
      for (const auto& v : set["records"]) {
        s.Data().Add({"", zone->Name, name, Str(set, "type"), Unquote(v.get<std::string>()), Int(set, "ttl"), ""});
      }
    }
    ReplyJSON(res, 200, b.dump());
  });
}

// Vultr v2: domains, records with cursor paging.
void SetUpVultr(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer good-vultr") return true;
    ReplyJSON(res, 401, R"({"error":"Invalid API token.","status":401})");
    return false;
  };
  r.Handle("GET /v2/domains/{domain}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) {
      ReplyJSON(res, 404, R"({"error":"Invalid domain.","status":404})");
      return;
    }
    ReplyJSON(res, 200, json({{"domain", {{"domain", zone->Name}, {"date_created", "2026-01-01T00:00:00+00:00"},
                                          {"dns_sec", "disabled"}}}}).dump());
  });
  r.Handle("POST /v2/domains/{domain}/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    json b = BodyJSON(req);
    if (!zone || (Str(b, "type") == "TXT" && !IsQuoted(Str(b, "data")))) {
      ReplyJSON(res, 400, R"({"error":"Unable to create record: TXT data must be quoted","status":400})");
      return;
    }
    std::string id = "rec-" + s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), Str(b, "type"),
                                            Unquote(Str(b, "data")), Int(b, "ttl", 300), ""});
    ReplyJSON(res, 201, json({{"record", {{"id", id}, {"type", Str(b, "type")}, {"name", Str(b, "name")},
                                          {"data", Str(b, "data")}, {"priority", 0}, {"ttl", Int(b, "ttl", 300)}}}}).dump());
  });
  r.Handle("GET /v2/domains/{domain}/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) {
      ReplyJSON(res, 404, R"({"error":"Invalid domain.","status":404})");
      return;
    }
    auto all = s.Data().Records(zone->Name);
    auto cut = Paginate(req, all.size(), Paging::Cursor, 2);
    json list = json::array();
    for (std::size_t i = cut.Begin; i < cut.End; i++) {
      list.push_back({{"id", "rec-" + all[i].ID}, {"type", all[i].Type}, {"name", RelOf(all[i].Name, zone->Name)},
                      {"data", all[i].Type == "TXT" ? "\"" + all[i].Value + "\"" : all[i].Value},
                      {"priority", 0}, {"ttl", all[i].TTL}});
    }
    ReplyJSON(res, 200, json({{"records", list}, {"meta", {{"total", all.size()}, {"links", {{"next", cut.Next}, {"prev", ""}}}}}}).dump());
  });
  r.Handle("DELETE /v2/domains/{domain}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string id(req.PathValue("id"));
    if (!id.starts_with("rec-") || !s.Data().RemoveID(id.substr(4))) {
      ReplyJSON(res, 404, R"({"error":"Invalid record.","status":404})");
      return;
    }
    res.WriteHeader(204);
  });
}

// Linode v4: domains and records with page paging.
void SetUpLinode(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer good-linode") return true;
    ReplyJSON(res, 401, R"({"errors":[{"reason":"Invalid Token"}]})");
    return false;
  };
  auto paged = [](httpd::Request& req, const std::vector<json>& all) {
    auto cut = Paginate(req, all.size(), Paging::PageNumber, 2, {.Size = "page_size"});
    return json({{"data", Slice(all, cut)}, {"page", cut.Page}, {"pages", cut.Pages}, {"results", all.size()}}).dump();
  };
  r.Handle("GET /v4/domains", [&s, authed, paged](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) {
      all.push_back({{"id", std::stoll(z.ID)}, {"domain", z.Name}, {"type", "master"}, {"status", "active"}});
    }
    ReplyJSON(res, 200, paged(req, all));
  });
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("id")); };
  r.Handle("GET /v4/domains/{id}/records", [&s, authed, paged, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) {
      ReplyJSON(res, 404, R"({"errors":[{"reason":"Not found"}]})");
      return;
    }
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      all.push_back({{"id", std::stoll(rec.ID)}, {"type", rec.Type}, {"name", RelOf(rec.Name, zone->Name)},
                     {"target", rec.Value}, {"ttl_sec", rec.TTL}});
    }
    ReplyJSON(res, 200, paged(req, all));
  });
  r.Handle("POST /v4/domains/{id}/records", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    json b = BodyJSON(req);
    if (!zone || Str(b, "type").empty()) {
      ReplyJSON(res, 400, R"({"errors":[{"reason":"type is required","field":"type"}]})");
      return;
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), Str(b, "type"),
                                   Str(b, "target"), Int(b, "ttl_sec", 0), ""});
    ReplyJSON(res, 200, json({{"id", std::stoll(id)}, {"type", Str(b, "type")}, {"name", Str(b, "name")},
                              {"target", Str(b, "target")}, {"ttl_sec", Int(b, "ttl_sec", 0)}}).dump());
  });
  r.Handle("DELETE /v4/domains/{id}/records/{rid}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("rid"))) {
      ReplyJSON(res, 404, R"({"errors":[{"reason":"Not found"}]})");
      return;
    }
    ReplyJSON(res, 200, "{}");
  });
}

// Scaleway Domains and DNS v2beta1: zones and record changes.
void SetUpScaleway(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("X-Auth-Token") == "good-scaleway") return true;
    ReplyJSON(res, 401, R"({"message":"authentication is denied","method":"api_key","reason":"invalid_argument","type":"denied_authentication"})");
    return false;
  };
  r.Handle("GET /domain/v2beta1/dns-zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json list = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (req.Query().Has("dns_zone") && z.Name != req.Query().Get("dns_zone")) continue;
      if (req.Query().Has("project_id") && req.Query().Get("project_id") != "proj-1") continue;
      list.push_back({{"domain", z.Name}, {"subdomain", ""}, {"ns", json::array()}, {"status", "active"},
                      {"project_id", "proj-1"}});
    }
    ReplyJSON(res, 200, json({{"dns_zones", list}, {"total_count", list.size()}}).dump());
  });
  r.Handle("PATCH /domain/v2beta1/dns-zones/{zone}/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    json b = BodyJSON(req);
    if (!zone || !b.contains("changes") || !b["changes"].is_array()) {
      ReplyJSON(res, 400, R"js({"message":"invalid argument(s)","type":"invalid_arguments"})js");
      return;
    }
    json changed = json::array();
    for (const auto& c : b["changes"]) {
      if (c.contains("add")) {
        for (const auto& rec : c["add"]["records"]) {
          s.Data().Add({"", zone->Name, FullName(Str(rec, "name"), zone->Name), Str(rec, "type"),
                        Unquote(Str(rec, "data")), Int(rec, "ttl", 3600), ""});
          changed.push_back(rec);
        }
      } else if (c.contains("delete")) {
        const auto& id = c["delete"]["id_fields"];
        if (s.Data().Remove(FullName(Str(id, "name"), zone->Name), Str(id, "type"), Unquote(Str(id, "data"))) == 0) {
          ReplyJSON(res, 404, R"({"message":"resource is not found","resource":"dns_record","resource_id":"","type":"not_found"})");
          return;
        }
      }
    }
    ReplyJSON(res, 200, json({{"records", changed}}).dump());
  });
}

// GoDaddy v1: domains, records by type and name, sso-key authentication.
void SetUpGoDaddy(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "sso-key good-key:good-godaddy") return true;
    ReplyJSON(res, 401, R"({"code":"UNABLE_TO_AUTHENTICATE","message":"Unable to authenticate"})");
    return false;
  };
  r.Handle("GET /v1/domains/{domain}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string d(req.PathValue("domain"));
    if (d.find('_') != std::string::npos) {
      ReplyJSON(res, 422, R"({"code":"INVALID_BODY","message":"Request body doesn't fulfill schema"})");
      return;
    }
    auto zone = s.Data().ZoneByName(d);
    if (!zone) {
      ReplyJSON(res, 404, R"({"code":"NOT_FOUND","message":"The given domain is not registered, or does not have a zone file"})");
      return;
    }
    ReplyJSON(res, 200, json({{"domain", zone->Name}, {"domainId", std::stoll(zone->ID)}, {"status", "ACTIVE"}}).dump());
  });
  auto ttl_ok = [](const json& rec, httpd::Response& res) {
    if (Int(rec, "ttl", 3600) >= 600) return true;
    ReplyJSON(res, 422, R"({"code":"INVALID_BODY","message":"ttl must be at least 600"})");
    return false;
  };
  r.Handle("PATCH /v1/domains/{domain}/records", [&s, authed, ttl_ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    json b = BodyJSON(req);
    if (!zone || !b.is_array()) {
      ReplyJSON(res, 422, R"({"code":"INVALID_BODY","message":"Request body doesn't fulfill schema"})");
      return;
    }
    for (const auto& rec : b) {
      if (!ttl_ok(rec, res)) return;
    }
    for (const auto& rec : b) {
      s.Data().Add({"", zone->Name, FullName(Str(rec, "name"), zone->Name), Str(rec, "type"), Str(rec, "data"),
                    Int(rec, "ttl", 3600), ""});
    }
    ReplyJSON(res, 200, "");
  });
  r.Handle("GET /v1/domains/{domain}/records/{type}/{name}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    json list = json::array();
    if (zone) {
      std::string name(req.PathValue("name"));
      for (const auto& rec : s.Data().At(FullName(name, zone->Name), std::string(req.PathValue("type")))) {
        list.push_back({{"data", rec.Value}, {"name", name}, {"ttl", rec.TTL}, {"type", rec.Type}});
      }
    }
    ReplyJSON(res, 200, list.dump());
  });
  r.Handle("PUT /v1/domains/{domain}/records/{type}/{name}", [&s, authed, ttl_ok](httpd::Request& req,
                                                                                httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    json b = BodyJSON(req);
    if (!zone || !b.is_array()) {
      ReplyJSON(res, 422, R"({"code":"INVALID_BODY","message":"Request body doesn't fulfill schema"})");
      return;
    }
    for (const auto& rec : b) {
      if (!ttl_ok(rec, res)) return;
    }
    std::string name = FullName(std::string(req.PathValue("name")), zone->Name);
    std::string type(req.PathValue("type"));
    s.Data().Remove(name, type);
    for (const auto& rec : b) s.Data().Add({"", zone->Name, name, type, Str(rec, "data"), Int(rec, "ttl", 3600), ""});
    ReplyJSON(res, 200, "");
  });
  r.Handle("DELETE /v1/domains/{domain}/records/{type}/{name}", [&s, authed](httpd::Request& req,
                                                                            httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    std::string name = zone ? FullName(std::string(req.PathValue("name")), zone->Name) : "";
    if (!zone || s.Data().Remove(name, std::string(req.PathValue("type"))) == 0) {
      ReplyJSON(res, 404, R"({"code":"NOT_FOUND","message":"Record not found"})");
      return;
    }
    res.WriteHeader(204);
  });
}

// IONOS hosting DNS v1: zones, records filtered by name and type.
void SetUpIonos(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("X-API-Key") == "pub.good-ionos") return true;
    ReplyJSON(res, 401, R"([{"code":"UNAUTHORIZED","message":"The customer is not authorized to do this operation."}])");
    return false;
  };
  auto zone_id = [](const Zone& z) { return "a1b2c3d4-0000-4000-8000-0000000000" + z.ID; };
  auto zone_of = [&s, zone_id](httpd::Request& req) -> std::optional<Zone> {
    for (const auto& z : s.Data().Zones()) {
      if (zone_id(z) == req.PathValue("zone")) return z;
    }
    return std::nullopt;
  };
  r.Handle("GET /dns/v1/zones", [&s, authed, zone_id](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json list = json::array();
    for (const auto& z : s.Data().Zones()) list.push_back({{"name", z.Name}, {"id", zone_id(z)}, {"type", "NATIVE"}});
    ReplyJSON(res, 200, list.dump());
  });
  r.Handle("GET /dns/v1/zones/{zone}", [&s, authed, zone_of, zone_id](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) {
      ReplyJSON(res, 404, R"([{"code":"ZONE_NOT_FOUND","message":"Zone not found."}])");
      return;
    }
    json recs = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (req.Query().Has("recordType") && rec.Type != req.Query().Get("recordType")) continue;
      if (req.Query().Has("recordName") && rec.Name != req.Query().Get("recordName")) continue;
      // TXT content comes back in quotes.
      recs.push_back({{"name", rec.Name}, {"rootName", zone->Name}, {"type", rec.Type},
                      {"content", rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value}, {"ttl", rec.TTL},
                      {"prio", 0}, {"disabled", false}, {"id", "rec-" + rec.ID}});
    }
    ReplyJSON(res, 200, json({{"name", zone->Name}, {"id", zone_id(*zone)}, {"type", "NATIVE"}, {"records", recs}}).dump());
  });
  r.Handle("POST /dns/v1/zones/{zone}/records", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    json b = BodyJSON(req);
    if (!zone || !b.is_array()) {
      ReplyJSON(res, 400, R"([{"code":"INVALID_RECORDS","message":"Records are not valid."}])");
      return;
    }
    json created = json::array();
    for (const auto& rec : b) {
      std::string name = Str(rec, "name");
      if (!name.ends_with(zone->Name)) {
        ReplyJSON(res, 400, R"([{"code":"INVALID_RECORD","message":"Record name must end with the zone name."}])");
        return;
      }
      std::string id = s.Data().Add({"", zone->Name, name, Str(rec, "type"), Unquote(Str(rec, "content")),
                                     Int(rec, "ttl", 3600), ""});
      json c = rec;
      c["id"] = "rec-" + id;
      created.push_back(c);
    }
    ReplyJSON(res, 201, created.dump());
  });
  r.Handle("DELETE /dns/v1/zones/{zone}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string id(req.PathValue("id"));
    if (!id.starts_with("rec-") || !s.Data().RemoveID(id.substr(4))) {
      ReplyJSON(res, 404, R"([{"code":"RECORD_NOT_FOUND","message":"Record not found."}])");
      return;
    }
    res.WriteHeader(200);
  });
}

}  // namespace quorvane::acme::providers::fake
