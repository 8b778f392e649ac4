// Fakes of hosting panels and self-hosted DNS and IPAM servers, each from
// its vendor's published API reference: paths, methods, authentication,
// answers and the documented refusals.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/pki_testing.h"
#include "httpd/request.h"
#include "httpd/tls.h"
#include "httpd/values.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;

std::string Lower(std::string_view name) {
  std::string n = base::ToLowerASCII(name);
  if (n.ends_with('.')) n.pop_back();
  return n;
}

// Accepts requests with HTTP basic authentication of user and password;
// refuses the others with status 401 and body.
bool BasicAuthed(httpd::Request& req, httpd::Response& res, std::string_view user, std::string_view password,
                 std::string_view content_type, std::string_view body) {
  std::string want = "Basic " + base::EncodeBase64(std::string(user) + ":" + std::string(password));
  if (req.Header().Get("Authorization") == want) return true;
  res.Header().Set("Content-Type", std::string(content_type));
  res.Header().Set("WWW-Authenticate", "Basic realm=\"api\"");
  res.WriteHeader(401);
  res.Write(body);
  return false;
}

// Makes the TXT values at name exactly values.
void SetTXT(Store& store, const std::string& zone, const std::string& name, const std::vector<std::string>& values,
            int ttl) {
  auto had = store.TXT(name);
  for (const auto& v : had) {
    if (std::find(values.begin(), values.end(), v) == values.end()) store.Remove(name, "TXT", v);
  }
  for (const auto& v : values) {
    if (std::find(had.begin(), had.end(), v) == had.end()) store.Add({"", zone, name, "TXT", v, ttl, ""});
  }
}

}  // namespace

Result<std::unique_ptr<httpd::Server>> ServeTLS(Server& fake) {
  const auto& pki = httpd::TestPKI::Shared();
  QV_ASSIGN_OR_RETURN(auto cert, httpd::Certificate::LoadFiles(pki.ServerCertA, pki.ServerKeyA));
  QV_ASSIGN_OR_RETURN(auto server, httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                                          .Handler = fake.Routes().AsHandler(),
                                                          .TLS = httpd::TLSOptions{.GetCertificate = [cert] { return cert; }}}));
  fake.SetMaterial("tls_addr", server->Addr());
  return server;
}

std::string TestCAFile() { return httpd::TestPKI::Shared().CACert.string(); }

void SetUpInfoblox(Server& s) {
  const std::string wapi = "/wapi/v2.11";
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    return BasicAuthed(req, res, "admin", "good-infoblox", "text/html",
                       "<html><head><title>401 Authorization Required</title></head><body>Authorization Required</body></html>");
  };
  auto wapi_error = [](httpd::Response& res, int status, std::string error, std::string code, std::string text) {
    ReplyJSON(res, status, json{{"Error", std::move(error)}, {"code", std::move(code)}, {"text", std::move(text)}}.dump());
  };
  auto ref_of = [](const Record& r) {
    return "record:txt/" + base::EncodeBase64(r.ID) + ":" + r.Name + "/External";
  };
  s.Routes().Handle("POST " + wapi + "/record:txt", [&s, authed, wapi_error, ref_of](httpd::Request& req,
                                                                                     httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    std::string name = Lower(Str(b, "name"));
    auto zone = s.Data().ZoneOf(name);
    if (Str(b, "view") != "External") {
      return wapi_error(res, 400, "AdmConDataNotFoundError: View not found", "Client.Ibap.Data.NotFound",
                        "View " + Str(b, "view") + " not found");
    }
    if (!zone || Str(b, "text").empty()) {
      return wapi_error(res, 400, "AdmConDataError: None (IBDataConflictError: IB.Data.Conflict:The action is not allowed. A parent was not found.)",
                        "Client.Ibap.Data.Conflict", "The action is not allowed. A parent was not found.");
    }
    Record r{"", zone->Name, name, "TXT", Str(b, "text"), Int(b, "ttl", 3600), ""};
    r.ID = s.Data().Add(r);
    ReplyJSON(res, 201, json(ref_of(r)).dump());
  });
  s.Routes().Handle("GET " + wapi + "/record:txt", [&s, authed, ref_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name = Lower(req.Query().Get("name"));
    std::vector<json> all;
    for (const auto& r : s.Data().At(name, "TXT")) {
      if (req.Query().Get("view") != "External") continue;
      all.push_back({{"_ref", ref_of(r)}, {"name", r.Name}, {"text", r.Value}, {"view", "External"}});
    }
    // One record a page; the page id is opaque to the client.
    std::string page_id(req.Query().Get("_page_id"));
    std::size_t at = page_id.starts_with("pg-") ? base::ParseInt(page_id.substr(3)).value_or(0) : 0;
    json out = {{"result", json::array()}};
    if (at < all.size()) out["result"].push_back(all[at]);
    if (at + 1 < all.size()) out["next_page_id"] = "pg-" + std::to_string(at + 1);
    ReplyJSON(res, 200, out.dump());
  });
  s.Routes().Handle("DELETE " + wapi + "/{ref...}", [&s, authed, wapi_error](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string ref(req.PathValue("ref"));
    auto colon = ref.find(':', std::string_view("record:txt/").size());
    auto id = ref.starts_with("record:txt/") && colon != std::string::npos
                  ? base::DecodeBase64(ref.substr(11, colon - 11))
                  : Result<std::string>(Error("bad"));
    if (!id || !s.Data().RemoveID(*id)) {
      return wapi_error(res, 404, "AdmConDataNotFoundError: Reference " + ref + " not found",
                        "Client.Ibap.Data.NotFound", "Reference " + ref + " not found");
    }
    ReplyJSON(res, 200, json(ref).dump());
  });
}

void SetUpPlesk(Server& s) {
  // Sites are the account's zones, numbered by their position.
  s.Routes().Handle("POST /enterprise/control/agent.php", [&s](httpd::Request& req, httpd::Response& res) {
    auto reply = [&res](const pugi::xml_document& doc) {
      std::ostringstream out;
      doc.save(out, "", pugi::format_raw);
      res.Header().Set("Content-Type", "text/xml");
      res.Write(out.str());
    };
    pugi::xml_document answer;
    auto packet = answer.append_child("packet");
    packet.append_attribute("version") = "1.6.9.1";
    if (req.Header().Get("HTTP_AUTH_LOGIN") != "plesk-admin" || req.Header().Get("HTTP_AUTH_PASSWD") != "good-plesk") {
      auto sys = packet.append_child("system");
      sys.append_child("status").text().set("error");
      sys.append_child("errcode").text().set("1001");
      sys.append_child("errtext").text().set("Authentication failed - wrong password.");
      return reply(answer);
    }
    auto body = req.ReadAllBody();
    pugi::xml_document in;
    if (!body || !in.load_string(body->c_str())) {
      auto sys = packet.append_child("system");
      sys.append_child("status").text().set("error");
      sys.append_child("errcode").text().set("1014");
      sys.append_child("errtext").text().set("Parser error: Request is invalid.");
      return reply(answer);
    }
    auto site_id = [&s](const std::string& name) -> std::string {
      auto zones = s.Data().Zones();
      for (std::size_t i = 0; i < zones.size(); i++) {
        if (zones[i].Name == name) return std::to_string(i + 1);
      }
      return "";
    };
    auto zone_of_id = [&s](const std::string& id) -> std::optional<Zone> {
      auto n = base::ParseInt(id);
      auto zones = s.Data().Zones();
      if (!n || *n < 1 || static_cast<std::size_t>(*n) > zones.size()) return std::nullopt;
      return zones[static_cast<std::size_t>(*n - 1)];
    };
    auto failed = [](pugi::xml_node op, const char* code, const char* text) {
      auto r = op.append_child("result");
      r.append_child("status").text().set("error");
      r.append_child("errcode").text().set(code);
      r.append_child("errtext").text().set(text);
    };
    auto record_id = [&s](const Record& r) {
      // Numeric ids as Plesk has them, whatever the store calls them.
      auto all = s.Data().Records();
      for (std::size_t i = 0; i < all.size(); i++) {
        if (all[i].ID == r.ID) return std::to_string(1000 + i);
      }
      return std::string();
    };
    auto in_packet = in.child("packet");
    if (auto get = in_packet.child("site").child("get")) {
      auto op = packet.append_child("site").append_child("get");
      std::string name = get.child("filter").child("name").text().as_string();
      std::string id = site_id(name);
      if (id.empty()) {
        failed(op, "1013", "Site does not exist");
      } else {
        auto r = op.append_child("result");
        r.append_child("status").text().set("ok");
        r.append_child("filter-id").text().set(name.c_str());
        r.append_child("id").text().set(id.c_str());
        r.append_child("data").append_child("gen_info").append_child("name").text().set(name.c_str());
      }
    } else if (auto add = in_packet.child("dns").child("add_rec")) {
      auto op = packet.append_child("dns").append_child("add_rec");
      auto zone = zone_of_id(add.child("site-id").text().as_string());
      std::string host = add.child("host").text().as_string();
      if (!zone || std::string(add.child("type").text().as_string()) != "TXT" || host.ends_with(zone ? zone->Name : "")) {
        failed(op, "1015", "Invalid record");
      } else {
        Record rec{"", zone->Name, FullName(host, zone->Name), "TXT", add.child("value").text().as_string(), 300, ""};
        rec.ID = s.Data().Add(rec);
        auto r = op.append_child("result");
        r.append_child("status").text().set("ok");
        r.append_child("id").text().set(record_id(rec).c_str());
      }
    } else if (auto get_rec = in_packet.child("dns").child("get_rec")) {
      auto op = packet.append_child("dns").append_child("get_rec");
      auto id = std::string(get_rec.child("filter").child("site-id").text().as_string());
      auto zone = zone_of_id(id);
      if (!zone) {
        failed(op, "1013", "Site does not exist");
      } else {
        for (const auto& rec : s.Data().Records(zone->Name)) {
          auto r = op.append_child("result");
          r.append_child("status").text().set("ok");
          r.append_child("id").text().set(record_id(rec).c_str());
          auto data = r.append_child("data");
          data.append_child("site-id").text().set(id.c_str());
          data.append_child("type").text().set(rec.Type.c_str());
          data.append_child("host").text().set((rec.Name + ".").c_str());
          data.append_child("value").text().set(rec.Value.c_str());
          data.append_child("opt");
        }
      }
    } else if (auto del = in_packet.child("dns").child("del_rec")) {
      auto op = packet.append_child("dns").append_child("del_rec");
      std::string want = del.child("filter").child("id").text().as_string();
      std::optional<Record> found;
      for (const auto& rec : s.Data().Records()) {
        if (record_id(rec) == want) found = rec;
      }
      if (!found) {
        failed(op, "1013", "Record does not exist");
      } else {
        s.Data().RemoveID(found->ID);
        auto r = op.append_child("result");
        r.append_child("status").text().set("ok");
        r.append_child("id").text().set(want.c_str());
      }
    } else {
      auto sys = packet.append_child("system");
      sys.append_child("status").text().set("error");
      sys.append_child("errcode").text().set("1014");
      sys.append_child("errtext").text().set("Parser error: Request is invalid.");
    }
    reply(answer);
  });
}

void SetUpVinylDNS(Server& s) {
  // A change fails with this message once material "job" is "fail".
  s.SetMaterial("job_message", "DNS backend refused the update: REFUSED");
  // Requests are signed with SigV4 under the service name "VinylDNS".
  auto signed_ok = [](httpd::Request& req, const std::string& body) {
    std::string auth(req.Header().Get("Authorization"));
    std::string date(req.Header().Get("X-Amz-Date"));
    if (auth.find("Credential=vinyl-access/") == std::string::npos || date.size() != 16) return false;
    auto t = base::ParseRFC3339(date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" +
                                date.substr(9, 2) + ":" + date.substr(11, 2) + ":" + date.substr(13, 2) + "Z");
    if (!t) return false;
    SigV4Request sreq{.Method = req.Method(), .Host = std::string(req.Header().Get("Host")), .Path = req.RawPath(),
                      .Query = {}, .Header = {}, .Body = body};
    for (const auto& [k, vs] : httpd::ParseQueryLenient(req.RawQuery())) {
      for (const auto& v : vs) sreq.Query.emplace_back(k, v);
    }
    auto want = SignV4(sreq, {"vinyl-access", "good-vinyldns", ""}, "us-east-1", "VinylDNS", *t);
    return want.front().second == auth;
  };
  auto refuse = [](httpd::Response& res) {
    res.Header().Set("Content-Type", "text/plain");
    res.WriteHeader(401);
    res.Write("Authentication Failed: Request signature could not be validated");
  };
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("z-") ? s.Data().ZoneByID(id.substr(2)) : std::nullopt;
  };
  auto set_name = [](const Record& r, const Zone& z) { return r.Name == z.Name ? z.Name + "." : RelOf(r.Name, z.Name); };
  auto set_id = [](const std::string& name, const std::string& type) { return "rs-" + base::EncodeBase64(name + " " + type); };
  auto changes = std::make_shared<std::atomic<int>>(0);
  auto change = [changes](httpd::Response& res, const std::string& sid, const char* kind) {
    int n = ++*changes;
    ReplyJSON(res, 202, json{{"id", "ch-" + std::to_string(n)}, {"status", "Pending"}, {"changeType", kind},
                             {"recordSet", {{"id", sid}}}}.dump());
  };
  // "/zones/name/{name}" and "/zones/{zone}/recordsets" share one pattern.
  auto by_name = [&s](httpd::Request& req, httpd::Response& res) {
    std::string name = Lower(req.PathValue("what"));
    auto z = s.Data().ZoneByName(name);
    if (!z) return ReplyJSON(res, 404, json("Zone with name " + name + " does not exist").dump());
    ReplyJSON(res, 200, json{{"zone", {{"id", "z-" + z->ID}, {"name", z->Name + "."}, {"status", "Active"}}}}.dump());
  };
  s.Routes().Handle("GET /zones/{zone}/{what}", [&s, signed_ok, refuse, zone_of, set_name, set_id, by_name](
                                                    httpd::Request& req, httpd::Response& res) {
    if (!signed_ok(req, "")) return refuse(res);
    if (req.PathValue("zone") == "name") return by_name(req, res);
    if (req.PathValue("what") != "recordsets") return ReplyJSON(res, 404, json("Not found").dump());
    auto z = zone_of(req);
    if (!z) return ReplyJSON(res, 404, json("Zone not found").dump());
    std::string filter(req.Query().Get("recordNameFilter"));
    std::vector<json> sets;
    std::map<std::string, std::size_t> at;
    for (const auto& r : s.Data().Records(z->Name)) {
      std::string name = set_name(r, *z);
      if (!filter.empty() && name != filter) continue;
      std::string key = name + " " + r.Type;
      if (!at.contains(key)) {
        at[key] = sets.size();
        sets.push_back({{"id", set_id(name, r.Type)}, {"zoneId", "z-" + z->ID}, {"name", name}, {"type", r.Type},
                        {"ttl", r.TTL}, {"records", json::array()}, {"status", "Active"}});
      }
      sets[at[key]]["records"].push_back(r.Type == "TXT" ? json{{"text", r.Value}} : json{{"address", r.Value}});
    }
    auto cut = Paginate(req, sets.size(), Paging::Cursor, 1, {.Limit = "maxItems", .Cursor = "startFrom"});
    json out = {{"recordSets", Slice(sets, cut)}, {"maxItems", 100}};
    if (!cut.Next.empty()) out["nextId"] = cut.Next;
    ReplyJSON(res, 200, out.dump());
  });
  auto write = [&s, signed_ok, refuse, zone_of, set_id, change](httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadAllBody();
    std::string text = body ? *body : "";
    if (!signed_ok(req, text)) return refuse(res);
    auto z = zone_of(req);
    if (!z) return ReplyJSON(res, 404, json("Zone not found").dump());
    if (req.Method() == "DELETE") {
      std::string sid(req.PathValue("set"));
      for (const auto& r : s.Data().Records(z->Name)) {
        std::string name = r.Name == z->Name ? z->Name + "." : RelOf(r.Name, z->Name);
        if (r.Type == "TXT" && set_id(name, "TXT") == sid) s.Data().RemoveID(r.ID);
      }
      return change(res, sid, "Delete");
    }
    json b = json::parse(text, nullptr, false);
    std::string name = Str(b, "name");
    if (Str(b, "type") != "TXT" || !b.contains("records") || !b["records"].is_array() || Str(b, "zoneId") != "z-" + z->ID) {
      return ReplyJSON(res, 400, json("Invalid record set").dump());
    }
    std::string sid = set_id(name, "TXT");
    if (req.Method() == "PUT" && (req.PathValue("set") != sid || Str(b, "id") != sid)) {
      return ReplyJSON(res, 404, json("RecordSet not found").dump());
    }
    std::string full = name == z->Name + "." ? z->Name : FullName(name, z->Name);
    if (req.Method() == "POST" && !s.Data().At(full, "TXT").empty()) {
      return ReplyJSON(res, 409, json("RecordSet with name " + name + " and type TXT already exists").dump());
    }
    std::vector<std::string> values;
    for (const auto& r : b["records"]) values.push_back(Str(r, "text"));
    SetTXT(s.Data(), z->Name, full, values, Int(b, "ttl", 300));
    change(res, sid, req.Method() == "POST" ? "Create" : "Update");
  };
  s.Routes().Handle("POST /zones/{zone}/recordsets", write);
  s.Routes().Handle("PUT /zones/{zone}/recordsets/{set}", write);
  s.Routes().Handle("DELETE /zones/{zone}/recordsets/{set}", write);
  s.Routes().Handle("GET /zones/{zone}/recordsets/{set}/changes/{change}", [&s, signed_ok, refuse](httpd::Request& req,
                                                                                                 httpd::Response& res) {
    if (!signed_ok(req, "")) return refuse(res);
    const bool fail = s.Material("job") == "fail";
    json out = {{"id", std::string(req.PathValue("change"))}, {"status", fail ? "Failed" : "Complete"}};
    if (fail) out["systemMessage"] = s.Material("job_message");
    ReplyJSON(res, 200, out.dump());
  });
}

void SetUpMailInABox(Server& s) {
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    return BasicAuthed(req, res, "admin@box.example.test", "good-mailinabox", "application/json",
                       R"({"status":"invalid","reason":"Incorrect email address or password."})");
  };
  s.Routes().Handle("/admin/dns/custom/{qname}/{rtype}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name = Lower(req.PathValue("qname"));
    std::string type(req.PathValue("rtype"));
    auto zone = s.Data().ZoneOf(name);
    auto text = [&res](int status, std::string body) {
      res.Header().Set("Content-Type", "text/plain");
      res.WriteHeader(status);
      res.Write(body);
    };
    if (req.Method() == "GET") {
      json out = json::array();
      for (const auto& r : s.Data().At(name, type)) out.push_back({{"qname", r.Name}, {"rtype", r.Type}, {"value", r.Value}});
      return ReplyJSON(res, 200, out.dump());
    }
    auto body = req.ReadAllBody();
    std::string value(base::TrimSpace(body ? *body : ""));
    if (!zone) return text(400, "No zone for " + name);
    if (req.Method() == "POST") {
      if (value.empty()) return text(400, "No value for the record provided.");
      s.Data().Add({"", zone->Name, name, type, value, 3600, ""});
      return text(200, "updated DNS: " + zone->Name);
    }
    if (req.Method() == "DELETE") {
      int n = s.Data().Remove(name, type, value);
      return text(200, n > 0 ? "updated DNS: " + zone->Name : "OK");
    }
    text(405, "Method Not Allowed");
  });
}

void SetUpDirectAdmin(Server& s) {
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    return BasicAuthed(req, res, "da-user", "good-directadmin", "application/json",
                       R"({"error":"Unauthorized","result":"Invalid login. Please verify your Username and Password"})");
  };
  s.Routes().Handle("GET /CMD_API_SHOW_DOMAINS", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back(z.Name);
    ReplyJSON(res, 200, out.dump());
  });
  s.Routes().Handle("/CMD_API_DNS_CONTROL", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.Query().Get("domain"));
    if (!zone) return ReplyJSON(res, 200, R"({"error":"Cannot Execute Your Request","result":"Cannot find that domain"})");
    if (req.Method() == "GET") {
      json records = json::array();
      for (const auto& r : s.Data().Records(zone->Name)) {
        std::string rel = r.Name == zone->Name ? "@" : RelOf(r.Name, zone->Name);
        std::string value = r.Type == "TXT" ? "\"" + r.Value + "\"" : r.Value;
        records.push_back({{"name", rel}, {"type", r.Type}, {"ttl", std::to_string(r.TTL)}, {"value", value},
                           {"combined", "name=" + rel + "&value=" + value}});
      }
      return ReplyJSON(res, 200, json{{"records", records}, {"dns_ttl", "3600"}}.dump());
    }
    std::string action(req.FormValue("action"));
    if (action == "add") {
      std::string value(req.FormValue("value"));
      if (req.FormValue("type") != "TXT" || !IsQuoted(value)) {
        return ReplyJSON(res, 200, R"({"error":"Cannot Execute Your Request","result":"Invalid record"})");
      }
      std::string rel(req.FormValue("name"));
      int ttl = static_cast<int>(base::ParseInt(req.FormValue("ttl")).value_or(3600));
      s.Data().Add({"", zone->Name, FullName(rel, zone->Name), "TXT", Unquote(value), ttl, ""});
      return ReplyJSON(res, 200, R"({"success":"Record Added","result":""})");
    }
    if (action == "select") {
      auto pick = httpd::ParseQueryLenient(req.FormValue("txtrecs0"));
      std::string rel(pick.Get("name")), value(pick.Get("value"));
      int n = s.Data().Remove(FullName(rel, zone->Name), "TXT", Unquote(value));
      if (n == 0) return ReplyJSON(res, 200, R"({"error":"Cannot Execute Your Request","result":"No such record"})");
      return ReplyJSON(res, 200, R"({"success":"Records Deleted","result":""})");
    }
    ReplyJSON(res, 200, R"({"error":"Cannot Execute Your Request","result":"Unknown action"})");
  });
}

void SetUpVegaDNS(Server& s) {
  s.Routes().Handle("POST /1.0/token", [](httpd::Request& req, httpd::Response& res) {
    if (!BasicAuthed(req, res, "vega-key", "good-vegadns", "application/json",
                     R"({"error":"invalid_client","error_description":"Invalid client credentials"})")) {
      return;
    }
    if (req.FormValue("grant_type") != "client_credentials") {
      return ReplyJSON(res, 400, R"({"error":"unsupported_grant_type"})");
    }
    ReplyJSON(res, 200, R"({"access_token":"vega-token-1","token_type":"bearer","expires_in":3600})");
  });
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer vega-token-1") return true;
    ReplyJSON(res, 401, R"({"status":"error","message":"Invalid or expired token"})");
    return false;
  };
  s.Routes().Handle("GET /1.0/domains", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string search(req.Query().Get("search"));
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (z.Name.find(search) == std::string::npos) continue;
      domains.push_back({{"domain", z.Name}, {"domain_id", std::stoi(z.ID)}, {"status", "active"}, {"owner_id", 0}});
    }
    ReplyJSON(res, 200, json{{"status", "ok"}, {"total_domains", domains.size()}, {"domains", domains}}.dump());
  });
  s.Routes().Handle("GET /1.0/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.Query().Get("domain_id"));
    if (!zone) return ReplyJSON(res, 404, R"({"status":"error","message":"Domain not found"})");
    json records = json::array();
    for (const auto& r : s.Data().Records(zone->Name)) {
      records.push_back({{"record_id", r.ID}, {"record_type", r.Type}, {"name", r.Name}, {"value", r.Value},
                         {"ttl", r.TTL}});
    }
    ReplyJSON(res, 200, json{{"status", "ok"}, {"total_records", records.size()}, {"records", records}}.dump());
  });
  s.Routes().Handle("POST /1.0/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.FormValue("domain_id"));
    std::string name = Lower(req.FormValue("name"));
    if (!zone || req.FormValue("record_type") != "TXT" || (name != zone->Name && !name.ends_with("." + zone->Name))) {
      return ReplyJSON(res, 400, R"({"status":"error","message":"Invalid record"})");
    }
    int ttl = static_cast<int>(base::ParseInt(req.FormValue("ttl")).value_or(3600));
    std::string id = s.Data().Add({"", zone->Name, name, "TXT", std::string(req.FormValue("value")), ttl, ""});
    ReplyJSON(res, 201, json{{"status", "ok"}, {"record", {{"record_id", id}, {"name", name}}}}.dump());
  });
  s.Routes().Handle("DELETE /1.0/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) {
      return ReplyJSON(res, 404, R"({"status":"error","message":"Record not found"})");
    }
    ReplyJSON(res, 200, R"({"status":"ok"})");
  });
}

void SetUpEfficientIP(Server& s) {
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("X-IPM-Username") == base::EncodeBase64("ipm-admin") &&
        req.Header().Get("X-IPM-Password") == base::EncodeBase64("good-efficientip")) {
      return true;
    }
    ReplyJSON(res, 401, R"([{"errno":"0","errmsg":"Authentication failed: invalid user or password"}])");
    return false;
  };
  auto bad = [](httpd::Response& res, const std::string& msg) {
    ReplyJSON(res, 400, json::array({{{"errno", "2005"}, {"errmsg", msg}, {"severity", "ERROR"}}}).dump());
  };
  auto server_ok = [](httpd::Request& req) {
    return req.Query().Get("dns_name") == "dns.smart" &&
           (!req.Query().Has("dnsview_name") || req.Query().Get("dnsview_name") == "external");
  };
  s.Routes().Handle("POST /rest/dns_rr_add", [&s, authed, bad, server_ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name = Lower(req.Query().Get("rr_name"));
    auto zone = s.Data().ZoneOf(name);
    if (!server_ok(req)) return bad(res, "DNS server or view not found");
    if (!zone || req.Query().Get("rr_type") != "TXT") return bad(res, "Zone not found");
    int ttl = static_cast<int>(base::ParseInt(req.Query().Get("rr_ttl")).value_or(3600));
    std::string id = s.Data().Add({"", zone->Name, name, "TXT", std::string(req.Query().Get("value1")), ttl, ""});
    ReplyJSON(res, 201, json::array({{{"ret_oid", id}}}).dump());
  });
  s.Routes().Handle("GET /rest/dns_rr_list", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    // The filter as the integration writes it: "field='value' and ...".
    std::string where(req.Query().Get("WHERE"));
    auto field = [&where](const std::string& key) {
      auto at = where.find(key + "='");
      if (at == std::string::npos) return std::string();
      at += key.size() + 2;
      return where.substr(at, where.find('\'', at) - at);
    };
    std::vector<json> all;
    for (const auto& r : s.Data().Records()) {
      if (r.Name != field("rr_full_name") || r.Type != field("rr_type")) continue;
      if (!field("value1").empty() && r.Value != field("value1")) continue;
      if (field("dns_name") != "dns.smart") continue;
      all.push_back({{"rr_id", r.ID}, {"rr_full_name", r.Name}, {"rr_type", r.Type}, {"value1", r.Value},
                     {"dns_name", "dns.smart"}, {"dnsview_name", "external"}});
    }
    if (all.empty()) return res.WriteHeader(204);
    // Pages of one, so that the offset is followed.
    auto cut = Paginate(req, all.size(), Paging::OffsetLimit, 1);
    ReplyJSON(res, 200, json(Slice(all, cut)).dump());
  });
  s.Routes().Handle("DELETE /rest/dns_rr_delete", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string id(req.Query().Get("rr_id"));
    if (!s.Data().RemoveID(id)) return ReplyJSON(res, 404, R"([{"errno":"2004","errmsg":"Resource record not found"}])");
    ReplyJSON(res, 200, json::array({{{"ret_oid", id}}}).dump());
  });
}

void SetUpISPConfig(Server& s) {
  struct state {
    std::mutex mu;
    std::vector<std::string> sessions;
    int next = 1;
  };
  auto st = std::make_shared<state>();
  s.Routes().Handle("POST /remote/json.php", [&s, st](httpd::Request& req, httpd::Response& res) {
    auto fault = [&res](std::string msg) {
      ReplyJSON(res, 200, json{{"code", "remote_fault"}, {"message", std::move(msg)}, {"response", false}}.dump());
    };
    auto ok = [&res](json response) {
      ReplyJSON(res, 200, json{{"code", "ok"}, {"message", ""}, {"response", std::move(response)}}.dump());
    };
    std::string method(req.RawQuery());
    json b = BodyJSON(req);
    if (method == "login") {
      if (Str(b, "username") != "isp-remote" || Str(b, "password") != "good-ispconfig") {
        return fault("The login failed. Username or password wrong.");
      }
      std::lock_guard lock(st->mu);
      st->sessions.push_back("sess" + std::to_string(st->next++) + "abcdef0123456789");
      return ok(st->sessions.back());
    }
    {
      std::lock_guard lock(st->mu);
      if (std::find(st->sessions.begin(), st->sessions.end(), Str(b, "session_id")) == st->sessions.end()) {
        return fault("The session expired. Please login again.");
      }
    }
    if (method == "logout") {
      std::lock_guard lock(st->mu);
      std::erase(st->sessions, Str(b, "session_id"));
      return ok(true);
    }
    if (method == "dns_zone_get_id") {
      std::string origin = Lower(Str(b, "origin"));
      auto z = s.Data().ZoneByName(origin);
      return z ? ok(std::stoi(z->ID)) : fault("There is no dns zone with origin " + origin + ".");
    }
    auto zone_of = [&s](const json& id) {
      return s.Data().ZoneByID(id.is_string() ? id.get<std::string>() : id.is_number() ? std::to_string(id.get<int>()) : "");
    };
    if (method == "dns_zone_get") {
      // By id one zone, by a filter a list of them.
      const json& key = b.contains("primary_id") ? b["primary_id"] : json();
      auto z = key.is_object() ? s.Data().ZoneByName(Lower(Str(key, "origin"))) : zone_of(key);
      json zone = z ? json{{"id", z->ID}, {"origin", z->Name + "."}, {"server_id", "1"}, {"sys_userid", "5"}} : json();
      if (key.is_object()) return ok(z ? json::array({zone}) : json::array());
      return ok(z ? zone : json::array());
    }
    if (method == "client_get_id") return Str(b, "sys_userid") == "5" ? ok(3) : fault("Invalid sys_userid");
    if (method == "dns_txt_add") {
      const json& p = b.contains("params") ? b["params"] : json();
      auto z = p.contains("zone") ? zone_of(p["zone"]) : std::nullopt;
      if (!z || Int(b, "client_id") != 3 || Str(p, "type") != "txt" || !Str(p, "name").ends_with(".")) {
        return fault("Invalid parameters");
      }
      std::string name = Lower(Str(p, "name"));
      int ttl = static_cast<int>(base::ParseInt(Str(p, "ttl")).value_or(3600));
      std::string id = s.Data().Add({"", z->Name, name, "TXT", Str(p, "data"), ttl, ""});
      return ok(id);
    }
    if (method == "dns_txt_get") {
      const json& f = b.contains("primary_id") ? b["primary_id"] : json();
      auto z = f.contains("zone") ? zone_of(f["zone"]) : std::nullopt;
      if (!z) return ok(json::array());
      json out = json::array();
      for (const auto& r : s.Data().At(Lower(Str(f, "name")), "TXT")) {
        out.push_back({{"id", r.ID}, {"zone", z->ID}, {"name", r.Name + "."}, {"type", "TXT"}, {"data", r.Value}});
      }
      return ok(out);
    }
    if (method == "dns_txt_delete") {
      return ok(s.Data().RemoveID(Str(b, "primary_id")) ? 1 : 0);
    }
    fault("The function " + method + " does not exist.");
  });
}

void SetUpCPanel(Server& s) {
  struct state {
    std::mutex mu;
    long long serial = 2026030101;
  };
  auto st = std::make_shared<state>();
  // UAPI under /execute, WHM API 1 under /json-api: the same zone data,
  // each in its own envelope.
  auto serve = [&s, st](httpd::Request& req, httpd::Response& res, bool whm, const std::string& fn) {
    auto envelope = [whm](bool ok, json data, std::string error) {
      if (whm) return json{{"metadata", {{"result", ok ? 1 : 0}, {"reason", ok ? "OK" : error}}}, {"data", data}};
      return json{{"status", ok ? 1 : 0}, {"errors", ok ? json() : json::array({error})}, {"data", data},
                  {"messages", nullptr}};
    };
    if (req.Header().Get("Authorization") != (whm ? "whm root:good-cpanel" : "cpanel cp-user:good-cpanel")) {
      return ReplyJSON(res, 401, envelope(false, nullptr, "Access denied: the API token is not valid.").dump());
    }
    if (whm && req.Query().Get("api.version") != "1") return ReplyJSON(res, 400, envelope(false, nullptr, "api.version").dump());
    if (fn == "list") {
      json data;
      if (whm) {
        data["zone"] = json::array();
        for (const auto& z : s.Data().Zones()) data["zone"].push_back({{"domain", z.Name}});
      } else {
        data = {{"main_domain", "alpha.test"}, {"sub_domains", json::array()}, {"parked_domains", json::array()},
                {"addon_domains", json::array()}};
        for (const auto& z : s.Data().Zones()) {
          if (z.Name != "alpha.test") data["addon_domains"].push_back(z.Name);
        }
      }
      return ReplyJSON(res, 200, envelope(true, data, "").dump());
    }
    auto zone = s.Data().ZoneByName(req.Query().Get("zone"));
    if (!zone) return ReplyJSON(res, 200, envelope(false, nullptr, "No zone of that name.").dump());
    std::lock_guard lock(st->mu);
    auto records = s.Data().Records(zone->Name);
    if (fn == "parse") {
      json lines = json::array();
      lines.push_back({{"line_index", 1}, {"type", "record"}, {"record_type", "SOA"},
                       {"dname_b64", base::EncodeBase64(zone->Name + ".")},
                       {"data_b64", {base::EncodeBase64("ns1." + zone->Name + "."), base::EncodeBase64("hostmaster"),
                                     base::EncodeBase64(std::to_string(st->serial))}}});
      lines.push_back({{"line_index", 2}, {"type", "comment"}, {"text_b64", base::EncodeBase64("; records")}});
      for (std::size_t i = 0; i < records.size(); i++) {
        const auto& r = records[i];
        std::string dname = r.Name == zone->Name ? zone->Name + "." : RelOf(r.Name, zone->Name);
        lines.push_back({{"line_index", 3 + i}, {"type", "record"}, {"record_type", r.Type}, {"ttl", r.TTL},
                         {"dname_b64", base::EncodeBase64(dname)}, {"data_b64", {base::EncodeBase64(r.Value)}}});
      }
      return ReplyJSON(res, 200, envelope(true, whm ? json{{"payload", lines}} : lines, "").dump());
    }
    // mass edit
    if (req.Query().Get("serial") != std::to_string(st->serial)) {
      return ReplyJSON(res, 200, envelope(false, nullptr, "The given serial number does not match the DNS zone's serial number.").dump());
    }
    for (const auto& [k, vs] : httpd::ParseQueryLenient(req.RawQuery())) {
      for (const auto& v : vs) {
        if (k == "remove") {
          auto n = base::ParseInt(v);
          if (!n || *n < 3 || static_cast<std::size_t>(*n - 3) >= records.size()) {
            return ReplyJSON(res, 200, envelope(false, nullptr, "Invalid line index.").dump());
          }
          s.Data().RemoveID(records[static_cast<std::size_t>(*n - 3)].ID);
        } else if (k == "add") {
          json line = json::parse(v, nullptr, false);
          std::string dname = Str(line, "dname");
          if (Str(line, "record_type") != "TXT" || !line.contains("data") || !line["data"].is_array() || line["data"].empty()) {
            return ReplyJSON(res, 200, envelope(false, nullptr, "Invalid record.").dump());
          }
          std::string name = dname == zone->Name + "." ? zone->Name : FullName(dname, zone->Name);
          s.Data().Add({"", zone->Name, name, "TXT", line["data"][0].get<std::string>(), Int(line, "ttl", 14400), ""});
        }
      }
    }
    st->serial++;
    ReplyJSON(res, 200, envelope(true, json{{"new_serial", std::to_string(st->serial)}}, "").dump());
  };
  s.Routes().Handle("GET /execute/DomainInfo/list_domains", [serve](httpd::Request& q, httpd::Response& r) { serve(q, r, false, "list"); });
  s.Routes().Handle("GET /execute/DNS/parse_zone", [serve](httpd::Request& q, httpd::Response& r) { serve(q, r, false, "parse"); });
  s.Routes().Handle("GET /execute/DNS/mass_edit_zone", [serve](httpd::Request& q, httpd::Response& r) { serve(q, r, false, "edit"); });
  s.Routes().Handle("GET /json-api/listzones", [serve](httpd::Request& q, httpd::Response& r) { serve(q, r, true, "list"); });
  s.Routes().Handle("GET /json-api/parse_dns_zone", [serve](httpd::Request& q, httpd::Response& r) { serve(q, r, true, "parse"); });
  s.Routes().Handle("GET /json-api/mass_edit_dns_zone", [serve](httpd::Request& q, httpd::Response& r) { serve(q, r, true, "edit"); });
}

void SetUpBlueCat(Server& s) {
  struct state {
    std::mutex mu;
    std::map<std::string, long long> ids;  // store record id -> entity id
    long long next = 5000;
    int deploys = 0;
  };
  auto st = std::make_shared<state>();
  const std::string v1 = "/Services/REST/v1/";
  s.Routes().Handle("GET " + v1 + "login", [](httpd::Request& req, httpd::Response& res) {
    if (req.Query().Get("username") != "bam-api" || req.Query().Get("password") != "good-bluecat") {
      return ReplyJSON(res, 401, json("Authentication Error: Invalid username or password").dump());
    }
    ReplyJSON(res, 200, json("Session Token-> BAMAuthToken: tok-1 <- for User : bam-api").dump());
  });
  // Zones nest by label below the view (id 2): ids by their path.
  auto zone_entities = [&s]() {
    std::vector<json> out;
    std::map<std::string, long long> path_ids;
    long long next = 1000;
    for (const auto& z : s.Data().Zones()) {
      std::vector<std::string> labels;
      for (const auto& l : base::Split(z.Name, ".")) labels.insert(labels.begin(), std::string(l));
      std::string path;
      long long parent = 2;
      for (const auto& l : labels) {
        path = path.empty() ? l : l + "." + path;
        if (!path_ids.contains(path)) {
          path_ids[path] = next++;
          out.push_back({{"id", path_ids[path]}, {"name", l}, {"type", "Zone"}, {"parent", parent},
                         {"properties", "absoluteName=" + path + "|deployable=true|"}, {"zone", path}});
        }
        parent = path_ids[path];
      }
    }
    return out;
  };
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "BAMAuthToken: tok-1") return true;
    ReplyJSON(res, 401, json("Authentication Error: Access denied").dump());
    return false;
  };
  s.Routes().Handle("GET " + v1 + "getEntityByName", [authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string parent(req.Query().Get("parentId")), name(req.Query().Get("name")), type(req.Query().Get("type"));
    if (type == "Configuration" && parent == "0" && name == "Default") {
      return ReplyJSON(res, 200, R"({"id":1,"name":"Default","type":"Configuration","properties":""})");
    }
    if (type == "View" && parent == "1" && name == "External") {
      return ReplyJSON(res, 200, R"({"id":2,"name":"External","type":"View","properties":""})");
    }
    ReplyJSON(res, 200, R"({"id":0,"name":null,"type":null,"properties":null})");
  });
  s.Routes().Handle("GET " + v1 + "getEntities", [&s, st, authed, zone_entities](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto parent = base::ParseInt(req.Query().Get("parentId")).value_or(-1);
    std::string type(req.Query().Get("type"));
    std::vector<json> all;
    auto zones = zone_entities();
    if (type == "Zone") {
      for (auto z : zones) {
        if (z["parent"] == parent) {
          z.erase("parent");
          z.erase("zone");
          all.push_back(z);
        }
      }
    } else if (type == "TXTRecord") {
      std::string zone_name;
      for (const auto& z : zones) {
        if (z["id"] == parent) zone_name = z["zone"].get<std::string>();
      }
      std::lock_guard lock(st->mu);
      for (const auto& r : s.Data().Records(zone_name)) {
        if (zone_name.empty() || r.Type != "TXT") continue;
        if (!st->ids.contains(r.ID)) st->ids[r.ID] = st->next++;
        all.push_back({{"id", st->ids[r.ID]}, {"name", RelOf(r.Name, zone_name)}, {"type", "TXTRecord"},
                       {"properties", "ttl=" + std::to_string(r.TTL) + "|absoluteName=" + r.Name + "|txt=" + r.Value + "|"}});
      }
    }
    // Pages of one entity, so that start and count are followed.
    auto cut = Paginate(req, all.size(), Paging::OffsetLimit, 1, {.Offset = "start", .Limit = "count"});
    ReplyJSON(res, 200, json(Slice(all, cut)).dump());
  });
  s.Routes().Handle("POST " + v1 + "addTXTRecord", [&s, st, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name = Lower(req.Query().Get("absoluteName"));
    auto zone = s.Data().ZoneOf(name);
    if (!zone || req.Query().Get("viewId") != "2" || req.Query().Get("txt").empty()) {
      return ReplyJSON(res, 500, json("Object was not found: zone of " + name).dump());
    }
    int ttl = static_cast<int>(base::ParseInt(req.Query().Get("ttl")).value_or(-1));
    std::string id = s.Data().Add({"", zone->Name, name, "TXT", std::string(req.Query().Get("txt")), ttl, ""});
    std::lock_guard lock(st->mu);
    st->ids[id] = st->next++;
    ReplyJSON(res, 200, json(st->ids[id]).dump());
  });
  s.Routes().Handle("DELETE " + v1 + "delete", [&s, st, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto want = base::ParseInt(req.Query().Get("objectId")).value_or(-1);
    std::string id;
    {
      std::lock_guard lock(st->mu);
      for (const auto& [rid, eid] : st->ids) {
        if (eid == want) id = rid;
      }
    }
    if (id.empty() || !s.Data().RemoveID(id)) return ReplyJSON(res, 500, json("Object was not found").dump());
    res.WriteHeader(200);
  });
  s.Routes().Handle("POST " + v1 + "quickDeploy", [&s, st, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(st->mu);
    // Material "deploy-<n>" marks the n-th deployment.
    s.SetMaterial("deploy-" + std::to_string(++st->deploys), "done");
    res.WriteHeader(200);
  });
  s.Routes().Handle("GET " + v1 + "logout", [authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    ReplyJSON(res, 200, json("User bam-api logged out").dump());
  });
}

void SetUpBindman(Server& s) {
  // One record per name and type; no authentication.
  s.Routes().Handle("GET /records/{name}/{type}", [&s](httpd::Request& req, httpd::Response& res) {
    auto at = s.Data().At(Lower(req.PathValue("name")), req.PathValue("type"));
    if (at.empty()) return ReplyJSON(res, 404, R"({"message":"Record not found"})");
    ReplyJSON(res, 200, json{{"name", at[0].Name}, {"value", at[0].Value}, {"type", at[0].Type}}.dump());
  });
  s.Routes().Handle("POST /records", [&s](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    std::string name = Lower(Str(b, "name"));
    auto zone = s.Data().ZoneOf(name);
    if (!zone || Str(b, "type").empty() || Str(b, "value").empty()) {
      return ReplyJSON(res, 400, R"({"message":"Invalid record"})");
    }
    if (!s.Data().At(name, Str(b, "type")).empty()) {
      return ReplyJSON(res, 409, R"({"message":"Record already exists; use PUT to update it"})");
    }
    s.Data().Add({"", zone->Name, name, Str(b, "type"), Str(b, "value"), 3600, ""});
    res.WriteHeader(204);
  });
  s.Routes().Handle("DELETE /records/{name}/{type}", [&s](httpd::Request& req, httpd::Response& res) {
    if (s.Data().Remove(Lower(req.PathValue("name")), req.PathValue("type")) == 0) {
      return ReplyJSON(res, 404, R"({"message":"Record not found"})");
    }
    res.WriteHeader(204);
  });
}

void SetUpGravity(Server& s) {
  s.Routes().Handle("POST /api/v1/auth/login", [](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (Str(b, "username") != "gravity-admin" || Str(b, "password") != "good-gravity") {
      return ReplyJSON(res, 200, R"({"successful":false})");
    }
    res.Header().Set("Set-Cookie", "gravity_session=sess-77f1; Path=/; HttpOnly; SameSite=Lax");
    ReplyJSON(res, 200, R"({"successful":true})");
  });
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Cookie") == "gravity_session=sess-77f1") return true;
    ReplyJSON(res, 401, R"({"code":401,"error":"unauthenticated"})");
    return false;
  };
  s.Routes().Handle("GET /api/v1/dns/zones", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) zones.push_back({{"name", z.Name + "."}, {"authoritative", true}});
    ReplyJSON(res, 200, json{{"zones", zones}}.dump());
  });
  // Our records keep their uid in the store's Extra.
  s.Routes().Handle("/api/v1/dns/zones/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string zone_name = Lower(req.Query().Get("zone"));
    auto zone = s.Data().ZoneByName(zone_name);
    if (!zone) return ReplyJSON(res, 404, R"({"code":404,"error":"zone not found"})");
    std::string host(req.Query().Get("hostname"));
    std::string name = host == "@" ? zone->Name : FullName(host, zone->Name);
    if (req.Method() == "GET") {
      json records = json::array();
      for (const auto& r : s.Data().Records(zone->Name)) {
        if (r.Name != name) continue;
        records.push_back({{"fqdn", r.Name + "."}, {"hostname", host}, {"type", r.Type}, {"data", r.Value},
                           {"uid", r.Extra.empty() ? "u" + r.ID : r.Extra}, {"ttl", r.TTL}});
      }
      return ReplyJSON(res, 200, json{{"records", records}}.dump());
    }
    std::string uid(req.Query().Get("uid"));
    if (uid.empty()) return ReplyJSON(res, 400, R"({"code":400,"error":"uid missing"})");
    if (req.Method() == "PUT") {
      json b = BodyJSON(req);
      if (Str(b, "type") != "TXT" || Str(b, "data").empty()) return ReplyJSON(res, 400, R"({"code":400,"error":"invalid"})");
      for (const auto& r : s.Data().At(name, "TXT")) {
        if (r.Extra == uid) s.Data().RemoveID(r.ID);
      }
      s.Data().Add({"", zone->Name, name, "TXT", Str(b, "data"), Int(b, "ttl", 3600), uid});
      return ReplyJSON(res, 200, "{}");
    }
    if (req.Method() == "DELETE") {
      for (const auto& r : s.Data().At(name, std::string(req.Query().Get("type")))) {
        if ((r.Extra.empty() ? "u" + r.ID : r.Extra) == uid) s.Data().RemoveID(r.ID);
      }
      return ReplyJSON(res, 200, "{}");
    }
    ReplyJSON(res, 405, R"({"code":405,"error":"method not allowed"})");
  });
}

void SetUpTechnitium(Server& s) {
  // Every call is GET or POST with the token among the fields; the answer
  // is 200 with "status" ok, error or invalid-token.
  auto handle = [&s](std::string path, std::function<json(httpd::Request&)> f) {
    auto run = [f](httpd::Request& req, httpd::Response& res) {
      if (req.FormValue("token") != "good-technitium") {
        return ReplyJSON(res, 200, R"({"status":"invalid-token","errorMessage":"Invalid token or session expired."})");
      }
      ReplyJSON(res, 200, f(req).dump());
    };
    s.Routes().Handle("GET " + path, run);
    s.Routes().Handle("POST " + path, run);
  };
  auto error = [](std::string msg) { return json{{"status", "error"}, {"errorMessage", std::move(msg)}}; };
  handle("/api/zones/records/add", [&s, error](httpd::Request& req) {
    std::string domain = Lower(req.FormValue("domain"));
    auto zone = s.Data().ZoneOf(domain);
    if (!zone) return error("No authoritative zone was not found for the domain: " + domain);
    if (req.FormValue("type") != "TXT" || req.FormValue("text").empty()) return error("Parameter 'text' missing.");
    int ttl = static_cast<int>(base::ParseInt(req.FormValue("ttl")).value_or(3600));
    for (const auto& v : s.Data().TXT(domain)) {
      if (v == req.FormValue("text")) return error("Cannot add record: record already exists.");
    }
    s.Data().Add({"", zone->Name, domain, "TXT", std::string(req.FormValue("text")), ttl, ""});
    return json{{"status", "ok"}, {"response", {{"zone", {{"name", zone->Name}, {"type", "Primary"}}}}}};
  });
  handle("/api/zones/records/get", [&s, error](httpd::Request& req) {
    std::string domain = Lower(req.FormValue("domain"));
    auto zone = s.Data().ZoneOf(domain);
    if (!zone) return error("No such zone was found: " + domain);
    json records = json::array();
    for (const auto& r : s.Data().Records(zone->Name)) {
      if (r.Name != domain) continue;
      json rdata = r.Type == "TXT" ? json{{"text", r.Value}} : json{{"ipAddress", r.Value}};
      records.push_back({{"disabled", false}, {"name", r.Name}, {"type", r.Type}, {"ttl", r.TTL}, {"rData", rdata}});
    }
    return json{{"status", "ok"},
                {"response", {{"zone", {{"name", zone->Name}, {"type", "Primary"}}}, {"records", records}}}};
  });
  handle("/api/zones/records/delete", [&s, error](httpd::Request& req) {
    std::string domain = Lower(req.FormValue("domain"));
    if (req.FormValue("type") != "TXT" ||
        s.Data().Remove(domain, "TXT", req.FormValue("text")) == 0) {
      return error("Cannot delete record: no such record exists.");
    }
    return json{{"status", "ok"}};
  });
}

// ISPConfig's Dynamic DNS module as the integration speaks to it: a form
// POST with the token as a bearer header; "ok", or "error" with a message,
// both with status 200 once the token is accepted.
void SetUpISPConfigDDNS(Server& s) {
  s.Routes().Handle("POST /ddns/update.php", [&s](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") != "Bearer good-ispconfigddns") {
      return ReplyJSON(res, 401, R"({"status":"error","message":"Invalid or disabled token"})");
    }
    auto error = [&res](std::string msg) {
      ReplyJSON(res, 200, json{{"status", "error"}, {"message", std::move(msg)}}.dump());
    };
    const std::string record = Lower(req.PostFormValue("record"));
    const std::string data(req.PostFormValue("data"));
    auto zone = s.Data().ZoneOf(record);
    if (!zone) return error("The token may not change records of " + record);
    if (req.PostFormValue("type") != "TXT" || data.empty()) return error("Only TXT records with data are allowed");
    const std::string action(req.PostFormValue("action"));
    if (action == "add") {
      auto had = s.Data().TXT(record);
      if (std::find(had.begin(), had.end(), data) == had.end()) {
        int ttl = static_cast<int>(base::ParseInt(req.PostFormValue("ttl")).value_or(3600));
        s.Data().Add({"", zone->Name, record, "TXT", data, ttl, ""});
      }
    } else if (action == "delete") {
      s.Data().Remove(record, "TXT", data);
    } else {
      return error("Unknown action " + action);
    }
    ReplyJSON(res, 200, R"({"status":"ok","message":""})");
  });
}

// KeyHelp's API v2 under /api/v2 with X-API-Key: domains by name, and each
// domain's DNS entries read and written whole ("records" > "other", names
// relative to the domain, "@" its apex).
void SetUpKeyHelp(Server& s) {
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("X-API-Key") == "good-keyhelp") return true;
    ReplyJSON(res, 401, R"({"code":401,"message":"Authentication failed: unknown API key"})");
    return false;
  };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"code":404,"message":"Resource not found"})"); };
  s.Routes().Handle("GET /api/v2/domains/name/{name}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByName(Lower(req.PathValue("name")));
    if (!z) return not_found(res);
    ReplyJSON(res, 200, json{{"id", std::stoi(z->ID)}, {"id_user", 23}, {"domain", z->Name}, {"is_dns_disabled", false}}.dump());
  });
  s.Routes().Handle("GET /api/v2/dns/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByID(req.PathValue("id"));
    if (!z) return not_found(res);
    json other = json::array();
    for (const auto& r : s.Data().Records(z->Name)) {
      std::string host = RelOf(r.Name, z->Name);
      other.push_back({{"host", host.empty() ? "@" : host}, {"ttl", r.TTL}, {"type", r.Type}, {"value", r.Value}});
    }
    ReplyJSON(res, 200, json{{"is_custom_dns", true},
                             {"records", {{"soa", {{"ttl", 86400}, {"primary_ns", "ns1.keyhelp.example.test"}}},
                                          {"other", other}}}}.dump());
  });
  s.Routes().Handle("PUT /api/v2/dns/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByID(req.PathValue("id"));
    if (!z) return not_found(res);
    json b = BodyJSON(req);
    if (!b.contains("records") || !b["records"].is_object() || !b["records"].contains("other") ||
        !b["records"]["other"].is_array()) {
      return ReplyJSON(res, 400, R"({"code":400,"message":"records.other must be a list"})");
    }
    // The zone becomes exactly the entries given: the others go.
    std::vector<Record> want;
    for (const auto& e : b["records"]["other"]) {
      std::string host = Str(e, "host");
      if (host.empty() || Str(e, "type").empty()) {
        return ReplyJSON(res, 400, R"({"code":400,"message":"every entry needs host and type"})");
      }
      want.push_back({"", z->Name, FullName(host == "@" ? "" : host, z->Name), Str(e, "type"), Str(e, "value"),
                      Int(e, "ttl", 3600), ""});
    }
    auto same = [](const Record& x, const Record& y) { return x.Name == y.Name && x.Type == y.Type && x.Value == y.Value; };
    for (const auto& r : s.Data().Records(z->Name)) {
      if (std::none_of(want.begin(), want.end(), [&](const Record& w) { return same(w, r); })) s.Data().RemoveID(r.ID);
    }
    auto have = s.Data().Records(z->Name);
    for (const auto& w : want) {
      if (std::none_of(have.begin(), have.end(), [&](const Record& h) { return same(w, h); })) s.Data().Add(w);
    }
    ReplyJSON(res, 200, json{{"id", std::stoi(z->ID)}}.dump());
  });
}

// BlueCat Address Manager's RESTful v2 API under /api/v2: sessions whose
// basicAuthenticationCredentials authorise the other calls, collections
// filtered by field:eq('value') and paged two members at a time by
// _links.next, TXT records under zones, quick deployments counted as
// material "deploy-<n>".
void SetUpBlueCatV2(Server& s) {
  struct state {
    std::mutex mu;
    std::vector<std::string> sessions;
    int next = 1;
    int deploys = 0;
  };
  auto st = std::make_shared<state>();
  const std::string api = "/api/v2";
  auto error = [](httpd::Response& res, int status, std::string reason, std::string code, std::string msg) {
    ReplyJSON(res, status, json{{"status", status}, {"reason", std::move(reason)}, {"code", std::move(code)},
                                {"message", std::move(msg)}}.dump());
  };
  s.Routes().Handle("POST " + api + "/sessions", [st, error](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (Str(b, "username") != "bam-api" || Str(b, "password") != "good-bluecatv2") {
      return error(res, 401, "Unauthorized", "InvalidCredentials", "Invalid username or password");
    }
    std::lock_guard lock(st->mu);
    std::string token = "tok" + std::to_string(st->next++) + "/LOcpzfqKXgvt3PH0";
    st->sessions.push_back(base::EncodeBase64("bam-api:" + token));
    ReplyJSON(res, 201, json{{"id", 62}, {"type", "UserSession"}, {"apiToken", token},
                             {"basicAuthenticationCredentials", st->sessions.back()}, {"state", "LOGGED_IN"}}.dump());
  });
  auto authed = [st, error](httpd::Request& req, httpd::Response& res) {
    std::string h(req.Header().Get("Authorization"));
    std::lock_guard lock(st->mu);
    if (h.starts_with("Basic ") && std::find(st->sessions.begin(), st->sessions.end(), h.substr(6)) != st->sessions.end()) {
      return true;
    }
    error(res, 401, "Unauthorized", "InvalidAuthorizationToken", "The session is not valid");
    return false;
  };
  s.Routes().Handle("PATCH " + api + "/sessions/current", [st, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::lock_guard lock(st->mu);
    std::erase(st->sessions, std::string(req.Header().Get("Authorization")).substr(6));
    ReplyJSON(res, 200, R"({"type":"UserSession","state":"LOGGED_OUT"})");
  });
  // The value of a filter field:eq('value'), or nullopt.
  auto filtered = [](httpd::Request& req, std::string_view field) -> std::optional<std::string> {
    std::string f(req.Query().Get("filter"));
    std::string head = std::string(field) + ":eq('";
    if (!f.starts_with(head) || !f.ends_with("')")) return std::nullopt;
    std::string v = f.substr(head.size(), f.size() - head.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); i++) {
      out.push_back(v[i]);
      if (v[i] == '\'' && i + 1 < v.size() && v[i + 1] == '\'') i++;
    }
    return out;
  };
  auto page = [](httpd::Request& req, httpd::Response& res, const std::vector<json>& all) {
    auto cut = Paginate(req, all.size(), Paging::OffsetLimit, 2);
    json out = {{"count", cut.End - cut.Begin}, {"totalCount", all.size()}, {"data", Slice(all, cut)}};
    if (!cut.Next.empty()) {
      std::string q = req.RawQuery();
      if (auto at = q.find("&offset="); at != std::string::npos) q.resize(at);
      out["_links"] = {{"next", {{"href", req.Path() + "?" + q + "&offset=" + cut.Next}}}};
    }
    ReplyJSON(res, 200, out.dump());
  };
  auto no_object = [error](httpd::Response& res) { error(res, 404, "Not Found", "ObjectNotFound", "Object was not found"); };
  s.Routes().Handle("GET " + api + "/configurations", [authed, filtered, page](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> all;
    auto want = filtered(req, "name");
    if (!want || *want == "Default") all.push_back({{"id", 100}, {"type", "Configuration"}, {"name", "Default"}});
    page(req, res, all);
  });
  s.Routes().Handle("GET " + api + "/configurations/{id}/views",
                    [authed, filtered, page, no_object](httpd::Request& req, httpd::Response& res) {
                      if (!authed(req, res)) return;
                      if (req.PathValue("id") != "100") return no_object(res);
                      std::vector<json> all;
                      auto want = filtered(req, "name");
                      for (std::string v : {"Internal", "External"}) {
                        if (!want || *want == v) {
                          all.push_back({{"id", v == "External" ? 201 : 200}, {"type", "View"}, {"name", v}});
                        }
                      }
                      page(req, res, all);
                    });
  s.Routes().Handle("GET " + api + "/views/{id}/zones", [&s, authed, filtered, page, no_object](httpd::Request& req,
                                                                                               httpd::Response& res) {
    if (!authed(req, res)) return;
    if (req.PathValue("id") != "201") return no_object(res);
    auto want = filtered(req, "absoluteName");
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) {
      if (want && Lower(*want) != z.Name) continue;
      all.push_back({{"id", std::stoll(z.ID) + 3000}, {"type", "Zone"}, {"name", z.Name.substr(0, z.Name.find('.'))},
                     {"absoluteName", z.Name}, {"deployable", true}});
    }
    page(req, res, all);
  });
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    auto id = base::ParseInt(req.PathValue("id"));
    if (!id || *id < 3000) return std::nullopt;
    return s.Data().ZoneByID(std::to_string(*id - 3000));
  };
  s.Routes().Handle("GET " + api + "/zones/{id}/resourceRecords",
                    [&s, authed, filtered, page, no_object, zone_of](httpd::Request& req, httpd::Response& res) {
                      if (!authed(req, res)) return;
                      auto z = zone_of(req);
                      if (!z) return no_object(res);
                      auto want = filtered(req, "type");
                      std::vector<json> all;
                      for (const auto& r : s.Data().Records(z->Name)) {
                        std::string type = r.Type == "TXT" ? "TXTRecord" : r.Type == "A" ? "HostRecord" : "GenericRecord";
                        if (want && *want != type) continue;
                        json rec = {{"id", r.ID}, {"type", type}, {"name", RelOf(r.Name, z->Name)},
                                    {"absoluteName", r.Name}, {"ttl", r.TTL}};
                        rec[r.Type == "TXT" ? "text" : "rdata"] = r.Value;
                        all.push_back(rec);
                      }
                      page(req, res, all);
                    });
  s.Routes().Handle("POST " + api + "/zones/{id}/resourceRecords",
                    [&s, authed, error, no_object, zone_of](httpd::Request& req, httpd::Response& res) {
                      if (!authed(req, res)) return;
                      auto z = zone_of(req);
                      if (!z) return no_object(res);
                      json b = BodyJSON(req);
                      if (Str(b, "type") != "TXTRecord" || Str(b, "text").empty() || !b.contains("name") ||
                          !b["name"].is_string()) {
                        return error(res, 400, "Bad Request", "InvalidRequest", "type TXTRecord with name and text required");
                      }
                      std::string name = FullName(Str(b, "name"), z->Name);
                      std::string id = s.Data().Add({"", z->Name, name, "TXT", Str(b, "text"), Int(b, "ttl", 3600), ""});
                      ReplyJSON(res, 201, json{{"id", id}, {"type", "TXTRecord"}, {"absoluteName", name},
                                               {"text", Str(b, "text")}}.dump());
                    });
  s.Routes().Handle("DELETE " + api + "/resourceRecords/{id}", [&s, authed, no_object](httpd::Request& req,
                                                                                      httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return no_object(res);
    res.WriteHeader(204);
  });
  s.Routes().Handle("POST " + api + "/zones/{id}/deployments",
                    [&s, st, authed, error, no_object, zone_of](httpd::Request& req, httpd::Response& res) {
                      if (!authed(req, res)) return;
                      if (!zone_of(req)) return no_object(res);
                      if (Str(BodyJSON(req), "type") != "QuickDeployment") {
                        return error(res, 400, "Bad Request", "InvalidRequest", "unknown deployment type");
                      }
                      int n = 0;
                      {
                        std::lock_guard lock(st->mu);
                        n = ++st->deploys;
                      }
                      s.SetMaterial("deploy-" + std::to_string(n), "done");
                      ReplyJSON(res, 201, json{{"id", 9000 + n}, {"type", "QuickDeployment"}, {"state", "QUEUED"}}.dump());
                    });
}

// NameSurfer's JSON-RPC 1.0 endpoint at /API/NSService_10/jsonrpc10 with
// key "acme-key": each call's digest checked as the vendor documents it
// (hex HMAC-SHA256 under the secret of "key&<params>&secret"), zones of
// view "external", TXT records by zone, relative name and data.
void SetUpNameSurfer(Server& s) {
  s.Routes().Handle("POST /API/NSService_10/jsonrpc10", [&s](httpd::Request& req, httpd::Response& res) {
    json call = BodyJSON(req);
    json id = call.is_object() && call.contains("id") ? call["id"] : json();
    auto reply = [&res, id](json result, json error) {
      ReplyJSON(res, 200, json{{"result", std::move(result)}, {"error", std::move(error)}, {"id", id}}.dump());
    };
    auto refuse = [&reply](std::string msg) { reply(nullptr, json{{"message", std::move(msg)}, {"code", 500}}); };
    if (!call.is_object() || !call.contains("params") || !call["params"].is_array() || call["params"].size() < 2) {
      return refuse("Malformed request");
    }
    const json& params = call["params"];
    std::vector<std::string> args;
    for (const auto& p : params) args.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    const std::string method = Str(call, "method");
    // How many parameters after key and digest the digest covers.
    const std::map<std::string, std::size_t> kSigned = {
        {"listZones", 1}, {"searchDNSRecords", 3}, {"addDNSRecord", 4}, {"deleteDNSRecord", 4}};
    auto sig = kSigned.find(method);
    if (sig == kSigned.end()) return refuse("Unknown method " + method);
    if (args.size() < 2 + sig->second) return refuse("Missing parameters");
    // The first digest of each method, for tests that check it on their own.
    if (s.Material("digest " + method).empty()) s.SetMaterial("digest " + method, args[1]);
    std::string text = args[0];
    for (std::size_t i = 0; i < sig->second; i++) text += "&" + args[2 + i];
    text += "&good-namesurfer";
    if (args[0] != "acme-key" || args[1] != Hex(HMACSHA256("good-namesurfer", text))) {
      return refuse("Authentication failed: unknown key or bad digest");
    }
    const std::string view = args.back();
    if (view != "external") return refuse("No such view: " + view);
    if (method == "listZones") {
      json zones = json::array();
      for (const auto& z : s.Data().Zones()) zones.push_back({{"name", z.Name}, {"view", view}});
      return reply(zones, nullptr);
    }
    auto z = s.Data().ZoneByName(Lower(args[2]));
    if (!z) return refuse("No such zone: " + args[2]);
    const std::string name = FullName(args[3] == "@" ? "" : args[3], z->Name);
    if (args[4] != "TXT") return refuse("Only TXT records are allowed for this key");
    if (method == "searchDNSRecords") {
      json out = json::array();
      for (const auto& r : s.Data().At(name, "TXT")) {
        out.push_back({{"name", args[3]}, {"type", "TXT"}, {"data", r.Value}, {"ttl", r.TTL}});
      }
      return reply(out, nullptr);
    }
    if (method == "addDNSRecord") {
      auto ttl = base::ParseInt(args[6]);
      if (args[5].empty() || !ttl) return refuse("data and ttl required");
      s.Data().Add({"", z->Name, name, "TXT", args[5], static_cast<int>(*ttl), ""});
      return reply(true, nullptr);
    }
    if (s.Data().Remove(name, "TXT", args[5]) == 0) return refuse("No such record");
    reply(true, nullptr);
  });
}

std::optional<Credential> PanelCredential(std::string_view code, const Server& fake, std::string_view root_view) {
  (void)fake;
  const std::string root(root_view);
  if (code == "technitium") {
    return Credential{{{"TECHNITIUM_SERVER_BASE_URL", root}, {"TECHNITIUM_API_TOKEN", "good-technitium"}}, {}};
  }
  if (code == "plesk") {
    return Credential{{{"PLESK_SERVER_BASE_URL", root}, {"PLESK_USERNAME", "plesk-admin"}, {"PLESK_PASSWORD", "good-plesk"}},
                      {}};
  }
  if (code == "vinyldns") {
    return Credential{{{"VINYLDNS_HOST", root}, {"VINYLDNS_ACCESS_KEY", "vinyl-access"},
                       {"VINYLDNS_SECRET_KEY", "good-vinyldns"}},
                      {}};
  }
  if (code == "mailinabox") {
    return Credential{{{"MAILINABOX_BASE_URL", root}, {"MAILINABOX_EMAIL", "admin@box.example.test"},
                       {"MAILINABOX_PASSWORD", "good-mailinabox"}},
                      {}};
  }
  if (code == "directadmin") {
    return Credential{{{"DIRECTADMIN_API_URL", root}, {"DIRECTADMIN_USERNAME", "da-user"},
                       {"DIRECTADMIN_PASSWORD", "good-directadmin"}},
                      {}};
  }
  if (code == "vegadns") {
    return Credential{{{"VEGADNS_URL", root}, {"SECRET_VEGADNS_KEY", "vega-key"}, {"SECRET_VEGADNS_SECRET", "good-vegadns"}},
                      {}};
  }
  if (code == "efficientip") {
    return Credential{{{"EFFICIENTIP_HOSTNAME", root}, {"EFFICIENTIP_USERNAME", "ipm-admin"},
                       {"EFFICIENTIP_PASSWORD", "good-efficientip"}, {"EFFICIENTIP_DNS_NAME", "dns.smart"},
                       {"EFFICIENTIP_VIEW_NAME", "external"}},
                      {}};
  }
  if (code == "ispconfig") {
    return Credential{{{"ISPCONFIG_SERVER_URL", root}, {"ISPCONFIG_USERNAME", "isp-remote"},
                       {"ISPCONFIG_PASSWORD", "good-ispconfig"}},
                      {}};
  }
  if (code == "cpanel") {
    return Credential{{{"CPANEL_BASE_URL", root}, {"CPANEL_USERNAME", "cp-user"}, {"CPANEL_TOKEN", "good-cpanel"}}, {}};
  }
  if (code == "bluecat") {
    return Credential{{{"BLUECAT_SERVER_URL", root}, {"BLUECAT_USER_NAME", "bam-api"}, {"BLUECAT_PASSWORD", "good-bluecat"},
                       {"BLUECAT_CONFIG_NAME", "Default"}, {"BLUECAT_DNS_VIEW", "External"}},
                      {}};
  }
  if (code == "bindman") return Credential{{{"BINDMAN_MANAGER_ADDRESS", root}}, {}};
  if (code == "gravity") {
    return Credential{{{"GRAVITY_SERVER_URL", root}, {"GRAVITY_USERNAME", "gravity-admin"}, {"GRAVITY_PASSWORD", "good-gravity"}},
                      {}};
  }
  if (code == "infoblox") {
    return Credential{{{"INFOBLOX_HOST", root}, {"INFOBLOX_USERNAME", "admin"}, {"INFOBLOX_PASSWORD", "good-infoblox"}},
                      {}};
  }
  if (code == "ispconfigddns") {
    return Credential{{{"ISPCONFIG_DDNS_SERVER_URL", root}, {"ISPCONFIG_DDNS_TOKEN", "good-ispconfigddns"}}, {}};
  }
  if (code == "keyhelp") return Credential{{{"KEYHELP_BASE_URL", root}, {"KEYHELP_API_KEY", "good-keyhelp"}}, {}};
  if (code == "bluecatv2") {
    return Credential{{{"BLUECATV2_SERVER_URL", root}, {"BLUECATV2_USERNAME", "bam-api"},
                       {"BLUECATV2_PASSWORD", "good-bluecatv2"}, {"BLUECATV2_CONFIG_NAME", "Default"},
                       {"BLUECATV2_VIEW_NAME", "External"}},
                      {}};
  }
  if (code == "namesurfer") {
    return Credential{{{"NAMESURFER_BASE_URL", root + "/API/NSService_10/jsonrpc10"}, {"NAMESURFER_API_KEY", "acme-key"},
                       {"NAMESURFER_API_SECRET", "good-namesurfer"}, {"NAMESURFER_VIEW", "external"}},
                      {}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake
