// Fakes of the dynamic-DNS update URLs and query-string APIs. Services
// that hold one TXT value per name replace it on every set, as they do.

#include <pugixml.hpp>

#include <algorithm>
#include <array>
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

// The request's query and form fields together.
httpd::Values DDNSParams(httpd::Request& req) {
  httpd::Values out = req.Query();
  auto body = req.ReadAllBody();
  if (body && !body->empty()) {
    for (const auto& [k, vs] : httpd::ParseQueryLenient(*body)) {
      for (const auto& v : vs) out.Add(k, v);
    }
  }
  return out;
}

void ReplyText(httpd::Response& res, int status, std::string_view text) {
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(status);
  res.Write(text);
}

// The user and password of a Basic Authorization header.
std::pair<std::string, std::string> BasicUser(httpd::Request& req) {
  std::string_view auth = req.Header().Get("Authorization");
  if (!auth.starts_with("Basic ")) return {};
  auto decoded = base::DecodeBase64(auth.substr(6));
  if (!decoded) return {};
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string LowerDotless(std::string_view name) {
  std::string n = base::ToLowerASCII(name);
  if (n.ends_with('.')) n.pop_back();
  return n;
}

// A service that keeps one TXT value per name: the new value replaces it.
void SetOnly(Store& store, const std::string& name, const std::string& value, int ttl = 60) {
  auto zone = store.ZoneOf(name);
  store.Remove(name, "TXT");
  store.Add({"", zone ? zone->Name : "", name, "TXT", value, ttl, ""});
}

// The same, where an empty value takes the one there away.
void SetOrClear(Store& store, const std::string& name, const std::string& value) {
  if (value.empty()) {
    store.Remove(name, "TXT");
  } else {
    SetOnly(store, name, value);
  }
}

// What Hurricane Electric and SelfHost records hold when no challenge is set.
constexpr std::string_view kCleared = "-";

// Zonomi's and RimuHosting's API.
std::string JSPRecords(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) {
    out += "<record change_date=\"1 Mar 2026\" content=\"" + XMLEscape(r.Value) + "\" name=\"" + r.Name +
           "\" ttl=\"" + std::to_string(r.TTL) + "\" type=\"" + r.Type + "\"/>";
  }
  return out;
}

void SetUpJSP(Server& s, const std::string& path, const std::string& key) {
  s.Routes().Handle("GET " + path, [&s, key](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    auto reply = [&](const std::string& inner) {
      res.Header().Set("Content-Type", "text/xml");
      res.Write("<?xml version=\"1.0\" encoding=\"UTF-8\"?><dnsapi_result>" + inner + "</dnsapi_result>");
    };
    if (q.Get("api_key") != key) return reply("<error>ERROR: Invalid api key</error>");
    struct action {
      std::string Action, Name, Type, Value;
      int TTL;
    };
    std::vector<action> actions;
    auto read = [&](const std::string& suffix) {
      std::string a(q.Get("action" + suffix));
      actions.push_back({a.empty() ? "SET" : base::ToUpperASCII(a), LowerDotless(q.Get("name" + suffix)),
                         q.Has("type" + suffix) ? base::ToUpperASCII(q.Get("type" + suffix)) : "A",
                         std::string(q.Get("value" + suffix)),
                         std::max(60, std::atoi(std::string(q.Get("ttl" + suffix)).c_str()))});
    };
    if (q.Has("name")) read("");
    for (int i = 1; q.Has("name[" + std::to_string(i) + "]"); i++) read("[" + std::to_string(i) + "]");
    if (actions.empty()) return reply("<error>ERROR: No host name given</error>");
    for (const auto& a : actions) {
      if (!s.Data().ZoneOf(a.Name)) return reply("<error>ERROR: No zone found for " + XMLEscape(a.Name) + "</error>");
    }
    std::string out = "<actions>";
    // The SETs of one request make up the whole set of their name and type.
    std::vector<std::pair<std::string, std::string>> replaced;
    for (const auto& a : actions) {
      out += "<action action=\"" + a.Action + "\" host=\"" + a.Name + "\" type=\"" + a.Type + "\">";
      if (a.Action == "QUERY") {
        out += JSPRecords(s.Data().At(a.Name, "TXT"));
      } else if (a.Action == "DELETE") {
        s.Data().Remove(a.Name, a.Type);
      } else if (a.Action == "SET") {
        std::pair<std::string, std::string> key_of{a.Name, a.Type};
        if (std::find(replaced.begin(), replaced.end(), key_of) == replaced.end()) {
          s.Data().Remove(a.Name, a.Type);
          replaced.push_back(key_of);
        }
        s.Data().Add({"", s.Data().ZoneOf(a.Name)->Name, a.Name, a.Type, a.Value, a.TTL, ""});
        out += JSPRecords({{"", "", a.Name, a.Type, a.Value, a.TTL, ""}});
      } else {
        return reply("<error>ERROR: Unknown action " + XMLEscape(a.Action) + "</error>");
      }
      out += "</action>";
    }
    reply(out + "</actions>");
  });
}

// The name a service that takes a host name keeps its one TXT value at.
std::string ChallengeName(std::string_view host) { return "_acme-challenge." + LowerDotless(host); }

}  // namespace

void SetUpAxelname(Server& s) {
  auto handle = [&s](std::string path, std::function<json(const httpd::Values&)> f) {
    s.Routes().Handle("GET " + path, [f = std::move(f)](httpd::Request& req, httpd::Response& res) {
      auto q = req.Query();
      json out;
      if (q.Get("nichdl") != "axel-nick" || q.Get("token") != "good-axelname") {
        out = {{"result", "error"}, {"error", "Invalid token"}};
      } else {
        out = f(q);
      }
      ReplyJSON(res, 200, out.dump());
    });
  };
  auto not_ours = json{{"result", "error"}, {"error", "Domain not found"}};
  handle("/domain_list", [&s](const httpd::Values&) {
    json list = json::array();
    for (const auto& z : s.Data().Zones()) list.push_back({{"domain", z.Name}});
    return json{{"result", "success"}, {"list", list}};
  });
  handle("/dns_list", [&s, not_ours](const httpd::Values& q) {
    auto z = s.Data().ZoneByName(q.Get("domain"));
    if (!z) return not_ours;
    json list = json::array();
    for (const auto& r : s.Data().Records(z->Name)) {
      list.push_back({{"id", std::stoi(r.ID)}, {"name", RelOf(r.Name, z->Name)}, {"type", r.Type}, {"value", r.Value}});
    }
    return json{{"result", "success"}, {"list", list}};
  });
  handle("/dns_add", [&s, not_ours](const httpd::Values& q) {
    auto z = s.Data().ZoneByName(q.Get("domain"));
    if (!z) return not_ours;
    std::string id = s.Data().Add({"", z->Name, FullName(std::string(q.Get("name")), z->Name), std::string(q.Get("type")),
                                   std::string(q.Get("value")), std::atoi(std::string(q.Get("ttl")).c_str()), ""});
    return json{{"result", "success"}, {"id", std::stoi(id)}};
  });
  handle("/dns_delete", [&s](const httpd::Values& q) {
    if (!s.Data().RemoveID(q.Get("id"))) return json{{"result", "error"}, {"error", "Record not found"}};
    return json{{"result", "success"}};
  });
}

void SetUpBookMyName(Server& s) {
  s.Routes().Handle("GET /dyndns/", [&s](httpd::Request& req, httpd::Response& res) {
    if (BasicUser(req) != std::pair<std::string, std::string>{"bmn-user", "good-bookmyname"}) {
      return ReplyText(res, 200, "badauth");
    }
    auto q = req.Query();
    std::string name = LowerDotless(q.Get("hostname"));
    auto zone = s.Data().ZoneOf(name);
    if (!zone || q.Get("type") != "TXT") return ReplyText(res, 200, "notfqdn: no such host");
    std::string value(q.Get("value"));
    if (q.Get("do") == "add") {
      s.Data().Remove(name, "TXT", value);
      s.Data().Add({"", zone->Name, name, "TXT", value, std::atoi(std::string(q.Get("ttl")).c_str()), ""});
      return ReplyText(res, 200, "good: update done");
    }
    if (q.Get("do") == "remove") {
      s.Data().Remove(name, "TXT", value);
      return ReplyText(res, 200, "good: remove done");
    }
    ReplyText(res, 200, "KO: unknown command");
  });
}

void SetUpClouDNS(Server& s) {
  auto handle = [&s](std::string path, std::function<void(const httpd::Values&, httpd::Response&)> f) {
    s.Routes().Handle("POST " + path, [f = std::move(f)](httpd::Request& req, httpd::Response& res) {
      auto p = DDNSParams(req);
      bool who = p.Get("auth-id") == "cloudns-id" || p.Get("sub-auth-id") == "cloudns-sub";
      if (!who || p.Get("auth-password") != "good-cloudns") {
        return ReplyJSON(res, 200,
                         R"({"status":"Failed","statusDescription":"Invalid authentication, incorrect auth-id or auth-password."})");
      }
      f(p, res);
    });
  };
  auto failed = [](httpd::Response& res, std::string_view why) {
    ReplyJSON(res, 200, json({{"status", "Failed"}, {"statusDescription", why}}).dump());
  };
  handle("/dns/get-zone-info.json", [&s, failed](const httpd::Values& p, httpd::Response& res) {
    auto z = s.Data().ZoneByName(p.Get("domain-name"));
    if (!z) return failed(res, "Missing domain-name");
    ReplyJSON(res, 200, json({{"name", z->Name}, {"type", "master"}, {"zone", "domain"}, {"status", "1"}}).dump());
  });
  handle("/dns/records.json", [&s, failed](const httpd::Values& p, httpd::Response& res) {
    auto z = s.Data().ZoneByName(p.Get("domain-name"));
    if (!z) return failed(res, "Missing domain-name");
    json out = json::object();
    for (const auto& r : s.Data().Records(z->Name)) {
      std::string host = RelOf(r.Name, z->Name);
      if ((p.Has("host") && host != p.Get("host")) || (p.Has("type") && r.Type != p.Get("type"))) continue;
      out[r.ID] = {{"id", r.ID}, {"type", r.Type}, {"host", host}, {"record", r.Value},
                   {"ttl", std::to_string(r.TTL)}, {"status", 1}};
    }
    ReplyJSON(res, 200, out.empty() ? "[]" : out.dump());
  });
  handle("/dns/add-record.json", [&s, failed](const httpd::Values& p, httpd::Response& res) {
    auto z = s.Data().ZoneByName(p.Get("domain-name"));
    if (!z) return failed(res, "Missing domain-name");
    static constexpr std::array kTTLs = {60, 300, 900, 1800, 3600, 21600, 43200, 86400, 172800, 259200, 604800,
                                         1209600, 2419200};
    int ttl = std::atoi(std::string(p.Get("ttl")).c_str());
    if (std::find(kTTLs.begin(), kTTLs.end(), ttl) == kTTLs.end()) {
      return failed(res, "Invalid TTL. Choose from the list of the values we support.");
    }
    std::string id = s.Data().Add({"", z->Name, FullName(std::string(p.Get("host")), z->Name),
                                   std::string(p.Get("record-type")), std::string(p.Get("record")), ttl, ""});
    ReplyJSON(res, 200, json({{"status", "Success"}, {"statusDescription", "The record was added successfully."},
                              {"data", {{"id", std::stoi(id)}}}}).dump());
  });
  handle("/dns/delete-record.json", [&s, failed](const httpd::Values& p, httpd::Response& res) {
    if (!s.Data().RemoveID(p.Get("record-id"))) return failed(res, "Invalid record-id param.");
    ReplyJSON(res, 200, R"({"status":"Success","statusDescription":"The record was deleted successfully."})");
  });
}

void SetUpDDnss(Server& s) {
  s.Routes().Handle("GET /upd.php", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    std::string name = ChallengeName(q.Get("host"));
    if (q.Get("key") != "good-ddnss") return ReplyText(res, 200, "badauth");
    if (!s.Data().ZoneOf(name)) return ReplyText(res, 200, "nohost");
    if (q.Get("txtm") == "2") {
      s.Data().Remove(name, "TXT");
    } else if (q.Get("txtm") == "1") {
      SetOnly(s.Data(), name, std::string(q.Get("txt")));
    } else {
      return ReplyText(res, 200, "Error: txtm must be 1 or 2");
    }
    ReplyText(res, 200, "Updated 1 hostname.");
  });
}

void SetUpDNSExit(Server& s) {
  s.Routes().Handle("POST /dns/", [&s](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("apikey") != "good-dnsexit") {
      return ReplyJSON(res, 200, R"({"code":2,"message":"API Key Authentication Error"})");
    }
    json j = BodyJSON(req);
    auto zone = s.Data().ZoneByName(Str(j, "domain"));
    if (!zone) return ReplyJSON(res, 200, R"({"code":4,"message":"Domain not found in your account"})");
    if (j.contains("add") && j["add"].is_object()) {
      const auto& a = j["add"];
      std::string name = FullName(Str(a, "name"), zone->Name);
      s.Data().Remove(name, "TXT", Str(a, "content"));
      s.Data().Add({"", zone->Name, name, Str(a, "type"), Str(a, "content"), Int(a, "ttl", 480), ""});
    } else if (j.contains("delete") && j["delete"].is_object()) {
      const auto& d = j["delete"];
      s.Data().Remove(FullName(Str(d, "name"), zone->Name), Str(d, "type"), Str(d, "content"));
    } else {
      return ReplyJSON(res, 200, R"({"code":3,"message":"Nothing to do"})");
    }
    ReplyJSON(res, 200, R"({"code":0,"message":"Success"})");
  });
}

void SetUpDNSHomeDe(Server& s) {
  static const std::map<std::string, std::string, std::less<>> kPasswords = {
      {"example.test", "good-dnshomede-apex"}, {"www.example.test", "good-dnshomede-www"}};
  s.Routes().Handle("GET /dyndns.php", [&s](httpd::Request& req, httpd::Response& res) {
    auto [user, password] = BasicUser(req);
    auto it = kPasswords.find(LowerDotless(user));
    if (it == kPasswords.end() || it->second != password) return ReplyText(res, 401, "badauth");
    auto q = req.Query();
    std::string name = ChallengeName(it->first);
    if (q.Get("acme") == "add") {
      SetOnly(s.Data(), name, std::string(q.Get("txt")));
      return ReplyText(res, 200, "successfully added");
    }
    if (q.Get("acme") == "rm") {
      s.Data().Remove(name, "TXT", q.Get("txt"));
      return ReplyText(res, 200, "successfully removed");
    }
    ReplyText(res, 200, "error: unknown acme command");
  });
}

void SetUpDoDe(Server& s) {
  s.Routes().Handle("GET /api/letsencrypt", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    if (q.Get("token") != "good-dode") return ReplyJSON(res, 200, R"({"success":false,"error":"Invalid token"})");
    std::string name = LowerDotless(q.Get("domain"));
    if (!s.Data().ZoneOf(name)) return ReplyJSON(res, 200, R"({"success":false,"error":"Domain not found"})");
    if (q.Get("action") == "delete") {
      s.Data().Remove(name, "TXT");
    } else {
      SetOnly(s.Data(), name, std::string(q.Get("value")));
    }
    ReplyJSON(res, 200, R"({"success":true})");
  });
}

void SetUpDreamHost(Server& s) {
  s.Routes().Handle("GET /", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    auto answer = [&](std::string_view result, std::string_view data) {
      ReplyJSON(res, 200, json({{"result", result}, {"data", data}}).dump());
    };
    if (q.Get("key") != "good-dreamhost") return answer("error", "invalid_api_key");
    if (q.Get("format") != "json") return answer("error", "unknown_format");
    std::string name = LowerDotless(q.Get("record"));
    std::string value(q.Get("value"));
    auto zone = s.Data().ZoneOf(name);
    if (q.Get("cmd") == "dns-add_record") {
      if (!zone) return answer("error", "no_such_zone");
      for (const auto& r : s.Data().At(name, "TXT")) {
        if (r.Value == value) return answer("error", "record_already_exists_not_editable");
      }
      s.Data().Add({"", zone->Name, name, "TXT", value, 300, ""});
      return answer("success", "record_added");
    }
    if (q.Get("cmd") == "dns-remove_record") {
      if (s.Data().Remove(name, "TXT", value) == 0) return answer("error", "no_such_record");
      return answer("success", "record_removed");
    }
    answer("error", "no_cmd");
  });
}

void SetUpDuckDNS(Server& s) {
  s.Routes().Handle("GET /update", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    std::string domain = LowerDotless(q.Get("domains"));
    if (q.Get("token") != "good-duckdns" || domain.empty()) return ReplyText(res, 200, "KO");
    std::string name = "_acme-challenge." + (domain.find('.') == std::string::npos ? domain + ".duckdns.org" : domain);
    if (!s.Data().ZoneOf(name)) return ReplyText(res, 200, "KO");
    if (q.Get("clear") == "true") {
      s.Data().Remove(name, "TXT");
    } else if (q.Has("txt")) {
      SetOnly(s.Data(), name, std::string(q.Get("txt")));
    }
    ReplyText(res, 200, "OK");
  });
}

void SetUpDynDnsFree(Server& s) {
  s.Routes().Handle("GET /acme.php", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    if (q.Get("username") != "dyndnsfree-user" || q.Get("password") != "good-dyndnsfree") {
      return ReplyText(res, 200, "error: authentication failed");
    }
    std::string name = ChallengeName(q.Get("hostname"));
    if (!s.Data().ZoneOf(name)) return ReplyText(res, 200, "error: unknown host name");
    std::string value(q.Get("txt"));
    SetOrClear(s.Data(), name, value);
    ReplyText(res, 200, "success");
  });
}

void SetUpDynu(Server& s) {
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("API-Key") == "good-dynu") return true;
    ReplyJSON(res, 401, R"({"statusCode":401,"type":"Authentication Exception","message":"Invalid credentials."})");
    return false;
  };
  auto& r = s.Routes();
  auto getroot = [&s](httpd::Request& req, httpd::Response& res) {
    std::string host = LowerDotless(req.PathValue("second"));
    auto zone = s.Data().ZoneOf(host);
    if (!zone) return ReplyJSON(res, 404, R"({"statusCode":404,"type":"Not Found Exception","message":"Host not found."})");
    ReplyJSON(res, 200, json({{"statusCode", 200}, {"id", std::stoi(zone->ID)}, {"domainName", zone->Name},
                              {"hostname", host}, {"node", RelOf(host, zone->Name)}}).dump());
  };
  auto list = [&s](httpd::Request& req, httpd::Response& res) {
    auto zone = s.Data().ZoneByID(req.PathValue("first"));
    if (!zone) return ReplyJSON(res, 404, R"({"statusCode":404,"message":"Domain not found."})");
    json records = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) {
      records.push_back({{"id", std::stoi(rec.ID)}, {"domainId", std::stoi(zone->ID)}, {"domainName", zone->Name},
                         {"nodeName", RelOf(rec.Name, zone->Name)}, {"hostname", rec.Name}, {"recordType", rec.Type},
                         {"ttl", rec.TTL}, {"state", true}, {"textData", rec.Value}});
    }
    ReplyJSON(res, 200, json({{"statusCode", 200}, {"dnsRecords", records}}).dump());
  };
  // One pattern for both reads: /dns/getroot/{host} and /dns/{id}/record.
  r.Handle("GET /v2/dns/{first}/{second}", [authed, getroot, list](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (req.PathValue("first") == "getroot") return getroot(req, res);
    if (req.PathValue("second") == "record") return list(req, res);
    ReplyJSON(res, 404, R"({"statusCode":404,"message":"Not found."})");
  });
  r.Handle("POST /v2/dns/{id}/record", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByID(req.PathValue("id"));
    json j = BodyJSON(req);
    if (!zone || Str(j, "recordType") != "TXT") return ReplyJSON(res, 400, R"({"statusCode":400,"message":"Bad request."})");
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(j, "nodeName"), zone->Name), "TXT", Str(j, "textData"),
                                   Int(j, "ttl", 300), ""});
    ReplyJSON(res, 200, json({{"statusCode", 200}, {"id", std::stoi(id)}, {"textData", Str(j, "textData")}}).dump());
  });
  r.Handle("DELETE /v2/dns/{id}/record/{rid}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("rid"))) return ReplyJSON(res, 404, R"({"statusCode":404,"message":"Record not found."})");
    ReplyJSON(res, 200, R"({"statusCode":200})");
  });
}

void SetUpFreeMyIP(Server& s) {
  s.Routes().Handle("GET /update", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    std::string name = ChallengeName(q.Get("domain"));
    if (q.Get("token") != "good-freemyip") return ReplyText(res, 200, "ERROR token invalid");
    if (!s.Data().ZoneOf(name)) return ReplyText(res, 200, "ERROR domain not found");
    if (q.Get("delete") == "yes") {
      s.Data().Remove(name, "TXT");
    } else {
      SetOnly(s.Data(), name, std::string(q.Get("txt")));
    }
    ReplyText(res, 200, "OK");
  });
}

void SetUpHurricane(Server& s) {
  // Dynamic TXT records made in the account beforehand, each with its key.
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"_acme-challenge.example.test", "good-hurricane-apex"},
      {"_acme-challenge.www.example.test", "good-hurricane-www"},
  };
  for (const auto& [name, key] : kKeys) s.Data().Add({"", "example.test", name, "TXT", std::string(kCleared), 300, ""});
  s.Routes().Handle("POST /nic/update", [&s](httpd::Request& req, httpd::Response& res) {
    auto form = DDNSParams(req);
    std::string host = LowerDotless(form.Get("hostname"));
    auto key = kKeys.find(host);
    if (key == kKeys.end()) return ReplyText(res, 200, "nohost");
    if (form.Get("password") != key->second) return ReplyText(res, 200, "badauth");
    std::string txt(form.Get("txt"));
    auto now = s.Data().TXT(host);
    if (now.size() == 1 && now[0] == txt) return ReplyText(res, 200, "nochg " + txt);
    SetOnly(s.Data(), host, txt, 300);
    ReplyText(res, 200, "good " + txt);
  });
}

void SetUpInternetBS(Server& s) {
  auto handle = [&s](std::string path, std::function<json(const httpd::Values&)> f) {
    s.Routes().Handle("POST " + path, [f = std::move(f)](httpd::Request& req, httpd::Response& res) {
      auto p = DDNSParams(req);
      json out;
      if (p.Get("ApiKey") != "internetbs-key" || p.Get("Password") != "good-internetbs") {
        out = {{"transactid", "t1"}, {"status", "FAILURE"}, {"message", "Invalid API key and/or Password"},
               {"code", 100002}};
      } else {
        out = f(p);
      }
      ReplyJSON(res, 200, out.dump());
    });
  };
  auto failure = [](std::string_view why) {
    return json{{"transactid", "t2"}, {"status", "FAILURE"}, {"message", why}, {"code", 100005}};
  };
  handle("/Domain/DnsRecord/List", [&s, failure](const httpd::Values& p) {
    auto zone = s.Data().ZoneByName(p.Get("Domain"));
    if (!zone) return failure("The domain does not exist or is not in your account");
    json records = json::array();
    for (const auto& r : s.Data().Records(zone->Name)) {
      if (p.Has("FilterType") && r.Type != p.Get("FilterType")) continue;
      records.push_back({{"name", r.Name}, {"value", r.Value}, {"ttl", r.TTL}, {"type", r.Type}});
    }
    return json{{"transactid", "t3"}, {"status", "SUCCESS"}, {"total_records", std::to_string(records.size())},
                {"records", records}};
  });
  handle("/Domain/DnsRecord/Add", [&s, failure](const httpd::Values& p) {
    std::string name = LowerDotless(p.Get("FullRecordName"));
    auto zone = s.Data().ZoneOf(name);
    if (!zone) return failure("The domain does not exist or is not in your account");
    s.Data().Add({"", zone->Name, name, std::string(p.Get("Type")), std::string(p.Get("Value")),
                  std::atoi(std::string(p.Get("Ttl")).c_str()), ""});
    return json{{"transactid", "t4"}, {"status", "SUCCESS"}};
  });
  handle("/Domain/DnsRecord/Remove", [&s, failure](const httpd::Values& p) {
    if (s.Data().Remove(LowerDotless(p.Get("FullRecordName")), p.Get("Type"), p.Get("Value")) == 0) {
      return failure("No such record");
    }
    return json{{"transactid", "t5"}, {"status", "SUCCESS"}};
  });
}

void SetUpIPv64(Server& s) {
  constexpr std::string_view kDomain = "example.test";
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer good-ipv64") return true;
    ReplyJSON(res, 401, R"({"info":"Unauthorized","status":"401 Unauthorized"})");
    return false;
  };
  s.Routes().Handle("GET /api", [&s, authed, kDomain](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json records = json::array();
    for (const auto& r : s.Data().Records(std::string(kDomain))) {
      records.push_back({{"record_id", std::stoi(r.ID)}, {"content", r.Value}, {"ttl", r.TTL}, {"type", r.Type},
                         {"praefix", RelOf(r.Name, std::string(kDomain))}});
    }
    ReplyJSON(res, 200, json({{"subdomains", {{kDomain, {{"updates", 0}, {"records", records}}},
                                              {"other.test", {{"updates", 0}, {"records", json::array()}}}}},
                              {"info", "success"}, {"status", "200 OK"}}).dump());
  });
  auto change = [&s, authed, kDomain](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto form = DDNSParams(req);
    bool add = req.Method() == "POST";
    std::string domain = LowerDotless(form.Get(add ? "add_record" : "del_record"));
    if (domain != kDomain) return ReplyJSON(res, 403, R"({"info":"error","status":"403 Forbidden"})");
    std::string name = FullName(std::string(form.Get("praefix")), domain);
    std::string value(form.Get("content"));
    s.Data().Remove(name, "TXT", value);
    if (add) s.Data().Add({"", domain, name, "TXT", value, 60, ""});
    ReplyJSON(res, add ? 201 : 202, add ? R"({"info":"success","status":"201 created"})"
                                        : R"({"info":"success","status":"202 accepted"})");
  };
  s.Routes().Handle("POST /api", change);
  s.Routes().Handle("DELETE /api", change);
}

void SetUpMyAddr(Server& s) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"good-myaddr-apex", "example.test"}, {"good-myaddr-www", "www.example.test"}};
  s.Routes().Handle("POST /update", [&s](httpd::Request& req, httpd::Response& res) {
    auto form = DDNSParams(req);
    auto it = kNames.find(form.Get("key"));
    if (it == kNames.end()) return ReplyText(res, 403, "invalid key");
    std::string name = ChallengeName(it->second);
    if (!form.Has("acme_challenge")) return ReplyText(res, 400, "error: nothing to update");
    std::string value(form.Get("acme_challenge"));
    SetOrClear(s.Data(), name, value);
    ReplyText(res, 200, "OK");
  });
}

void SetUpMyDNSJP(Server& s) {
  s.Routes().Handle("POST /directedit.html", [&s](httpd::Request& req, httpd::Response& res) {
    if (BasicUser(req) != std::pair<std::string, std::string>{"mydns-master", "good-mydnsjp"}) {
      return ReplyText(res, 401, "ERROR: login failed");
    }
    auto form = DDNSParams(req);
    std::string name = ChallengeName(form.Get("CERTBOT_DOMAIN"));
    auto zone = s.Data().ZoneOf(name);
    if (!zone) return ReplyText(res, 200, "NG: no such domain");
    std::string value(form.Get("CERTBOT_VALIDATION"));
    if (form.Get("EDIT_CMD") == "REGIST") {
      s.Data().Remove(name, "TXT", value);
      s.Data().Add({"", zone->Name, name, "TXT", value, 300, ""});
    } else if (form.Get("EDIT_CMD") == "DELETE") {
      s.Data().Remove(name, "TXT", value);
    } else {
      return ReplyText(res, 200, "NG: unknown command");
    }
    ReplyText(res, 200, "OK");
  });
}

void SetUpNamesilo(Server& s) {
  auto handle = [&s](std::string op, std::function<json(const httpd::Values&)> f) {
    s.Routes().Handle("GET /api/" + op, [op, f = std::move(f)](httpd::Request& req, httpd::Response& res) {
      auto q = req.Query();
      json reply;
      if (q.Get("version") != "1" || q.Get("type") != "json") {
        reply = {{"code", 109}, {"detail", "Invalid API version or type"}};
      } else if (q.Get("key") != "good-namesilo") {
        reply = {{"code", 110}, {"detail", "Invalid API Key"}};
      } else {
        reply = f(q);
      }
      ReplyJSON(res, 200, json({{"request", {{"operation", op}, {"ip", "127.0.0.1"}}}, {"reply", reply}}).dump());
    });
  };
  handle("listDomains", [&s](const httpd::Values&) {
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) domains.push_back(z.Name);
    return json{{"code", 300}, {"detail", "success"}, {"domains", {{"domain", domains}}}};
  });
  handle("dnsListRecords", [&s](const httpd::Values& q) {
    auto zone = s.Data().ZoneByName(q.Get("domain"));
    if (!zone) return json{{"code", 200}, {"detail", "Domain is not active, or does not belong to this user"}};
    json records = json::array();
    for (const auto& r : s.Data().Records(zone->Name)) {
      records.push_back({{"record_id", r.ID}, {"type", r.Type}, {"host", r.Name}, {"value", r.Value},
                         {"ttl", std::to_string(r.TTL)}, {"distance", "0"}});
    }
    // One record comes as an object, several as an array.
    return json{{"code", 300}, {"detail", "success"}, {"resource_record", records.size() == 1 ? records[0] : records}};
  });
  handle("dnsAddRecord", [&s](const httpd::Values& q) {
    auto zone = s.Data().ZoneByName(q.Get("domain"));
    if (!zone) return json{{"code", 200}, {"detail", "Domain is not active, or does not belong to this user"}};
    int ttl = std::atoi(std::string(q.Get("rrttl")).c_str());
    if (ttl < 3600 || ttl > 2592000) return json{{"code", 280}, {"detail", "Invalid TTL"}};
    std::string id = s.Data().Add({"", zone->Name, FullName(std::string(q.Get("rrhost")), zone->Name),
                                   std::string(q.Get("rrtype")), std::string(q.Get("rrvalue")), ttl, ""});
    return json{{"code", "300"}, {"detail", "success"}, {"record_id", id}};
  });
  handle("dnsDeleteRecord", [&s](const httpd::Values& q) {
    if (!s.Data().RemoveID(q.Get("rrid"))) return json{{"code", 280}, {"detail", "Invalid record ID"}};
    return json{{"code", 300}, {"detail", "success"}};
  });
}

void SetUpSelfHostDe(Server& s) {
  // TXT records made in the account beforehand, by record ID: two for the
  // domain (itself and its wildcard) and one for www.
  static const std::map<std::string, std::string, std::less<>> kRecords = {
      {"101", "_acme-challenge.example.test"}, {"102", "_acme-challenge.example.test"},
      {"201", "_acme-challenge.www.example.test"}};
  for (const auto& [id, name] : kRecords) s.Data().Add({id, "example.test", name, "TXT", std::string(kCleared), 120, ""});
  s.Routes().Handle("GET /cgi-bin/api.pl", [&s](httpd::Request& req, httpd::Response& res) {
    if (BasicUser(req) != std::pair<std::string, std::string>{"selfhost-user", "good-selfhostde"}) {
      return ReplyText(res, 401, "badauth");
    }
    auto q = req.Query();
    auto it = kRecords.find(q.Get("rid"));
    if (it == kRecords.end()) return ReplyText(res, 200, "error: no such record");
    s.Data().RemoveID(it->first);
    s.Data().Add({it->first, "example.test", it->second, "TXT", std::string(q.Get("content")), 120, ""});
    ReplyText(res, 200, "OK");
  });
}

void SetUpSonic(Server& s) {
  auto handle = [&s](httpd::Request& req, httpd::Response& res) {
    json j = BodyJSON(req);
    if (Str(j, "userid") != "sonic-user" || Str(j, "apikey") != "good-sonic") {
      return ReplyJSON(res, 200, R"({"result":401,"message":"Invalid API key"})");
    }
    std::string name = LowerDotless(Str(j, "hostname"));
    if (!s.Data().ZoneOf(name) || Str(j, "type") != "TXT") {
      return ReplyJSON(res, 200, R"({"result":404,"message":"No such host"})");
    }
    if (req.Method() == "DELETE") {
      s.Data().Remove(name, "TXT");
    } else {
      SetOnly(s.Data(), name, Str(j, "value"), Int(j, "ttl", 60));
    }
    ReplyJSON(res, 200, R"({"result":200,"message":"OK"})");
  };
  s.Routes().Handle("PUT /dyndns/api", handle);
  s.Routes().Handle("DELETE /dyndns/api", handle);
}

void SetUpSyse(Server& s) {
  static const std::map<std::string, std::string, std::less<>> kPasswords = {{"example.test", "good-syse"},
                                                                              {"other.test", "good-syse-other"}};
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    std::string name = LowerDotless(req.PathValue("zone"));
    auto it = kPasswords.find(name);
    if (it == kPasswords.end() || BasicUser(req) != std::pair<std::string, std::string>{it->first, it->second}) {
      ReplyJSON(res, 401, R"({"message":"Invalid zone or password"})");
      return std::nullopt;
    }
    return s.Data().ZoneByName(name);
  };
  auto& r = s.Routes();
  r.Handle("GET /api/dns/zones/{zone}/records", [&s, zone_of](httpd::Request& req, httpd::Response& res) {
    auto zone = zone_of(req, res);
    if (!zone) return;
    json out = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) {
      out.push_back({{"id", std::stoi(rec.ID)}, {"name", RelOf(rec.Name, zone->Name)}, {"type", rec.Type},
                     {"content", rec.Value}, {"ttl", rec.TTL}});
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /api/dns/zones/{zone}/records", [&s, zone_of](httpd::Request& req, httpd::Response& res) {
    auto zone = zone_of(req, res);
    if (!zone) return;
    json j = BodyJSON(req);
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(j, "name"), zone->Name), Str(j, "type"),
                                   Str(j, "content"), Int(j, "ttl", 120), ""});
    ReplyJSON(res, 201, json({{"id", std::stoi(id)}}).dump());
  });
  r.Handle("DELETE /api/dns/zones/{zone}/records/{id}", [&s, zone_of](httpd::Request& req, httpd::Response& res) {
    auto zone = zone_of(req, res);
    if (!zone) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return ReplyJSON(res, 404, R"({"message":"No such record"})");
    res.WriteHeader(204);
  });
}

void SetUpTodayNIC(Server& s) {
  auto handle = [&s](std::string path, std::function<json(const httpd::Values&, const Zone&)> f) {
    s.Routes().Handle("GET /api/dns" + path, [&s, f = std::move(f)](httpd::Request& req, httpd::Response& res) {
      auto q = req.Query();
      json out;
      if (q.Get("auth-userid") != "today-user" || q.Get("api-key") != "good-todaynic") {
        out = {{"status", "error"}, {"message", "Authentication failed"}};
      } else if (auto zone = s.Data().ZoneByName(q.Get("Domain")); !zone) {
        out = {{"status", "error"}, {"message", "Domain not found"}};
      } else {
        out = f(q, *zone);
      }
      ReplyJSON(res, 200, out.dump());
    });
  };
  handle("/describe-domain-records.json", [&s](const httpd::Values&, const Zone& z) {
    json records = json::array();
    for (const auto& r : s.Data().Records(z.Name)) {
      records.push_back({{"ID", std::stoi(r.ID)}, {"Host", RelOf(r.Name, z.Name)}, {"Type", r.Type}, {"Value", r.Value},
                         {"TTL", r.TTL}});
    }
    return json{{"status", "success"}, {"records", records}};
  });
  handle("/add-domain-record.json", [&s](const httpd::Values& q, const Zone& z) {
    std::string id = s.Data().Add({"", z.Name, FullName(std::string(q.Get("Host")), z.Name), std::string(q.Get("Type")),
                                   std::string(q.Get("Value")), std::atoi(std::string(q.Get("TTL")).c_str()), ""});
    return json{{"status", "success"}, {"ID", std::stoi(id)}};
  });
  handle("/delete-domain-record.json", [&s](const httpd::Values& q, const Zone&) {
    if (!s.Data().RemoveID(q.Get("ID"))) return json{{"status", "error"}, {"message", "Record not found"}};
    return json{{"status", "success"}};
  });
}

void SetUpZoneEdit(Server& s) {
  auto handle = [&s](const char* path, bool create) {
    s.Routes().Handle(std::string("GET ") + path, [&s, create](httpd::Request& req, httpd::Response& res) {
      auto xml = [&](std::string_view text) {
        res.Header().Set("Content-Type", "text/xml");
        res.Write(text);
      };
      if (BasicUser(req) != std::pair<std::string, std::string>{"ze-user", "good-zoneedit"}) {
        return xml("<ERROR CODE=\"707\" TEXT=\"Authentication failed\"/>");
      }
      auto q = req.Query();
      std::string name = LowerDotless(q.Get("host"));
      auto zone = s.Data().ZoneOf(name);
      if (!zone) return xml("<ERROR CODE=\"702\" TEXT=\"No such zone\"/>");
      std::string value(q.Get("rdata"));
      s.Data().Remove(name, "TXT", value);
      if (create) s.Data().Add({"", zone->Name, name, "TXT", value, 300, ""});
      xml("<SUCCESS CODE=\"200\" TEXT=\"" + std::string(create ? "TXT record created" : "TXT record deleted") +
          "\" ZONE=\"" + zone->Name + "\"/>");
    });
  };
  handle("/txt-create.php", true);
  handle("/txt-delete.php", false);
}

void SetUpZonomi(Server& s) { SetUpJSP(s, "/app/dns/dyndns.jsp", "good-zonomi"); }
void SetUpRimuHosting(Server& s) { SetUpJSP(s, "/dns/dyndns.jsp", "good-rimuhosting"); }

std::optional<Credential> DDNSCredential(std::string_view code, const Server& /*fake*/, std::string_view root_view) {
  const std::string root(root_view);
  auto at = [&](const char* path) { return std::map<std::string, std::string, std::less<>>{{std::string(code), root + path}}; };
  if (code == "duckdns") return Credential{{{"DUCKDNS_TOKEN", "good-duckdns"}}, at("/update")};
  if (code == "hurricane") {
    return Credential{{{"HURRICANE_TOKENS",
                        "_acme-challenge.example.test:good-hurricane-apex,_acme-challenge.www.example.test:good-hurricane-www"}},
                      at("/nic/update")};
  }
  if (code == "zonomi") return Credential{{{"ZONOMI_API_KEY", "good-zonomi"}}, at("/app/dns/dyndns.jsp")};
  if (code == "rimuhosting") return Credential{{{"RIMUHOSTING_API_KEY", "good-rimuhosting"}}, at("/dns/dyndns.jsp")};
  if (code == "cloudns") {
    return Credential{{{"CLOUDNS_AUTH_ID", "cloudns-id"}, {"CLOUDNS_AUTH_PASSWORD", "good-cloudns"}}, at("")};
  }
  if (code == "freemyip") return Credential{{{"FREEMYIP_TOKEN", "good-freemyip"}}, at("/update")};
  if (code == "ddnss") return Credential{{{"DDNSS_KEY", "good-ddnss"}}, at("/upd.php")};
  if (code == "dnshomede") {
    return Credential{{{"DNSHOMEDE_CREDENTIALS", "example.test:good-dnshomede-apex,www.example.test:good-dnshomede-www"}},
                      at("/dyndns.php")};
  }
  if (code == "myaddr") {
    return Credential{{{"MYADDR_PRIVATE_KEYS_MAPPING", "example.test:good-myaddr-apex,www.example.test:good-myaddr-www"}},
                      at("/update")};
  }
  if (code == "dyndnsfree") {
    return Credential{{{"DYNDNSFREE_USERNAME", "dyndnsfree-user"}, {"DYNDNSFREE_PASSWORD", "good-dyndnsfree"}},
                      at("/acme.php")};
  }
  if (code == "bookmyname") {
    return Credential{{{"BOOKMYNAME_USERNAME", "bmn-user"}, {"BOOKMYNAME_PASSWORD", "good-bookmyname"}}, at("/dyndns/")};
  }
  if (code == "mydnsjp") {
    return Credential{{{"MYDNSJP_MASTER_ID", "mydns-master"}, {"MYDNSJP_PASSWORD", "good-mydnsjp"}},
                      at("/directedit.html")};
  }
  if (code == "zoneedit") return Credential{{{"ZONEEDIT_USER", "ze-user"}, {"ZONEEDIT_AUTH_TOKEN", "good-zoneedit"}}, at("")};
  if (code == "dode") return Credential{{{"DODE_TOKEN", "good-dode"}}, at("/api/letsencrypt")};
  if (code == "sonic") {
    return Credential{{{"SONIC_USER_ID", "sonic-user"}, {"SONIC_API_KEY", "good-sonic"}}, at("/dyndns/api")};
  }
  if (code == "dreamhost") return Credential{{{"DREAMHOST_API_KEY", "good-dreamhost"}}, at("/")};
  if (code == "namesilo") return Credential{{{"NAMESILO_API_KEY", "good-namesilo"}}, at("/api")};
  if (code == "internetbs") {
    return Credential{{{"INTERNET_BS_API_KEY", "internetbs-key"}, {"INTERNET_BS_PASSWORD", "good-internetbs"}}, at("")};
  }
  if (code == "dynu") return Credential{{{"DYNU_API_KEY", "good-dynu"}}, at("/v2")};
  if (code == "dnsexit") return Credential{{{"DNSEXIT_API_KEY", "good-dnsexit"}}, at("/dns/")};
  if (code == "ipv64") return Credential{{{"IPV64_API_KEY", "good-ipv64"}}, at("/api")};
  if (code == "syse") {
    return Credential{{{"SYSE_CREDENTIALS", "example.test:good-syse,other.test:good-syse-other"}}, at("/api/dns")};
  }
  if (code == "selfhostde") {
    return Credential{{{"SELFHOSTDE_USERNAME", "selfhost-user"}, {"SELFHOSTDE_PASSWORD", "good-selfhostde"},
                       {"SELFHOSTDE_RECORDS_MAPPING", "example.test:101:102,www.example.test:201"}},
                      at("/cgi-bin/api.pl")};
  }
  if (code == "todaynic") {
    return Credential{{{"TODAYNIC_AUTH_USER_ID", "today-user"}, {"TODAYNIC_API_KEY", "good-todaynic"}}, at("/api/dns")};
  }
  if (code == "axelname") {
    return Credential{{{"AXELNAME_NICKNAME", "axel-nick"}, {"AXELNAME_TOKEN", "good-axelname"}}, at("")};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake
