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

std::string DDNSXMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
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

// --- Duck DNS --------------------------------------------------------------

void SetUpDuckDNSImpl(Server& s) {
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

// --- Hurricane Electric ----------------------------------------------------

constexpr std::string_view kHurricaneCleared = "-";

void SetUpHurricaneImpl(Server& s) {
  // Dynamic TXT records made in the account beforehand, each with its key.
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"_acme-challenge.example.test", "good-hurricane-apex"},
      {"_acme-challenge.www.example.test", "good-hurricane-www"},
  };
  for (const auto& [name, key] : kKeys) s.Data().Add({"", "example.test", name, "TXT", std::string(kHurricaneCleared), 300, ""});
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

// --- Zonomi and RimuHosting ------------------------------------------------

std::string JSPRecords(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) {
    out += "<record change_date=\"1 Mar 2026\" content=\"" + DDNSXMLEscape(r.Value) + "\" name=\"" + r.Name +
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
      if (!s.Data().ZoneOf(a.Name)) return reply("<error>ERROR: No zone found for " + DDNSXMLEscape(a.Name) + "</error>");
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
        return reply("<error>ERROR: Unknown action " + DDNSXMLEscape(a.Action) + "</error>");
      }
      out += "</action>";
    }
    reply(out + "</actions>");
  });
}

// --- ClouDNS ---------------------------------------------------------------

void SetUpClouDNSImpl(Server& s) {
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

// --- one-request update services ------------------------------------------

// The name a service that takes a host name keeps its one TXT value at.
std::string ChallengeName(std::string_view host) { return "_acme-challenge." + LowerDotless(host); }

void SetUpFreeMyIPImpl(Server& s) {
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

void SetUpDDnssImpl(Server& s) {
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

void SetUpDNSHomeDeImpl(Server& s) {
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

void SetUpMyAddrImpl(Server& s) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"good-myaddr-apex", "example.test"}, {"good-myaddr-www", "www.example.test"}};
  s.Routes().Handle("POST /update", [&s](httpd::Request& req, httpd::Response& res) {
    auto form = DDNSParams(req);
    auto it = kNames.find(form.Get("key"));
    if (it == kNames.end()) return ReplyText(res, 403, "invalid key");
    std::string name = ChallengeName(it->second);
    if (!form.Has("acme_challenge")) return ReplyText(res, 400, "error: nothing to update");
    std::string value(form.Get("acme_challenge"));
    if (value.empty()) {
      s.Data().Remove(name, "TXT");
    } else {
      SetOnly(s.Data(), name, value);
    }
    ReplyText(res, 200, "OK");
  });
}

void SetUpDynDnsFreeImpl(Server& s) {
  s.Routes().Handle("GET /acme.php", [&s](httpd::Request& req, httpd::Response& res) {
    auto q = req.Query();
    if (q.Get("username") != "dyndnsfree-user" || q.Get("password") != "good-dyndnsfree") {
      return ReplyText(res, 200, "error: authentication failed");
    }
    std::string name = ChallengeName(q.Get("hostname"));
    if (!s.Data().ZoneOf(name)) return ReplyText(res, 200, "error: unknown host name");
    std::string value(q.Get("txt"));
    if (value.empty()) {
      s.Data().Remove(name, "TXT");
    } else {
      SetOnly(s.Data(), name, value);
    }
    ReplyText(res, 200, "success");
  });
}

void SetUpBookMyNameImpl(Server& s) {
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

void SetUpMyDNSJPImpl(Server& s) {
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

void SetUpZoneEditImpl(Server& s) {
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

void SetUpDoDeImpl(Server& s) {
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

void SetUpSonicImpl(Server& s) {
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

}  // namespace

void SetUpBookMyName(Server& s) { SetUpBookMyNameImpl(s); }
void SetUpDDnss(Server& s) { SetUpDDnssImpl(s); }
void SetUpDNSHomeDe(Server& s) { SetUpDNSHomeDeImpl(s); }
void SetUpDoDe(Server& s) { SetUpDoDeImpl(s); }
void SetUpDynDnsFree(Server& s) { SetUpDynDnsFreeImpl(s); }
void SetUpFreeMyIP(Server& s) { SetUpFreeMyIPImpl(s); }
void SetUpMyAddr(Server& s) { SetUpMyAddrImpl(s); }
void SetUpMyDNSJP(Server& s) { SetUpMyDNSJPImpl(s); }
void SetUpSonic(Server& s) { SetUpSonicImpl(s); }
void SetUpZoneEdit(Server& s) { SetUpZoneEditImpl(s); }
void SetUpDuckDNS(Server& s) { SetUpDuckDNSImpl(s); }
void SetUpHurricane(Server& s) { SetUpHurricaneImpl(s); }
void SetUpZonomi(Server& s) { SetUpJSP(s, "/app/dns/dyndns.jsp", "good-zonomi"); }
void SetUpRimuHosting(Server& s) { SetUpJSP(s, "/dns/dyndns.jsp", "good-rimuhosting"); }
void SetUpClouDNS(Server& s) { SetUpClouDNSImpl(s); }

std::optional<Credential> DDNSCredential(std::string_view code, const Server& fake, std::string_view root_view) {
  (void)fake;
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
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake
