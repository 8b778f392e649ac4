// Fakes of the registrar and hosting APIs, each from the provider's own
// documentation: XML-RPC with the login in the parameters, JSON bodies
// that carry their key, and the documented refusals.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/dmapi.h"
#include "acme/providers/signing.h"
#include "acme/providers/soap.h"
#include "acme/providers/wedos.h"
#include "acme/providers/xmlrpc.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "httpd/pki_testing.h"
#include "httpd/request.h"
#include "httpd/tls.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;
using xmlrpc::Value;

void ReplyXML(httpd::Response& res, const std::string& body) {
  res.Header().Set("Content-Type", "text/xml");
  res.WriteHeader(200);
  res.Write(body);
}

// Routes POST path to XML-RPC methods; a call that does not parse gets a
// fault, as an XML-RPC server answers one.
using Method = std::function<Value(const std::vector<Value>& params)>;
void ServeXMLRPC(Server& s, const std::string& path, std::map<std::string, Method> methods) {
  s.Routes().Handle("POST " + path, [methods = std::move(methods)](httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadAllBody();
    auto call = xmlrpc::DecodeCall(body ? *body : "");
    if (!call) return ReplyXML(res, xmlrpc::EncodeFault({-32700, "parse error: " + call.error().Message()}));
    auto m = methods.find(call->Method);
    if (m == methods.end()) return ReplyXML(res, xmlrpc::EncodeFault({-32601, "unknown method " + call->Method}));
    ReplyXML(res, xmlrpc::EncodeResponse(m->second(call->Params)));
  });
}

std::string StringParam(const std::vector<Value>& p, std::size_t i) {
  return i < p.size() && p[i].Type() == Value::Kind::String ? p[i].AsString() : "";
}

}  // namespace

// LoopiaAPI: every method takes username, password and customer_number
// first; statuses are strings, records are record_obj structs; removing a
// subdomain takes its records with it.
void SetUpLoopia(Server& s) {
  auto subs = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  auto authed = [](const std::vector<Value>& p) {
    return StringParam(p, 0) == "loopia-user" && StringParam(p, 1) == "good-loopia" && p.size() >= 3;
  };
  auto status = [](const char* word) { return Value::String(word); };
  auto zone_of = [&s](const std::vector<Value>& p) { return s.Data().ZoneByName(StringParam(p, 3)); };
  auto known_subs = [&s, subs](const Zone& z) {
    std::set<std::string> out;
    {
      std::lock_guard lock(subs->first);
      for (const auto& n : subs->second) {
        if (InZoneName(n, z.Name)) out.insert(RelOf(n, z.Name));
      }
    }
    for (const auto& r : s.Data().Records(z.Name)) {
      if (r.Name != z.Name) out.insert(RelOf(r.Name, z.Name));
    }
    return out;
  };
  auto name_of = [](const std::string& sub, const Zone& z) { return sub == "@" ? z.Name : sub + "." + z.Name; };
  std::map<std::string, Method> m;
  m["getDomains"] = [&s, authed, status](const std::vector<Value>& p) {
    if (!authed(p)) return Value::Array({status("AUTH_ERROR")});
    std::vector<Value> out;
    for (const auto& z : s.Data().Zones()) {
      out.push_back(Value::Struct({{"domain", Value::String(z.Name)}, {"paid", Value::Bool(true)},
                                   {"registered", Value::Bool(true)}, {"renewal_status", Value::String("NORMAL")},
                                   {"expiration_date", Value::String("2027-01-01")},
                                   {"reference_no", Value::Int(std::stoi(z.ID))}}));
    }
    return Value::Array(std::move(out));
  };
  m["getSubdomains"] = [authed, status, zone_of, known_subs](const std::vector<Value>& p) {
    if (!authed(p)) return Value::Array({status("AUTH_ERROR")});
    auto z = zone_of(p);
    if (!z) return Value::Array({status("UNKNOWN_ERROR")});
    std::vector<Value> out;
    for (const auto& n : known_subs(*z)) out.push_back(Value::String(n));
    return Value::Array(std::move(out));
  };
  m["addSubdomain"] = [authed, status, zone_of, subs](const std::vector<Value>& p) {
    if (!authed(p)) return status("AUTH_ERROR");
    auto z = zone_of(p);
    if (!z || StringParam(p, 4).empty()) return status("BAD_INDATA");
    std::lock_guard lock(subs->first);
    subs->second.insert(StringParam(p, 4) + "." + z->Name);
    return status("OK");
  };
  m["removeSubdomain"] = [&s, authed, status, zone_of, subs, name_of](const std::vector<Value>& p) {
    if (!authed(p)) return status("AUTH_ERROR");
    auto z = zone_of(p);
    if (!z) return status("UNKNOWN_ERROR");
    const std::string name = name_of(StringParam(p, 4), *z);
    {
      std::lock_guard lock(subs->first);
      subs->second.erase(name);
    }
    for (const auto& r : s.Data().Records(z->Name)) {
      if (r.Name == name) s.Data().RemoveID(r.ID);
    }
    return status("OK");
  };
  m["getZoneRecords"] = [&s, authed, status, zone_of, name_of](const std::vector<Value>& p) {
    if (!authed(p)) return Value::Array({status("AUTH_ERROR")});
    auto z = zone_of(p);
    if (!z) return Value::Array({status("UNKNOWN_ERROR")});
    std::vector<Value> out;
    for (const auto& r : s.Data().Records(z->Name)) {
      if (r.Name != name_of(StringParam(p, 4), *z)) continue;
      out.push_back(Value::Struct({{"type", Value::String(r.Type)}, {"ttl", Value::Int(r.TTL)},
                                   {"priority", Value::Int(0)}, {"rdata", Value::String(r.Value)},
                                   {"record_id", Value::Int(std::stoi(r.ID))}}));
    }
    return Value::Array(std::move(out));
  };
  m["addZoneRecord"] = [&s, authed, status, zone_of, known_subs, name_of](const std::vector<Value>& p) {
    if (!authed(p)) return status("AUTH_ERROR");
    auto z = zone_of(p);
    const std::string sub = StringParam(p, 4);
    if (!z || p.size() < 6 || p[5].Type() != Value::Kind::Struct) return status("BAD_INDATA");
    if (sub != "@" && !known_subs(*z).contains(sub)) return status("UNKNOWN_ERROR");
    const Value& rec = p[5];
    const Value* ttl = rec.Find("ttl");
    if (rec.Text("type") != "TXT" || !ttl || ttl->Type() != Value::Kind::Int) return status("BAD_INDATA");
    s.Data().Add({"", z->Name, name_of(sub, *z), "TXT", rec.Text("rdata"), ttl->AsInt(), ""});
    return status("OK");
  };
  m["removeZoneRecord"] = [&s, authed, status, zone_of](const std::vector<Value>& p) {
    if (!authed(p)) return status("AUTH_ERROR");
    if (!zone_of(p) || p.size() < 6 || p[5].Type() != Value::Kind::Int) return status("BAD_INDATA");
    return status(s.Data().RemoveID(std::to_string(p[5].AsInt())) ? "OK" : "UNKNOWN_ERROR");
  };
  ServeXMLRPC(s, "/RPCSERV", std::move(m));
}

namespace {

// The hosting.de answer envelope.
std::string HostingDEAnswer(const json& response) {
  return json({{"errors", json::array()}, {"metadata", {{"clientTransactionId", ""}, {"serverTransactionId", "t-1"}}},
               {"response", response}, {"status", "success"}, {"warnings", json::array()}})
      .dump();
}
std::string HostingDEError(int code, std::string_view text) {
  return json({{"errors", {{{"code", code}, {"contextObject", ""}, {"contextPath", ""}, {"details", json::array()},
                            {"text", text}, {"value", ""}}}},
               {"metadata", {{"clientTransactionId", ""}, {"serverTransactionId", "t-1"}}},
               {"status", "error"}, {"warnings", json::array()}})
      .dump();
}

// One page of a find method: limit and page from the body, at most size
// a page so that listings span pages.
json FoundPage(const json& body, const std::vector<json>& all, std::size_t size) {
  std::size_t limit = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, Int(body, "limit", 25))), 1, size);
  std::size_t page = static_cast<std::size_t>(std::max(1, Int(body, "page", 1)));
  std::size_t pages = std::max<std::size_t>(1, (all.size() + limit - 1) / limit);
  json data = json::array();
  for (std::size_t i = (page - 1) * limit; i < all.size() && i < page * limit; i++) data.push_back(all[i]);
  return {{"data", data}, {"limit", limit}, {"page", page}, {"totalEntries", all.size()}, {"totalPages", pages},
          {"type", "FindResult"}};
}

// The value the filter asks of field: the filter itself, or one of its
// subFilter list.
std::string Filtered(const json& filter, std::string_view field) {
  if (!filter.is_object()) return "";
  if (Str(filter, "field") == field) return Str(filter, "value");
  if (filter.contains("subFilter") && filter["subFilter"].is_array()) {
    for (const auto& f : filter["subFilter"]) {
      if (Str(f, "field") == field) return Str(f, "value");
    }
  }
  return "";
}

// The hosting.de DNS API under base, taking key: zoneConfigsFind,
// recordsFind and recordsUpdate, answered 200 with status "error" on
// refusals as the documentation shows.
void SetUpHostingDEAPI(Server& s, const std::string& base, const std::string& key) {
  auto& r = s.Routes();
  auto authed = [key](httpd::Response& res, const json& body) {
    if (Str(body, "authToken") == key) return true;
    ReplyJSON(res, 200, HostingDEError(10109, "Authentication failed: invalid API key"));
    return false;
  };
  r.Handle("POST " + base + "/zoneConfigsFind", [&s, authed](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(res, b)) return;
    const std::string name = Filtered(b.value("filter", json()), "zoneName");
    std::vector<json> zones;
    for (const auto& z : s.Data().Zones()) {
      if (name.empty() || z.Name == name) zones.push_back({{"id", "zc-" + z.ID}, {"name", z.Name}, {"status", "active"}});
    }
    ReplyJSON(res, 200, HostingDEAnswer(FoundPage(b, zones, 2)));
  });
  r.Handle("POST " + base + "/recordsFind", [&s, authed](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(res, b)) return;
    const json filter = b.value("filter", json());
    auto zone = s.Data().ZoneByID(Filtered(filter, "zoneConfigId").substr(std::min<std::size_t>(3, Filtered(filter, "zoneConfigId").size())));
    if (!zone) return ReplyJSON(res, 200, HostingDEError(30200, "Zone config not found"));
    const std::string name = Filtered(filter, "recordName"), type = Filtered(filter, "recordType");
    std::vector<json> records;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if ((!name.empty() && rec.Name != name) || (!type.empty() && rec.Type != type)) continue;
      records.push_back({{"id", rec.ID}, {"zoneConfigId", "zc-" + zone->ID}, {"name", rec.Name}, {"type", rec.Type},
                         {"content", rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value}, {"ttl", rec.TTL}});
    }
    ReplyJSON(res, 200, HostingDEAnswer(FoundPage(b, records, 1)));
  });
  r.Handle("POST " + base + "/recordsUpdate", [&s, authed](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (!authed(res, b)) return;
    std::string id = Str(b, "zoneConfigId");
    auto zone = id.starts_with("zc-") ? s.Data().ZoneByID(id.substr(3)) : std::nullopt;
    if (!zone) return ReplyJSON(res, 200, HostingDEError(30200, "Zone config not found"));
    const json add = b.value("recordsToAdd", json::array()), del = b.value("recordsToDelete", json::array());
    for (const auto& a : add) {
      if (Str(a, "type") != "TXT" || !IsQuoted(Str(a, "content")) || !InZoneName(Str(a, "name"), zone->Name)) {
        return ReplyJSON(res, 200, HostingDEError(30400, "Invalid record"));
      }
    }
    for (const auto& d : del) {
      bool found = false;
      for (const auto& rec : s.Data().Records(zone->Name)) {
        found = found || (rec.Name == Str(d, "name") && rec.Type == Str(d, "type") &&
                          "\"" + rec.Value + "\"" == Str(d, "content"));
      }
      if (!found) return ReplyJSON(res, 200, HostingDEError(30300, "Record to delete not found"));
    }
    for (const auto& d : del) s.Data().Remove(Str(d, "name"), "TXT", Unquote(Str(d, "content")));
    for (const auto& a : add) {
      s.Data().Add({"", zone->Name, Str(a, "name"), "TXT", Unquote(Str(a, "content")), Int(a, "ttl", 3600), ""});
    }
    ReplyJSON(res, 200, HostingDEAnswer({{"id", "zc-" + zone->ID}, {"name", zone->Name}}));
  });
}

}  // namespace

void SetUpHostingDE(Server& s) { SetUpHostingDEAPI(s, "/api/dns/v1/json", "good-hostingde"); }
void SetUpHTTPNet(Server& s) { SetUpHostingDEAPI(s, "/api/dns/v1/json", "good-httpnet"); }

namespace {

// Logins and live sessions of one fake, for the tests that end sessions
// behind the provider's back.
struct Sessions {
  std::mutex Mu;
  int Logins = 0, Next = 1;
  std::set<std::string> Valid;
  std::string Open(std::string_view prefix) {
    std::lock_guard lock(Mu);
    Logins++;
    std::string sid = std::string(prefix) + std::to_string(Next++);
    Valid.insert(sid);
    return sid;
  }
  bool Live(const std::string& sid) {
    std::lock_guard lock(Mu);
    return Valid.contains(sid);
  }
  void Close(const std::string& sid) {
    std::lock_guard lock(Mu);
    Valid.erase(sid);
  }
};

// State of kind T that belongs to one fake; fresh replaces what an earlier
// fake at the same address left.
template <class T>
std::shared_ptr<T> StateOf(const Server& s, bool fresh = false) {
  static std::mutex mu;
  static std::map<const Server*, std::shared_ptr<T>> table;
  std::lock_guard lock(mu);
  auto& p = table[&s];
  if (!p || fresh) p = std::make_shared<T>();
  return p;
}
std::shared_ptr<Sessions> SessionsOf(const Server& s) { return StateOf<Sessions>(s); }

// Joker's zone text of each zone as last written, and the store's change
// count it matches; a store changed since (by a test) gives fresh text.
struct JokerZones {
  std::mutex Mu;
  std::map<std::string, std::pair<std::string, int>> Text;
};
std::shared_ptr<JokerZones> JokerOf(const Server& s) { return StateOf<JokerZones>(s); }

std::string JokerLine(const Record& r, const std::string& zone) {
  std::string label = r.Name == zone ? "@" : RelOf(r.Name, zone);
  std::string target = r.Value;
  if (target.find_first_of(" \t\"") != std::string::npos) {
    std::string q = "\"";
    for (char c : target) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    target = q + "\"";
  }
  std::string pri = r.Type == "MX" || r.Type == "SRV" ? (r.Extra.empty() ? "10" : r.Extra) : "0";
  return label + " " + r.Type + " " + pri + " " + target + " " + std::to_string(r.TTL) + " 0 0\n";
}

// Makes the store's records of zone exactly want (by name, type and
// value): the others go, the new ones come, the kept ones stay.
void ReplaceZoneRecords(Store& store, const Zone& zone, std::vector<Record> want) {
  auto have = store.Records(zone.Name);
  auto same = [](const Record& x, const Record& y) { return x.Name == y.Name && x.Type == y.Type && x.Value == y.Value; };
  for (const auto& h : have) {
    auto it = std::find_if(want.begin(), want.end(), [&](const Record& w) { return same(w, h); });
    if (it == want.end()) {
      store.RemoveID(h.ID);
    } else {
      want.erase(it);
    }
  }
  for (auto& w : want) store.Add(std::move(w));
}

// Makes the store's records of zone those of text.
void SyncZone(Store& store, const Zone& zone, const std::string& text) {
  std::vector<Record> want;
  for (auto line : base::Split(text, "\n")) {
    auto l = dmapi::ParseZoneLine(line);
    if (!l) continue;
    want.push_back({"", zone.Name, l->Label == "@" ? zone.Name : l->Label + "." + zone.Name, l->Type, l->Target,
                    static_cast<int>(base::ParseInt(l->TTL).value_or(0)), ""});
  }
  ReplaceZoneRecords(store, zone, std::move(want));
}

std::string ZoneTextOf(const Server& s, Store& store, const Zone& zone) {
  auto zones = JokerOf(s);
  std::lock_guard lock(zones->Mu);
  auto it = zones->Text.find(zone.Name);
  if (it != zones->Text.end() && it->second.second == store.Changes()) return it->second.first;
  std::string text;
  for (const auto& r : store.Records(zone.Name)) text += JokerLine(r, zone.Name);
  zones->Text[zone.Name] = {text, store.Changes()};
  return text;
}

void PutZoneText(const Server& s, Store& store, const Zone& zone, const std::string& text) {
  auto zones = JokerOf(s);
  std::lock_guard lock(zones->Mu);
  SyncZone(store, zone, text);
  zones->Text[zone.Name] = {text, store.Changes()};
}

void ReplyDMAPI(httpd::Response& res, int status, std::string_view head, std::string_view body = "") {
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(status);
  res.Write(std::string(head) + "Tracking-Id: track-1\n\n" + std::string(body));
}
constexpr std::string_view kACK = "Status-Code: 0\nStatus-Text: Command completed successfully\nResult: ACK\n";

}  // namespace

void ExpireSessions(Server& s) {
  auto sessions = SessionsOf(s);
  std::lock_guard lock(sessions->Mu);
  sessions->Valid.clear();
}

int Logins(Server& s) {
  auto sessions = SessionsOf(s);
  std::lock_guard lock(sessions->Mu);
  return sessions->Logins;
}

std::string JokerZoneText(Server& s, std::string_view zone) {
  auto z = s.Data().ZoneByName(zone);
  return z ? ZoneTextOf(s, s.Data(), *z) : "";
}

void SetJokerZoneText(Server& s, std::string_view zone, const std::string& text) {
  if (auto z = s.Data().ZoneByName(zone)) PutZoneText(s, s.Data(), *z, text);
}

// Joker.com DMAPI: form fields, answers of header lines and a body; login
// by username and password or api-key gives Auth-SID; an ended session is
// answered 401; zones are read and written as text.
void SetUpJoker(Server& s) {
  auto sessions = StateOf<Sessions>(s, true);
  StateOf<JokerZones>(s, true);
  auto& r = s.Routes();
  auto in_session = [sessions](httpd::Request& req, httpd::Response& res) {
    if (sessions->Live(std::string(req.PostFormValue("auth-sid")))) return true;
    ReplyDMAPI(res, 401, "Status-Code: 2200\nStatus-Text: Authorization error\nResult: NACK\nError: Session expired\n");
    return false;
  };
  r.Handle("POST /request/login", [sessions](httpd::Request& req, httpd::Response& res) {
    bool ok = req.PostFormValue("api-key") == "good-joker-key" ||
              (req.PostFormValue("username") == "joker-user" && req.PostFormValue("password") == "good-joker");
    if (!ok) {
      return ReplyDMAPI(res, 200, "Status-Code: 2200\nStatus-Text: Authentication error\nResult: NACK\nError: Invalid credentials\n");
    }
    ReplyDMAPI(res, 200, "Auth-SID: " + sessions->Open("sid-") + "\nUID: 77\n" + std::string(kACK), "com\nnet\ntest\n");
  });
  r.Handle("POST /request/logout", [sessions, in_session](httpd::Request& req, httpd::Response& res) {
    if (!in_session(req, res)) return;
    sessions->Close(std::string(req.PostFormValue("auth-sid")));
    ReplyDMAPI(res, 200, kACK);
  });
  r.Handle("POST /request/dns-zone-list", [&s, in_session](httpd::Request& req, httpd::Response& res) {
    if (!in_session(req, res)) return;
    std::string body;
    for (const auto& z : s.Data().Zones()) body += z.Name + " 2027-01-01\n";
    ReplyDMAPI(res, 200, kACK, body);
  });
  r.Handle("POST /request/dns-zone-get", [&s, in_session](httpd::Request& req, httpd::Response& res) {
    if (!in_session(req, res)) return;
    auto z = s.Data().ZoneByName(req.PostFormValue("domain"));
    if (!z) return ReplyDMAPI(res, 200, "Status-Code: 2303\nStatus-Text: Object does not exist\nResult: NACK\n");
    ReplyDMAPI(res, 200, kACK, ZoneTextOf(s, s.Data(), *z));
  });
  r.Handle("POST /request/dns-zone-put", [&s, in_session](httpd::Request& req, httpd::Response& res) {
    if (!in_session(req, res)) return;
    auto z = s.Data().ZoneByName(req.PostFormValue("domain"));
    if (!z) return ReplyDMAPI(res, 200, "Status-Code: 2303\nStatus-Text: Object does not exist\nResult: NACK\n");
    std::string text(req.PostFormValue("zone"));
    for (auto line : base::Split(text, "\n")) {
      auto l = dmapi::ParseZoneLine(line);
      if (!l && !base::TrimSpace(line).empty() && !base::TrimSpace(line).starts_with('$')) {
        return ReplyDMAPI(res, 200, "Status-Code: 2005\nStatus-Text: Syntax error\nResult: NACK\nError: bad zone line\n");
      }
      if (l && base::EqualFoldASCII(l->Type, "TXT") && base::ParseInt(l->TTL).value_or(0) < 60) {
        return ReplyDMAPI(res, 200, "Status-Code: 2005\nStatus-Text: Syntax error\nResult: NACK\nError: ttl below 60\n");
      }
    }
    PutZoneText(s, s.Data(), *z, text);
    ReplyDMAPI(res, 200, kACK);
  });
}

namespace {

// When the last KAS request came, for the flood protection.
struct KASFlood {
  std::mutex Mu;
  base::Time Last{};
};
constexpr double kKASFloodDelay = 0.5;

void ReplySOAP(httpd::Response& res, int status, const std::string& body) {
  res.Header().Set("Content-Type", "text/xml; charset=utf-8");
  res.WriteHeader(status);
  res.Write(body);
}

// The Params JSON of a KAS call, or nullopt (answered with a fault).
std::optional<json> KASParams(httpd::Request& req, httpd::Response& res, std::string_view method) {
  auto body = req.ReadAllBody();
  auto call = soap::ParseCall(body ? *body : "");
  if (!call || call->Name != method || call->Params.empty() || call->Params[0].first != "Params") {
    ReplySOAP(res, 500, soap::FaultAnswer({"SOAP-ENV:Client", "bad request"}));
    return std::nullopt;
  }
  json p = json::parse(call->Params[0].second, nullptr, false);
  if (!p.is_object()) {
    ReplySOAP(res, 500, soap::FaultAnswer({"SOAP-ENV:Client", "bad request"}));
    return std::nullopt;
  }
  return p;
}

}  // namespace

// all-inkl KAS over SOAP: KasAuth gives a session token for the plain
// password; KasApi actions with the token; a request within KasFloodDelay
// of the one before is refused.
void SetUpAllInkl(Server& s) {
  auto sessions = StateOf<Sessions>(s, true);
  auto flood = StateOf<KASFlood>(s, true);
  auto& r = s.Routes();
  auto fault = [](httpd::Response& res, const char* text) { ReplySOAP(res, 500, soap::FaultAnswer({"SOAP-ENV:Server", text})); };
  auto too_soon = [&s, flood]() {
    std::lock_guard lock(flood->Mu);
    const auto now = s.Clock().Now();
    bool soon = !base::IsZero(flood->Last) &&
                now - flood->Last < std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(kKASFloodDelay));
    flood->Last = now;
    return soon;
  };
  r.Handle("POST /soap/KasAuth.php", [sessions, fault](httpd::Request& req, httpd::Response& res) {
    auto p = KASParams(req, res, "KasAuth");
    if (!p) return;
    if (Str(*p, "kas_login") != "w0123456" || Str(*p, "kas_auth_type") != "plain" ||
        Str(*p, "kas_auth_data") != "good-allinkl") {
      return fault(res, "kas_password_incorrect");
    }
    ReplySOAP(res, 200, soap::Answer("urn:xmethodsKasApiAuthentication", "KasAuth", sessions->Open("kas-token-")));
  });
  r.Handle("POST /soap/KasApi.php", [&s, sessions, fault, too_soon](httpd::Request& req, httpd::Response& res) {
    auto p = KASParams(req, res, "KasApi");
    if (!p) return;
    if (too_soon()) return fault(res, "flood_protection");
    if (Str(*p, "kas_login") != "w0123456" || Str(*p, "kas_auth_type") != "session" ||
        !sessions->Live(Str(*p, "kas_auth_data"))) {
      return fault(res, "session_timeout");
    }
    const std::string action = Str(*p, "kas_action");
    const json params = p->value("KasRequestParams", json::object());
    json info;
    if (action == "get_domains") {
      info = json::array();
      for (const auto& z : s.Data().Zones()) info.push_back({{"domain_name", z.Name}, {"domain_path", "/" + z.Name + "/"}});
    } else if (action == "get_dns_settings" || action == "add_dns_settings") {
      std::string host = Str(params, "zone_host");
      auto zone = host.ends_with('.') ? s.Data().ZoneByName(host.substr(0, host.size() - 1)) : std::nullopt;
      if (!zone) return fault(res, "zone_host_not_found");
      if (action == "add_dns_settings") {
        if (Str(params, "record_type") != "TXT" || !params.contains("record_name") || Str(params, "record_data").empty()) {
          return fault(res, "record_data_syntax_incorrect");
        }
        info = s.Data().Add({"", zone->Name, FullName(Str(params, "record_name"), zone->Name), "TXT",
                             Str(params, "record_data"), 300, ""});
      } else {
        info = json::array();
        for (const auto& rec : s.Data().Records(zone->Name)) {
          info.push_back({{"record_zone", zone->Name}, {"record_name", RelOf(rec.Name, zone->Name)},
                          {"record_type", rec.Type}, {"record_data", rec.Value}, {"record_aux", 0},
                          {"record_id", rec.ID}, {"record_changeable", "Y"}});
        }
      }
    } else if (action == "delete_dns_settings") {
      if (!s.Data().RemoveID(Str(params, "record_id"))) return fault(res, "record_id_not_found");
      info = true;
    } else {
      return fault(res, "kas_action_not_found");
    }
    json answer = {{"Request", {{"KasRequestTime", 1700000000}, {"KasRequestType", action}}},
                   {"Response", {{"KasFloodDelay", kKASFloodDelay}, {"ReturnInfo", info}, {"ReturnString", "TRUE"}}}};
    ReplySOAP(res, 200, soap::Answer("urn:xmethodsKasApi", "KasApi", answer));
  });
}

namespace {

// Accepts requests with HTTP Basic user:password; others get status and body.
std::function<bool(httpd::Request&, httpd::Response&)> BasicCheck(const std::string& user, const std::string& password,
                                                                  int status, std::string body) {
  const std::string want = "Basic " + base::EncodeBase64(user + ":" + password);
  return [want, status, body = std::move(body)](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == want) return true;
    ReplyJSON(res, status, body);
    return false;
  };
}

}  // namespace

// Domeneshop v0: domains by numeric id, their DNS records created,
// listed (filtered by host and type) and deleted by id.
void SetUpDomeneshop(Server& s) {
  auto& r = s.Routes();
  auto authed = BasicCheck("good-token", "good-domeneshop", 401,
                           R"({"code":"auth:invalidCredentials","help":"Invalid API credentials"})");
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("id")); };
  auto not_found = [](httpd::Response& res) { ReplyJSON(res, 404, R"({"code":"domain:notFound","help":"No such domain"})"); };
  r.Handle("GET /v0/domains", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back({{"id", std::stoi(z.ID)}, {"domain", z.Name}, {"status", "active"}});
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("GET /v0/domains/{id}/dns", [&s, authed, zone_of, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    json out = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      std::string host = rec.Name == z->Name ? "@" : RelOf(rec.Name, z->Name);
      if ((req.Query().Has("host") && req.Query().Get("host") != host) ||
          (req.Query().Has("type") && req.Query().Get("type") != rec.Type)) {
        continue;
      }
      out.push_back({{"id", std::stoi(rec.ID)}, {"host", host}, {"ttl", rec.TTL}, {"type", rec.Type}, {"data", rec.Value}});
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /v0/domains/{id}/dns", [&s, authed, zone_of, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req);
    if (!z) return not_found(res);
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || Str(b, "host").empty() || Str(b, "data").empty()) {
      return ReplyJSON(res, 400, R"({"code":"dns:invalidRecord","help":"Invalid record"})");
    }
    std::string host = Str(b, "host");
    std::string id = s.Data().Add({"", z->Name, host == "@" ? z->Name : host + "." + z->Name, "TXT", Str(b, "data"),
                                   Int(b, "ttl", 3600), ""});
    ReplyJSON(res, 201, json({{"id", std::stoi(id)}}).dump());
  });
  r.Handle("DELETE /v0/domains/{id}/dns/{rid}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("rid"))) {
      return ReplyJSON(res, 404, R"({"code":"record:notFound","help":"No such record"})");
    }
    res.WriteHeader(204);
  });
}

// Name.com v4: domains and their records, paged by page and perPage with
// nextPage while more follow.
void SetUpNameDotCom(Server& s) {
  auto& r = s.Routes();
  auto authed = BasicCheck("namecom-user", "good-namedotcom", 401, R"({"message":"Unauthenticated"})");
  auto page = [](httpd::Request& req, const std::vector<json>& all, std::size_t size, const char* key) {
    auto cut = Paginate(req, all.size(), Paging::PageNumber, size, {.Page = "page", .Size = "perPage"});
    json out = {{key, Slice(all, cut)}, {"lastPage", cut.Pages}};
    if (!cut.Next.empty()) out["nextPage"] = std::stoi(cut.Next);
    return out.dump();
  };
  r.Handle("GET /v4/domains", [&s, authed, page](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) all.push_back({{"domainName", z.Name}, {"locked", true}});
    ReplyJSON(res, 200, page(req, all, 2, "domains"));
  });
  r.Handle("GET /v4/domains/{domain}/records", [&s, authed, page](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByName(req.PathValue("domain"));
    if (!z) return ReplyJSON(res, 404, R"({"message":"Not Found"})");
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(z->Name)) {
      all.push_back({{"id", std::stoi(rec.ID)}, {"domainName", z->Name}, {"host", RelOf(rec.Name, z->Name)},
                     {"fqdn", rec.Name + "."}, {"type", rec.Type}, {"answer", rec.Value}, {"ttl", rec.TTL}});
    }
    ReplyJSON(res, 200, page(req, all, 1, "records"));
  });
  r.Handle("POST /v4/domains/{domain}/records", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByName(req.PathValue("domain"));
    if (!z) return ReplyJSON(res, 404, R"({"message":"Not Found"})");
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || Int(b, "ttl", 0) < 300) {
      return ReplyJSON(res, 400, R"({"message":"Invalid Argument","details":"TTL must be at least 300"})");
    }
    std::string id = s.Data().Add({"", z->Name, FullName(Str(b, "host"), z->Name), "TXT", Str(b, "answer"), Int(b, "ttl"), ""});
    ReplyJSON(res, 200, json({{"id", std::stoi(id)}, {"domainName", z->Name}, {"host", Str(b, "host")}, {"type", "TXT"},
                              {"answer", Str(b, "answer")}, {"ttl", Int(b, "ttl")}}).dump());
  });
  r.Handle("DELETE /v4/domains/{domain}/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return ReplyJSON(res, 404, R"({"message":"Not Found"})");
    ReplyJSON(res, 200, "{}");
  });
}

// Njalla: JSON-RPC 2.0 POSTs to /api/1/ with "Authorization: Njalla
// <token>"; errors are error objects.
void SetUpNjalla(Server& s) {
  s.Routes().Handle("POST /api/1/", [&s](httpd::Request& req, httpd::Response& res) {
    json call = BodyJSON(req);
    const json id = call.is_object() ? call.value("id", json()) : json();
    auto answer = [&](const json& result) { ReplyJSON(res, 200, json({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).dump()); };
    auto error = [&](int code, std::string_view message) {
      ReplyJSON(res, 200, json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}).dump());
    };
    if (req.Header().Get("Authorization") != "Njalla good-njalla") return error(403, "Permission denied");
    if (Str(call, "jsonrpc") != "2.0" || id.is_null()) return error(-32600, "Invalid Request");
    const std::string method = Str(call, "method");
    const json p = call.value("params", json::object());
    if (method == "list-domains") {
      json domains = json::array();
      for (const auto& z : s.Data().Zones()) domains.push_back({{"name", z.Name}, {"status", "active"}});
      return answer({{"domains", domains}});
    }
    auto zone = s.Data().ZoneByName(Str(p, "domain"));
    if (!zone) return error(404, "Domain not found");
    if (method == "list-records") {
      json records = json::array();
      for (const auto& rec : s.Data().Records(zone->Name)) {
        records.push_back({{"id", std::stoi(rec.ID)}, {"name", rec.Name == zone->Name ? "@" : RelOf(rec.Name, zone->Name)},
                           {"type", rec.Type}, {"content", rec.Value}, {"ttl", rec.TTL}});
      }
      return answer({{"records", records}});
    }
    if (method == "add-record") {
      if (Str(p, "type") != "TXT" || Str(p, "name").empty()) return error(400, "Invalid record");
      std::string name = Str(p, "name") == "@" ? zone->Name : Str(p, "name") + "." + zone->Name;
      std::string rid = s.Data().Add({"", zone->Name, name, "TXT", Str(p, "content"), Int(p, "ttl", 3600), ""});
      return answer({{"id", std::stoi(rid)}, {"name", Str(p, "name")}, {"type", "TXT"}, {"content", Str(p, "content")}});
    }
    if (method == "remove-record") {
      if (!p.contains("id") || !p["id"].is_number_integer()) return error(400, "Invalid id");
      if (!s.Data().RemoveID(std::to_string(p["id"].get<int>()))) return error(404, "Record not found");
      return answer(json::object());
    }
    error(-32601, "Method not found");
  });
}

// Versio v1: a domain's whole record list, read with show_dns_records and
// replaced whole by an update.
void SetUpVersio(Server& s) {
  auto& r = s.Routes();
  auto authed = BasicCheck("versio-user", "good-versio", 401, R"({"error":{"code":401,"message":"Authentication failed"}})");
  auto info = [&s](const Zone& z, bool records) {
    json out = {{"domain", z.Name}, {"status", "OK"}};
    if (records) {
      json list = json::array();
      for (const auto& rec : s.Data().Records(z.Name)) {
        list.push_back({{"type", rec.Type}, {"name", rec.Name}, {"value", rec.Value}, {"prio", 0}, {"ttl", rec.TTL}});
      }
      out["dns_records"] = list;
    }
    return json({{"domainInfo", out}}).dump();
  };
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"error":{"code":404,"message":"ObjectDoesNotExist|Domain not found"}})");
  };
  r.Handle("GET /api/v1/domains/{domain}", [&s, authed, info, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByName(req.PathValue("domain"));
    if (!z) return not_found(res);
    ReplyJSON(res, 200, info(*z, req.Query().Get("show_dns_records") == "true"));
  });
  r.Handle("POST /api/v1/domains/{domain}/update", [&s, authed, info, not_found](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByName(req.PathValue("domain"));
    if (!z) return not_found(res);
    json b = BodyJSON(req);
    if (!b.is_object() || !b.contains("dns_records") || !b["dns_records"].is_array()) {
      return ReplyJSON(res, 400, R"({"error":{"code":400,"message":"dns_records missing"}})");
    }
    std::vector<Record> want;
    for (const auto& rec : b["dns_records"]) {
      if (Str(rec, "name").empty() || Str(rec, "type").empty() || Int(rec, "ttl", 0) <= 0) {
        return ReplyJSON(res, 400, R"({"error":{"code":400,"message":"invalid record"}})");
      }
      want.push_back({"", z->Name, Str(rec, "name"), Str(rec, "type"), Str(rec, "value"), Int(rec, "ttl"), ""});
    }
    ReplaceZoneRecords(s.Data(), *z, std::move(want));
    ReplyJSON(res, 200, info(*z, true));
  });
}

// GleSYS: POST /domain/<function> with JSON, HTTP Basic user and key;
// every answer wraps its data with a status.
void SetUpGleSYS(Server& s) {
  auto reply = [](httpd::Response& res, int code, std::string_view text, json data = json::object()) {
    data["status"] = {{"code", code}, {"timestamp", "2026-03-01T10:00:00+01:00"}, {"text", text}};
    ReplyJSON(res, code, json({{"response", data}}).dump());
  };
  auto authed = [reply](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Basic " + base::EncodeBase64("CL12345:good-glesys")) return true;
    reply(res, 401, "Unauthorized: invalid API key");
    return false;
  };
  auto& r = s.Routes();
  r.Handle("POST /domain/list", [&s, authed, reply](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json domains = json::array();
    for (const auto& z : s.Data().Zones()) domains.push_back({{"domainname", z.Name}, {"state", "OK"}});
    reply(res, 200, "OK", {{"domains", domains}});
  });
  r.Handle("POST /domain/listrecords", [&s, authed, reply](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = s.Data().ZoneByName(Str(BodyJSON(req), "domainname"));
    if (!z) return reply(res, 404, "Domain not found");
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      records.push_back({{"recordid", std::stoi(rec.ID)}, {"domainname", z->Name},
                         {"host", rec.Name == z->Name ? "@" : RelOf(rec.Name, z->Name)}, {"type", rec.Type},
                         {"data", rec.Value}, {"ttl", rec.TTL}});
    }
    reply(res, 200, "OK", {{"records", records}});
  });
  r.Handle("POST /domain/addrecord", [&s, authed, reply](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    auto z = s.Data().ZoneByName(Str(b, "domainname"));
    if (!z) return reply(res, 404, "Domain not found");
    if (Str(b, "type") != "TXT" || Str(b, "host").empty() || Int(b, "ttl", 0) < 60) return reply(res, 400, "Invalid record");
    std::string host = Str(b, "host");
    std::string id = s.Data().Add({"", z->Name, host == "@" ? z->Name : host + "." + z->Name, "TXT", Str(b, "data"),
                                   Int(b, "ttl"), ""});
    reply(res, 200, "OK", {{"record", {{"recordid", std::stoi(id)}, {"host", host}, {"type", "TXT"}, {"data", Str(b, "data")}}}});
  });
  r.Handle("POST /domain/deleterecord", [&s, authed, reply](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    if (!b.contains("recordid") || !b["recordid"].is_number_integer() ||
        !s.Data().RemoveID(std::to_string(b["recordid"].get<int>()))) {
      return reply(res, 404, "Record not found");
    }
    reply(res, 200, "OK");
  });
}

// Epik v2: the SIGNATURE query parameter on every call; a domain's host
// records read, created from create_host_records_payload and deleted by ID.
void SetUpEpik(Server& s) {
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Query().Get("SIGNATURE") == "good-epik-signature") return true;
    ReplyJSON(res, 401, R"({"errors":[{"code":401,"description":"Invalid signature"}]})");
    return false;
  };
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) {
    auto z = s.Data().ZoneByName(req.PathValue("domain"));
    if (!z) ReplyJSON(res, 404, R"({"errors":[{"code":404,"description":"Domain not found"}]})");
    return z;
  };
  auto ok = [](httpd::Response& res, json data) {
    ReplyJSON(res, 200, json({{"code", 1000}, {"message", "Command completed successfully."}, {"data", data}}).dump());
  };
  auto& r = s.Routes();
  r.Handle("GET /v2/domains/{domain}/records", [&s, authed, zone_of, ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      records.push_back({{"id", rec.ID}, {"name", RelOf(rec.Name, z->Name)}, {"type", rec.Type}, {"data", rec.Value},
                         {"aux", 0}, {"ttl", rec.TTL}});
    }
    ok(res, {{"name", z->Name}, {"records", records}});
  });
  r.Handle("POST /v2/domains/{domain}/records", [&s, authed, zone_of, ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json p = BodyJSON(req).value("create_host_records_payload", json());
    if (Str(p, "TYPE") != "TXT" || Str(p, "DATA").empty()) {
      return ReplyJSON(res, 400, R"({"errors":[{"code":400,"description":"Invalid record"}]})");
    }
    s.Data().Add({"", z->Name, FullName(Str(p, "HOST"), z->Name), "TXT", Str(p, "DATA"), Int(p, "TTL", 3600), ""});
    ok(res, json::object());
  });
  r.Handle("DELETE /v2/domains/{domain}/records", [&s, authed, zone_of, ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    if (!s.Data().RemoveID(req.Query().Get("ID"))) {
      return ReplyJSON(res, 404, R"({"errors":[{"code":404,"description":"Record not found"}]})");
    }
    ok(res, json::object());
  });
}

// Simply.com v2: a product (named by its domain) and its DNS records,
// HTTP Basic account and key.
void SetUpSimply(Server& s) {
  auto authed = BasicCheck("S123456", "good-simply", 401, R"({"status":401,"message":"Invalid credentials"})");
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) {
    auto z = s.Data().ZoneByName(req.PathValue("object"));
    if (!z) ReplyJSON(res, 404, R"({"status":404,"message":"Product not found"})");
    return z;
  };
  auto& r = s.Routes();
  r.Handle("GET /2/my/products/{object}/dns/records", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      records.push_back({{"record_id", std::stoi(rec.ID)}, {"name", rec.Name == z->Name ? "@" : RelOf(rec.Name, z->Name)},
                         {"ttl", rec.TTL}, {"data", rec.Value}, {"type", rec.Type}, {"priority", 0}});
    }
    ReplyJSON(res, 200, json({{"status", 200}, {"message", "OK"}, {"records", records}}).dump());
  });
  r.Handle("POST /2/my/products/{object}/dns/records", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || Str(b, "name").empty()) return ReplyJSON(res, 400, R"({"status":400,"message":"Invalid record"})");
    std::string name = Str(b, "name") == "@" ? z->Name : Str(b, "name") + "." + z->Name;
    std::string id = s.Data().Add({"", z->Name, name, "TXT", Str(b, "data"), Int(b, "ttl", 3600), ""});
    ReplyJSON(res, 200, json({{"status", 200}, {"message", "OK"}, {"record", {{"id", std::stoi(id)}}}}).dump());
  });
  r.Handle("DELETE /2/my/products/{object}/dns/records/{id}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return ReplyJSON(res, 404, R"({"status":404,"message":"Record not found"})");
    ReplyJSON(res, 200, R"({"status":200,"message":"OK"})");
  });
}

// Core Networks: a token from /auth/token, zones and their records, a
// deletion by the records' fields, and a commit that publishes changes
// (records are kept in the store only once committed).
void SetUpCoreNetworks(Server& s) {
  auto sessions = StateOf<Sessions>(s, true);
  struct Pending {
    std::mutex Mu;
    std::vector<Record> Add;
    std::vector<Record> Remove;
  };
  auto pending = std::make_shared<Pending>();
  auto authed = [sessions](httpd::Request& req, httpd::Response& res) {
    std::string auth(req.Header().Get("Authorization"));
    if (auth.starts_with("Bearer ") && sessions->Live(auth.substr(7))) return true;
    ReplyJSON(res, 401, R"({"message":"Unauthorized"})");
    return false;
  };
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) {
    auto z = s.Data().ZoneByName(req.PathValue("zone"));
    if (!z) ReplyJSON(res, 404, R"({"message":"Zone not found"})");
    return z;
  };
  auto& r = s.Routes();
  r.Handle("POST /auth/token", [sessions](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (Str(b, "login") != "cn-user" || Str(b, "password") != "good-corenetworks") {
      return ReplyJSON(res, 401, R"({"message":"Invalid login or password"})");
    }
    ReplyJSON(res, 200, json({{"token", sessions->Open("cn-token-")}, {"expires", 3600}}).dump());
  });
  r.Handle("GET /dnszones/", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back({{"name", z.Name}, {"type", "master"}});
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("GET /dnszones/{zone}/records/", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json out = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      std::string name = RelOf(rec.Name, z->Name);
      if ((req.Query().Has("name") && req.Query().Get("name") != name) ||
          (req.Query().Has("type") && req.Query().Get("type") != rec.Type)) {
        continue;
      }
      out.push_back({{"name", name}, {"ttl", rec.TTL}, {"type", rec.Type},
                     {"data", rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value}});
    }
    ReplyJSON(res, 200, out.dump());
  });
  r.Handle("POST /dnszones/{zone}/records/", [authed, zone_of, pending](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || !IsQuoted(Str(b, "data"))) return ReplyJSON(res, 400, R"({"message":"Invalid record"})");
    std::lock_guard lock(pending->Mu);
    pending->Add.push_back({"", z->Name, FullName(Str(b, "name"), z->Name), "TXT", Unquote(Str(b, "data")), Int(b, "ttl", 3600), ""});
    res.WriteHeader(204);
  });
  r.Handle("POST /dnszones/{zone}/records/delete", [authed, zone_of, pending](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json b = BodyJSON(req);
    std::lock_guard lock(pending->Mu);
    pending->Remove.push_back({"", z->Name, FullName(Str(b, "name"), z->Name), Str(b, "type"), Unquote(Str(b, "data")), 0, ""});
    res.WriteHeader(204);
  });
  r.Handle("POST /dnszones/{zone}/records/commit", [&s, authed, zone_of, pending](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    std::vector<Record> add, remove;
    {
      std::lock_guard lock(pending->Mu);
      add.swap(pending->Add);
      remove.swap(pending->Remove);
    }
    for (const auto& rec : remove) s.Data().Remove(rec.Name, rec.Type, rec.Value);
    for (auto& rec : add) s.Data().Add(std::move(rec));
    res.WriteHeader(204);
  });
}

std::optional<Credential> RegistrarCredential(std::string_view code, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "corenetworks") {
    return Credential{{{"CORENETWORKS_LOGIN", "cn-user"}, {"CORENETWORKS_PASSWORD", "good-corenetworks"}},
                      {{"corenetworks", root}}};
  }
  if (code == "domeneshop") {
    return Credential{{{"DOMENESHOP_API_TOKEN", "good-token"}, {"DOMENESHOP_API_SECRET", "good-domeneshop"}},
                      {{"domeneshop", root + "/v0"}}};
  }
  if (code == "namedotcom") {
    return Credential{{{"NAMECOM_USERNAME", "namecom-user"}, {"NAMECOM_API_TOKEN", "good-namedotcom"}},
                      {{"namedotcom", root}}};
  }
  if (code == "njalla") return Credential{{{"NJALLA_TOKEN", "good-njalla"}}, {{"njalla", root + "/api/1/"}}};
  if (code == "simply") {
    return Credential{{{"SIMPLY_ACCOUNT_NAME", "S123456"}, {"SIMPLY_API_KEY", "good-simply"}}, {{"simply", root + "/2"}}};
  }
  if (code == "versio") {
    return Credential{{{"VERSIO_USERNAME", "versio-user"}, {"VERSIO_PASSWORD", "good-versio"},
                       {"VERSIO_ENDPOINT", root + "/api/v1"}},
                      {}};
  }
  if (code == "epik") return Credential{{{"EPIK_SIGNATURE", "good-epik-signature"}}, {{"epik", root + "/v2"}}};
  if (code == "glesys") return Credential{{{"GLESYS_API_USER", "CL12345"}, {"GLESYS_API_KEY", "good-glesys"}}, {{"glesys", root}}};
  if (code == "hostingde") {
    return Credential{{{"HOSTINGDE_API_KEY", "good-hostingde"}}, {{"hostingde", root + "/api/dns/v1/json"}}};
  }
  if (code == "httpnet") return Credential{{{"HTTPNET_API_KEY", "good-httpnet"}}, {{"httpnet", root + "/api/dns/v1/json"}}};
  if (code == "allinkl") {
    return Credential{{{"ALL_INKL_LOGIN", "w0123456"}, {"ALL_INKL_PASSWORD", "good-allinkl"}}, {{"allinkl", root + "/soap"}}};
  }
  if (code == "joker") return Credential{{{"JOKER_USERNAME", "joker-user"}, {"JOKER_PASSWORD", "good-joker"}}, {{"joker", root + "/request"}}};
  if (code == "loopia") {
    return Credential{{{"LOOPIA_API_USER", "loopia-user"}, {"LOOPIA_API_PASSWORD", "good-loopia"},
                       {"LOOPIA_API_URL", root + "/RPCSERV"}},
                      {}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake

// Registrar APIs signed per request or called by JSON-RPC and XML-RPC.

namespace quorvane::acme::providers::fake {
namespace {

// An XML-RPC method that may answer a fault, behind a check of the
// credential in the parameters (a refused one gets its fault).
using MethodAnswer = std::variant<Value, xmlrpc::Fault>;
using FaultyMethod = std::function<MethodAnswer(const std::vector<Value>& params)>;
void ServeCheckedXMLRPC(Server& s, const std::string& path, std::map<std::string, FaultyMethod> methods,
                        std::function<std::optional<xmlrpc::Fault>(const std::vector<Value>&)> refuse) {
  s.Routes().Handle("POST " + path, [methods = std::move(methods), refuse = std::move(refuse)](httpd::Request& req,
                                                                                               httpd::Response& res) {
    auto body = req.ReadAllBody();
    auto call = xmlrpc::DecodeCall(body ? *body : "");
    if (!call) return ReplyXML(res, xmlrpc::EncodeFault({-32700, "parse error: " + call.error().Message()}));
    if (auto refused = refuse(call->Params)) return ReplyXML(res, xmlrpc::EncodeFault(*refused));
    auto m = methods.find(call->Method);
    if (m == methods.end()) return ReplyXML(res, xmlrpc::EncodeFault({-32601, "unknown method " + call->Method}));
    auto answer = m->second(call->Params);
    if (auto* f = std::get_if<xmlrpc::Fault>(&answer)) return ReplyXML(res, xmlrpc::EncodeFault(*f));
    ReplyXML(res, xmlrpc::EncodeResponse(std::get<Value>(answer)));
  });
}

}  // namespace

// WEDOS WAPI: the form field request holds the JSON request; auth is
// checked against the fake's clock; added and deleted rows wait for
// dns-domain-commit before they reach the store, as the documentation
// says changes do.
void SetUpWedos(Server& s) {
  struct Pending {
    std::mutex Mu;
    std::vector<Record> Add;
    std::set<std::string> Remove;
    int Next = 900;
  };
  auto pending = std::make_shared<Pending>();
  s.Routes().Handle("POST /wapi/json", [&s, pending](httpd::Request& req, httpd::Response& res) {
    auto answer = [&res](int code, std::string_view result, json data = nullptr) {
      json r = {{"code", code}, {"result", result}, {"timestamp", 1291210501}, {"svTRID", "1291210501.1"}};
      if (!data.is_null()) r["data"] = data;
      ReplyJSON(res, 200, json({{"response", r}}).dump());
    };
    json body = ParseBounded(req.PostFormValue("request"));
    if (!body.is_object() || !body.contains("request") || !body["request"].is_object()) {
      return answer(2000, "Request parse error");
    }
    const json& r = body["request"];
    if (Str(r, "user") != "wedos-user" || Str(r, "auth") != WedosAuth("wedos-user", "good-wedos", s.Clock().Now())) {
      return answer(2050, "Authentication failure");
    }
    const std::string command = Str(r, "command");
    const json data = r.value("data", json::object());
    if (command == "dns-domains-list") {
      // Keyed objects, as the JSON template of the command shows.
      json domains = json::object();
      int n = 1;
      for (const auto& z : s.Data().Zones()) {
        domains["domain" + std::to_string(n++)] = {{"name", z.Name}, {"type", "primary"}, {"status", "active"}};
      }
      return answer(1000, "OK", domains);
    }
    auto z = s.Data().ZoneByName(Str(data, command == "dns-domain-commit" ? "name" : "domain"));
    if (!z) return answer(2202, "Invalid or unsupported domain name format");
    std::lock_guard lock(pending->Mu);
    if (command == "dns-rows-list") {
      json rows = json::array();
      auto row = [&](const Record& rec) {
        rows.push_back({{"ID", rec.ID}, {"name", rec.Name == z->Name ? "" : RelOf(rec.Name, z->Name)},
                        {"ttl", std::to_string(rec.TTL)}, {"rdtype", rec.Type}, {"rdata", rec.Value},
                        {"changed_date", "2026-03-01 10:00:00"}, {"author_comment", ""}});
      };
      for (const auto& rec : s.Data().Records(z->Name)) {
        if (!pending->Remove.contains(rec.ID)) row(rec);
      }
      for (const auto& rec : pending->Add) {
        if (rec.Zone == z->Name) row(rec);
      }
      return answer(1000, "OK", {{"row", rows}});
    }
    if (command == "dns-row-add") {
      if (Str(data, "type") != "TXT" || Str(data, "rdata").empty() || !data.contains("ttl")) {
        return answer(2100, "Required parameter missing");
      }
      pending->Add.push_back({"w" + std::to_string(pending->Next++), z->Name, FullName(Str(data, "name"), z->Name),
                              "TXT", Str(data, "rdata"), Int(data, "ttl", 300), ""});
      return answer(1000, "OK");
    }
    if (command == "dns-row-delete") {
      std::string id = data.contains("row_id") && data["row_id"].is_number_integer()
                           ? std::to_string(data["row_id"].get<long long>())
                           : Str(data, "row_id");
      auto it = std::find_if(pending->Add.begin(), pending->Add.end(), [&](const Record& rec) { return rec.ID == id; });
      if (it != pending->Add.end()) {
        pending->Add.erase(it);
        return answer(1000, "OK");
      }
      bool known = false;
      for (const auto& rec : s.Data().Records(z->Name)) known = known || rec.ID == id;
      if (!known || pending->Remove.contains(id)) return answer(3309, "Record of that ID does not exist");
      pending->Remove.insert(id);
      return answer(1000, "OK");
    }
    if (command == "dns-domain-commit") {
      for (const auto& id : pending->Remove) s.Data().RemoveID(id);
      pending->Remove.clear();
      std::vector<Record> keep;
      for (auto& rec : pending->Add) {
        if (rec.Zone != z->Name) {
          keep.push_back(std::move(rec));
          continue;
        }
        rec.ID.clear();
        s.Data().Add(std::move(rec));
      }
      pending->Add = std::move(keep);
      return answer(1000, "OK");
    }
    answer(2010, "Unknown command");
  });
}

// Metaname 1.1: JSON-RPC with the account reference and API key as the
// first two arguments; records are maps with a reference.
void SetUpMetaname(Server& s) {
  s.Routes().Handle("POST /api/1.1", [&s](httpd::Request& req, httpd::Response& res) {
    json call = BodyJSON(req);
    const json id = call.is_object() ? call.value("id", json()) : json();
    auto answer = [&](const json& result) { ReplyJSON(res, 200, json({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).dump()); };
    auto error = [&](int code, std::string_view message) {
      ReplyJSON(res, 200, json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}).dump());
    };
    if (Str(call, "jsonrpc") != "2.0" || id.is_null() || !call.contains("params") || !call["params"].is_array()) {
      return error(-32600, "Invalid Request");
    }
    const json& p = call["params"];
    auto arg = [&p](std::size_t i) { return i < p.size() && p[i].is_string() ? p[i].get<std::string>() : std::string(); };
    if (arg(0) != "1234" || arg(1) != "good-metaname") return error(-4, "Invalid account reference or API key");
    const std::string method = Str(call, "method");
    if (method == "dns_zones") {
      json zones = json::array();
      for (const auto& z : s.Data().Zones()) zones.push_back({{"name", z.Name}});
      return answer(zones);
    }
    auto zone = s.Data().ZoneByName(arg(2));
    if (!zone) return error(-5, "No such domain name in this account");
    if (method == "dns_zone") {
      json records = json::array();
      for (const auto& rec : s.Data().Records(zone->Name)) {
        records.push_back({{"reference", "r" + rec.ID}, {"name", rec.Name == zone->Name ? "@" : RelOf(rec.Name, zone->Name)},
                           {"type", rec.Type}, {"aux", nullptr}, {"ttl", rec.TTL}, {"data", rec.Value}});
      }
      return answer(records);
    }
    if (method == "create_dns_record") {
      json r = p.size() > 3 ? p[3] : json();
      if (Str(r, "type") != "TXT" || Str(r, "name").empty() || Int(r, "ttl", 0) <= 0 || !r.contains("aux")) {
        return error(-6, "Invalid resource record");
      }
      std::string rid = s.Data().Add({"", zone->Name, FullName(Str(r, "name"), zone->Name), "TXT", Str(r, "data"),
                                      Int(r, "ttl"), ""});
      return answer("r" + rid);
    }
    if (method == "delete_dns_record") {
      std::string ref = arg(3);
      if (!ref.starts_with("r") || !s.Data().RemoveID(ref.substr(1))) return error(-7, "No such resource record");
      return answer(nullptr);
    }
    error(-32601, "Method not found");
  });
}

// Gandi v4 XML-RPC: the API key first; domains listed by pages of at most
// two; each zone keeps its active records in the store and new versions
// aside until domain.zone.version.set makes one active.
void SetUpGandi(Server& s) {
  struct Versions {
    std::mutex Mu;
    int Next = 2;
    std::map<int, std::pair<std::string, std::vector<Record>>> Drafts;  // version: zone name, records
  };
  auto versions = std::make_shared<Versions>();
  auto zone_of_id = [&s](const std::vector<Value>& p) -> std::optional<Zone> {
    if (p.size() < 2 || p[1].Type() != Value::Kind::Int) return std::nullopt;
    return s.Data().ZoneByID(std::to_string(p[1].AsInt()));
  };
  auto rel_of = [](const Record& r, const Zone& z) { return r.Name == z.Name ? std::string("@") : RelOf(r.Name, z.Name); };
  auto as_value = [rel_of](const Record& r, const Zone& z) {
    return Value::Struct({{"id", Value::Int(std::stoi(r.ID))}, {"name", Value::String(rel_of(r, z))},
                          {"type", Value::String(r.Type)}, {"value", Value::String(r.Value)}, {"ttl", Value::Int(r.TTL)}});
  };
  std::map<std::string, FaultyMethod> m;
  m["domain.list"] = [&s](const std::vector<Value>& p) -> MethodAnswer {
    const Value* per = p.size() > 1 ? p[1].Find("items_per_page") : nullptr;
    const Value* page = p.size() > 1 ? p[1].Find("page") : nullptr;
    if (!per || !page || per->Type() != Value::Kind::Int || page->Type() != Value::Kind::Int) {
      return xmlrpc::Fault{505001, "Error on object : OBJECT_ARGUMENT (CAUSE_BADPARAMETER)"};
    }
    const auto zones = s.Data().Zones();
    const std::size_t size = std::min<std::size_t>(2, static_cast<std::size_t>(std::max(1, per->AsInt())));
    std::vector<Value> out;
    for (std::size_t i = static_cast<std::size_t>(std::max(0, page->AsInt())) * size; i < zones.size() && out.size() < size; i++) {
      out.push_back(Value::Struct({{"fqdn", Value::String(zones[i].Name)}, {"id", Value::Int(std::stoi(zones[i].ID))}}));
    }
    return Value::Array(std::move(out));
  };
  m["domain.info"] = [&s](const std::vector<Value>& p) -> MethodAnswer {
    auto z = s.Data().ZoneByName(StringParam(p, 1));
    if (!z) return xmlrpc::Fault{510042, "Error on object : OBJECT_DOMAIN (CAUSE_NOTFOUND)"};
    return Value::Struct({{"fqdn", Value::String(z->Name)}, {"zone_id", Value::Int(std::stoi(z->ID))}});
  };
  m["domain.zone.record.list"] = [&s, versions, zone_of_id, as_value, rel_of](const std::vector<Value>& p) -> MethodAnswer {
    auto z = zone_of_id(p);
    if (!z || p.size() < 3 || p[2].Type() != Value::Kind::Int) return xmlrpc::Fault{510042, "Error on object : OBJECT_ZONE (CAUSE_NOTFOUND)"};
    std::vector<Record> records;
    if (p[2].AsInt() == 0) {
      records = s.Data().Records(z->Name);
    } else {
      std::lock_guard lock(versions->Mu);
      auto it = versions->Drafts.find(p[2].AsInt());
      if (it == versions->Drafts.end()) return xmlrpc::Fault{510042, "Error on object : OBJECT_VERSION (CAUSE_NOTFOUND)"};
      records = it->second.second;
    }
    const Value* name = p.size() > 3 ? p[3].Find("name") : nullptr;
    const Value* type = p.size() > 3 ? p[3].Find("type") : nullptr;
    std::vector<Value> out;
    for (const auto& r : records) {
      if (name && name->AsString() != rel_of(r, *z)) continue;
      if (type && type->AsString() != r.Type) continue;
      out.push_back(as_value(r, *z));
    }
    return Value::Array(std::move(out));
  };
  m["domain.zone.version.new"] = [&s, versions, zone_of_id](const std::vector<Value>& p) -> MethodAnswer {
    auto z = zone_of_id(p);
    if (!z) return xmlrpc::Fault{510042, "Error on object : OBJECT_ZONE (CAUSE_NOTFOUND)"};
    std::lock_guard lock(versions->Mu);
    int v = versions->Next++;
    versions->Drafts[v] = {z->Name, s.Data().Records(z->Name)};
    return Value::Int(v);
  };
  m["domain.zone.record.add"] = [versions, zone_of_id](const std::vector<Value>& p) -> MethodAnswer {
    auto z = zone_of_id(p);
    if (!z || p.size() < 4 || p[2].Type() != Value::Kind::Int || p[3].Type() != Value::Kind::Struct) {
      return xmlrpc::Fault{505001, "Error on object : OBJECT_ARGUMENT (CAUSE_BADPARAMETER)"};
    }
    const Value& r = p[3];
    const Value* ttl = r.Find("ttl");
    if (r.Text("type") != "TXT" || r.Text("name").empty() || !ttl || ttl->Type() != Value::Kind::Int || ttl->AsInt() < 300) {
      return xmlrpc::Fault{505001, "Error on object : OBJECT_RECORD (CAUSE_BADPARAMETER)"};
    }
    std::lock_guard lock(versions->Mu);
    auto it = versions->Drafts.find(p[2].AsInt());
    if (it == versions->Drafts.end() || it->second.first != z->Name) {
      return xmlrpc::Fault{510042, "Error on object : OBJECT_VERSION (CAUSE_NOTFOUND)"};
    }
    it->second.second.push_back({"1", z->Name, FullName(r.Text("name") == "@" ? "" : r.Text("name"), z->Name), "TXT",
                                 r.Text("value"), ttl->AsInt(), ""});
    return Value::Struct({{"name", Value::String(r.Text("name"))}, {"type", Value::String("TXT")}});
  };
  m["domain.zone.record.delete"] = [versions, zone_of_id, rel_of](const std::vector<Value>& p) -> MethodAnswer {
    auto z = zone_of_id(p);
    if (!z || p.size() < 4 || p[2].Type() != Value::Kind::Int || p[3].Type() != Value::Kind::Struct) {
      return xmlrpc::Fault{505001, "Error on object : OBJECT_ARGUMENT (CAUSE_BADPARAMETER)"};
    }
    std::lock_guard lock(versions->Mu);
    auto it = versions->Drafts.find(p[2].AsInt());
    if (it == versions->Drafts.end()) return xmlrpc::Fault{510042, "Error on object : OBJECT_VERSION (CAUSE_NOTFOUND)"};
    auto& records = it->second.second;
    const Value& want = p[3];
    const auto before = records.size();
    std::erase_if(records, [&](const Record& r) {
      return (!want.Find("name") || want.Text("name") == rel_of(r, *z)) && (!want.Find("type") || want.Text("type") == r.Type) &&
             (!want.Find("value") || want.Text("value") == r.Value);
    });
    return Value::Int(static_cast<std::int32_t>(before - records.size()));
  };
  m["domain.zone.version.set"] = [&s, versions, zone_of_id](const std::vector<Value>& p) -> MethodAnswer {
    auto z = zone_of_id(p);
    if (!z || p.size() < 3 || p[2].Type() != Value::Kind::Int) return xmlrpc::Fault{510042, "Error on object : OBJECT_ZONE (CAUSE_NOTFOUND)"};
    std::vector<Record> want;
    {
      std::lock_guard lock(versions->Mu);
      auto it = versions->Drafts.find(p[2].AsInt());
      if (it == versions->Drafts.end() || it->second.first != z->Name) {
        return xmlrpc::Fault{510042, "Error on object : OBJECT_VERSION (CAUSE_NOTFOUND)"};
      }
      want = it->second.second;
    }
    ReplaceZoneRecords(s.Data(), *z, std::move(want));
    return Value::Bool(true);
  };
  ServeCheckedXMLRPC(s, "/xmlrpc/", std::move(m), [](const std::vector<Value>& p) -> std::optional<xmlrpc::Fault> {
    if (StringParam(p, 0) == "good-gandi-v4-key") return std::nullopt;
    return xmlrpc::Fault{510150, "Error on object : OBJECT_ACCOUNT (CAUSE_NORIGHT) [Invalid API key]"};
  });
}

// REG.API 2: form fields input_format and input_data (JSON with username
// and password); answers with result success or error, per domain too.
// Whether a client certificate came is kept as material "client_cert".
void SetUpRegRu(Server& s) {
  s.Routes().Handle("POST /api/regru2/{category}/{function}", [&s](httpd::Request& req, httpd::Response& res) {
    auto error = [&res](std::string_view code, std::string_view text) {
      ReplyJSON(res, 200, json({{"result", "error"}, {"error_code", code}, {"error_text", text}, {"charset", "utf-8"}}).dump());
    };
    auto success = [&res](json answer) {
      ReplyJSON(res, 200, json({{"result", "success"}, {"answer", std::move(answer)}, {"charset", "utf-8"}}).dump());
    };
    if (req.PeerCertificate()) s.SetMaterial("client_cert", "seen");
    if (req.PostFormValue("input_format") != "json") return error("INVALID_INPUT_FORMAT", "input_format must be json here");
    json in = ParseBounded(req.PostFormValue("input_data"));
    if (!in.is_object()) return error("INPUT_DATA_PARSE_ERROR", "input_data is no JSON object");
    if (Str(in, "username") != "regru-user" || Str(in, "password") != "good-regru") {
      return error("PASSWORD_AUTH_FAILED", "Username/password Incorrect");
    }
    const std::string function = std::string(req.PathValue("category")) + "/" + std::string(req.PathValue("function"));
    if (function == "service/get_list") {
      json services = json::array();
      for (const auto& z : s.Data().Zones()) {
        services.push_back({{"dname", z.Name}, {"servtype", "domain"}, {"service_id", std::stoi(z.ID)}, {"state", "A"}});
      }
      return success({{"services", services}});
    }
    if (!in.contains("domains") || !in["domains"].is_array() || in["domains"].size() != 1) {
      return error("DOMAINS_NOT_FOUND", "No domains given");
    }
    const std::string dname = Str(in["domains"][0], "dname");
    auto z = s.Data().ZoneByName(dname);
    auto domain = [&](json fields) {
      fields["dname"] = dname;
      return json({{"domains", json::array({fields})}});
    };
    if (!z) return success(domain({{"result", "error"}, {"error_code", "DOMAIN_NOT_FOUND"}, {"error_text", "Domain not found"}}));
    const std::string sub = Str(in, "subdomain");
    const std::string name = sub == "@" ? z->Name : sub + "." + z->Name;
    if (function == "zone/get_resource_records") {
      json rrs = json::array();
      for (const auto& rec : s.Data().Records(z->Name)) {
        rrs.push_back({{"subname", rec.Name == z->Name ? "@" : RelOf(rec.Name, z->Name)}, {"rectype", rec.Type},
                       {"content", rec.Value}, {"prio", 0}, {"state", "A"}});
      }
      return success(domain({{"result", "success"}, {"rrs", rrs}, {"soa", {{"ttl", "1d"}}}}));
    }
    if (function == "zone/add_txt") {
      if (sub.empty() || Str(in, "text").empty()) {
        return success(domain({{"result", "error"}, {"error_code", "INVALID_SUBDOMAIN"}, {"error_text", "Invalid subdomain"}}));
      }
      s.Data().Add({"", z->Name, name, "TXT", Str(in, "text"), 3600, ""});
      return success(domain({{"result", "success"}}));
    }
    if (function == "zone/remove_record") {
      if (Str(in, "record_type") != "TXT") {
        return success(domain({{"result", "error"}, {"error_code", "INVALID_RECORD_TYPE"}, {"error_text", "Invalid record type"}}));
      }
      s.Data().Remove(name, "TXT", Str(in, "content"));
      return success(domain({{"result", "success"}}));
    }
    error("NO_SUCH_FUNCTION", "No such function");
  });
}

ClientCertificateFiles TestClientCertificate() {
  const auto& pki = httpd::TestPKI::Shared();
  return {pki.ClientCert.string(), pki.ClientKey.string(), pki.ForeignClientKey.string()};
}

Result<std::unique_ptr<httpd::Server>> ServeTLSAskingForClientCertificates(Server& fake) {
  const auto& pki = httpd::TestPKI::Shared();
  QV_ASSIGN_OR_RETURN(auto cert, httpd::Certificate::LoadFiles(pki.ServerCertA, pki.ServerKeyA));
  QV_ASSIGN_OR_RETURN(std::string ca, base::ReadFile(pki.CACert));
  QV_ASSIGN_OR_RETURN(auto server, httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                                          .Handler = fake.Routes().AsHandler(),
                                                          .TLS = httpd::TLSOptions{.GetCertificate = [cert] { return cert; },
                                                                                   .ClientCAPEM = ca}}));
  fake.SetMaterial("tls_addr", server->Addr());
  return server;
}

std::optional<Credential> RPCRegistrarCredential(std::string_view code, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "wedos") {
    return Credential{{{"WEDOS_USERNAME", "wedos-user"}, {"WEDOS_WAPI_PASSWORD", "good-wedos"}}, {{"wedos", root + "/wapi/json"}}};
  }
  if (code == "regru") {
    return Credential{{{"REGRU_USERNAME", "regru-user"}, {"REGRU_PASSWORD", "good-regru"}}, {{"regru", root + "/api/regru2"}}};
  }
  if (code == "gandi") return Credential{{{"GANDI_API_KEY", "good-gandi-v4-key"}}, {{"gandi", root + "/xmlrpc/"}}};
  if (code == "metaname") {
    return Credential{{{"METANAME_ACCOUNT_REFERENCE", "1234"}, {"METANAME_API_KEY", "good-metaname"}},
                      {{"metaname", root + "/api/1.1"}}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake

// More registrar and hosting APIs: Yandex PDD, Beget, AutoDNS and Gigahost.
namespace quorvane::acme::providers::fake {

// Yandex PDD: dns/list, dns/add and dns/del with the PddToken header;
// every answer says "success" and, on failure, an "error" code, with
// status 200.
void SetUpYandex(Server& s) {
  auto reply = [](httpd::Response& res, json j) { ReplyJSON(res, 200, j.dump()); };
  // The zone a request names when its token is good; otherwise the answer
  // is sent.
  auto zone_of = [&s, reply](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    if (req.Header().Get("PddToken") != "good-yandex") {
      reply(res, {{"success", "error"}, {"error", "no_auth"}});
      return std::nullopt;
    }
    std::string domain(req.FormValue("domain"));
    auto z = s.Data().ZoneByName(domain);
    if (!z) reply(res, {{"domain", domain}, {"success", "error"}, {"error", "bad_domain"}});
    return z;
  };
  auto& r = s.Routes();
  r.Handle("GET /api2/admin/dns/list", [&s, zone_of, reply](httpd::Request& req, httpd::Response& res) {
    auto z = zone_of(req, res);
    if (!z) return;
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      std::string sub = rec.Name == z->Name ? "@" : RelOf(rec.Name, z->Name);
      records.push_back({{"record_id", std::stoi(rec.ID)}, {"type", rec.Type}, {"domain", z->Name}, {"fqdn", rec.Name},
                         {"ttl", rec.TTL}, {"subdomain", sub}, {"content", rec.Value}, {"priority", ""}});
    }
    reply(res, {{"domain", z->Name}, {"records", records}, {"success", "ok"}});
  });
  r.Handle("POST /api2/admin/dns/add", [&s, zone_of, reply](httpd::Request& req, httpd::Response& res) {
    auto z = zone_of(req, res);
    if (!z) return;
    auto ttl = base::ParseInt(req.FormValue("ttl"));
    std::string sub(req.FormValue("subdomain"));
    if (req.FormValue("type") != "TXT" || req.FormValue("content").empty() || !ttl || *ttl < 900 || *ttl > 1209600) {
      return reply(res, {{"domain", z->Name}, {"success", "error"}, {"error", "bad_record"}});
    }
    std::string name = sub.empty() || sub == "@" ? z->Name : sub + "." + z->Name;
    std::string id = s.Data().Add({"", z->Name, name, "TXT", std::string(req.FormValue("content")), static_cast<int>(*ttl), ""});
    reply(res, {{"domain", z->Name}, {"record", {{"record_id", std::stoi(id)}, {"fqdn", name}}}, {"success", "ok"}});
  });
  r.Handle("POST /api2/admin/dns/del", [&s, zone_of, reply](httpd::Request& req, httpd::Response& res) {
    auto z = zone_of(req, res);
    if (!z) return;
    std::string id(req.FormValue("record_id"));
    if (!s.Data().RemoveID(id)) return reply(res, {{"domain", z->Name}, {"success", "error"}, {"error", "no_record"}});
    reply(res, {{"domain", z->Name}, {"record_id", std::stoi(id)}, {"success", "ok"}});
  });
}

// Beget: dns/getData and dns/changeRecords with login, passwd and JSON
// input_data in the form; changeRecords replaces every record of the name.
// A record's priority is kept in Extra.
void SetUpBeget(Server& s) {
  // The JSON arguments of a request with a good login; otherwise the answer is sent.
  auto args_of = [](httpd::Request& req, httpd::Response& res) -> std::optional<json> {
    if (req.FormValue("login") != "beget-user" || req.FormValue("passwd") != "good-beget") {
      ReplyJSON(res, 200, R"({"status":"error","error_text":"No such user or password is incorrect","error_code":"AUTH_ERROR"})");
      return std::nullopt;
    }
    json args = json::parse(std::string(req.FormValue("input_data")), nullptr, false);
    if (req.FormValue("input_format") != "json" || !args.is_object()) {
      ReplyJSON(res, 200, R"({"status":"error","error_text":"Invalid input data","error_code":"INVALID_DATA"})");
      return std::nullopt;
    }
    return args;
  };
  auto answer_error = [](httpd::Response& res, std::string_view text) {
    ReplyJSON(res, 200, json({{"status", "success"},
                              {"answer", {{"status", "error"},
                                          {"errors", {{{"error_code", "INVALID_DATA"}, {"error_text", text}}}}}}})
                            .dump());
  };
  auto result = [](httpd::Response& res, const json& r) {
    ReplyJSON(res, 200, json({{"status", "success"}, {"answer", {{"status", "success"}, {"result", r}}}}).dump());
  };
  auto& r = s.Routes();
  r.Handle("POST /api/dns/getData", [&s, args_of, answer_error, result](httpd::Request& req, httpd::Response& res) {
    auto args = args_of(req, res);
    if (!args) return;
    const std::string fqdn = Str(*args, "fqdn");
    auto zone = s.Data().ZoneOf(fqdn);
    if (!zone) return answer_error(res, "the domain is not on this account");
    json records = {{"DNS", {{{"value", "ns1.beget.com"}, {"priority", 10}}, {{"value", "ns2.beget.com"}, {"priority", 20}}}},
                    {"DNS_IP", {{{"value", nullptr}, {"priority", 10}}, {{"value", nullptr}, {"priority", 20}}}}};
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (rec.Name != fqdn) continue;
      records[rec.Type].push_back({{"value", rec.Value}, {"priority", base::ParseInt(rec.Extra).value_or(0)}});
    }
    result(res, {{"is_under_control", 1}, {"is_beget_dns", 1}, {"is_subdomain", fqdn == zone->Name ? 0 : 1},
                 {"fqdn", fqdn}, {"records", records}, {"set_type", 1}});
  });
  r.Handle("POST /api/dns/changeRecords", [&s, args_of, answer_error, result](httpd::Request& req, httpd::Response& res) {
    auto args = args_of(req, res);
    if (!args) return;
    const std::string fqdn = Str(*args, "fqdn");
    auto zone = s.Data().ZoneOf(fqdn);
    if (!zone) return answer_error(res, "the domain is not on this account");
    if (!args->contains("records") || !(*args)["records"].is_object()) return answer_error(res, "records are missing");
    static const std::set<std::string> kTypes = {"A", "AAAA", "MX", "TXT", "CAA", "SRV"};
    std::vector<Record> want;
    for (const auto& [type, list] : (*args)["records"].items()) {
      if (!kTypes.contains(type) || !list.is_array()) return answer_error(res, "records of type " + type + " cannot be set");
      for (const auto& rec : list) {
        if (Str(rec, "value").empty()) return answer_error(res, "a record has no value");
        want.push_back({"", zone->Name, fqdn, type, Str(rec, "value"), 600, std::to_string(Int(rec, "priority"))});
      }
    }
    std::set<std::string> types;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (rec.Name == fqdn) types.insert(rec.Type);
    }
    for (const auto& t : types) s.Data().Remove(fqdn, t);
    for (auto& rec : want) s.Data().Add(std::move(rec));
    result(res, true);
  });
}

// AutoDNS: Basic auth and the context header; zones searched by name,
// read with their resourceRecords, and patched with records to add or
// remove.
void SetUpAutoDNS(Server& s) {
  const std::string want = "Basic " + base::EncodeBase64("autodns-user:good-autodns");
  auto authed = [want](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == want && req.Header().Get("X-Domainrobot-Context") == "4") return true;
    ReplyJSON(res, 401, R"({"stid":"s-1","status":{"code":"E0100","text":"Login failed.","type":"ERROR"},)"
                        R"("messages":[{"text":"Authentication error.","code":"EF02022","status":"ERROR"}]})");
    return false;
  };
  auto ok = [](httpd::Response& res, json data) {
    json out = {{"stid", "s-2"}, {"status", {{"code", "S0205"}, {"text", "done"}, {"type", "SUCCESS"}}}};
    if (!data.is_null()) out["data"] = std::move(data);
    ReplyJSON(res, 200, out.dump());
  };
  auto zone_of = [&s](httpd::Request& req, httpd::Response& res) {
    auto z = s.Data().ZoneByName(req.PathValue("origin"));
    if (!z) ReplyJSON(res, 404, R"({"status":{"code":"E0202","text":"Zone not found.","type":"ERROR"}})");
    return z;
  };
  auto& r = s.Routes();
  r.Handle("POST /v1/zone/_search", [&s, authed, ok](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json b = BodyJSON(req);
    if (!b.contains("filters") || !b["filters"].is_array() || b["filters"].size() != 1 ||
        Str(b["filters"][0], "key") != "name" || Str(b["filters"][0], "operator") != "EQUAL") {
      return ReplyJSON(res, 400, R"({"status":{"code":"E0001","text":"Invalid query.","type":"ERROR"}})");
    }
    json data = json::array();
    if (auto z = s.Data().ZoneByName(Str(b["filters"][0], "value"))) {
      data.push_back({{"origin", z->Name}, {"virtualNameServer", "a.ns14.net"}});
    }
    ok(res, data.empty() ? json() : data);
  });
  r.Handle("GET /v1/zone/{origin}/{ns}", [&s, authed, ok, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json records = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      records.push_back({{"name", RelOf(rec.Name, z->Name)}, {"type", rec.Type}, {"value", rec.Value}, {"ttl", rec.TTL}});
    }
    ok(res, json::array({{{"origin", z->Name}, {"virtualNameServer", req.PathValue("ns")}, {"resourceRecords", records}}}));
  });
  r.Handle("PATCH /v1/zone/{origin}/{ns}", [&s, authed, ok, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json b = BodyJSON(req);
    for (const char* key : {"resourceRecordsAdd", "resourceRecordsRem"}) {
      if (b.contains(key) && !b[key].is_array()) {
        return ReplyJSON(res, 400, R"({"status":{"code":"E0001","text":"Invalid patch.","type":"ERROR"}})");
      }
    }
    for (const auto& rec : b.value("resourceRecordsRem", json::array())) {
      s.Data().Remove(FullName(Str(rec, "name"), z->Name), Str(rec, "type"), Str(rec, "value"));
    }
    for (const auto& rec : b.value("resourceRecordsAdd", json::array())) {
      if (Str(rec, "type") != "TXT" || Str(rec, "value").empty()) {
        return ReplyJSON(res, 400, R"({"status":{"code":"E0001","text":"Invalid record.","type":"ERROR"}})");
      }
      s.Data().Add({"", z->Name, FullName(Str(rec, "name"), z->Name), "TXT", Str(rec, "value"), Int(rec, "ttl", 600), ""});
    }
    ok(res, json());
  });
}

// Gigahost v0: /authenticate with username, password and, when material
// "totp_secret" is set, a code of this 30-second window or the one before; zones and
// records behind the token; answers wrapped in meta and data.
void SetUpGigahostNo(Server& s) {
  auto sessions = StateOf<Sessions>(s, true);
  auto meta = [](httpd::Response& res, int status, std::string_view message, json data = nullptr) {
    json out = {{"meta", {{"status", status}, {"status_message", std::to_string(status)}, {"message", message}}}};
    if (!data.is_null()) out["data"] = std::move(data);
    ReplyJSON(res, status, out.dump());
  };
  auto authed = [sessions, meta](httpd::Request& req, httpd::Response& res) {
    std::string auth(req.Header().Get("Authorization"));
    if (auth.starts_with("Bearer ") && sessions->Live(auth.substr(7))) return true;
    meta(res, 401, "Invalid or expired token");
    return false;
  };
  auto zone_of = [&s, meta](httpd::Request& req, httpd::Response& res) {
    auto z = s.Data().ZoneByID(req.PathValue("zone"));
    if (!z) meta(res, 404, "Zone not found");
    return z;
  };
  auto& r = s.Routes();
  r.Handle("POST /api/v0/authenticate", [&s, sessions, meta](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    if (Str(b, "username") != "giga@example.test" || Str(b, "password") != "good-gigahostno") {
      return meta(res, 401, "Wrong username or password");
    }
    if (std::string secret = s.Material("totp_secret"); !secret.empty()) {
      const auto now = s.Clock().Now();
      const std::string code = Str(b, "code");
      if (code != TOTP(secret, now) && code != TOTP(secret, now - std::chrono::seconds(30))) {
        return meta(res, 401, "Invalid two-factor code");
      }
    }
    meta(res, 200, "", {{"token", sessions->Open("giga-")}, {"token_expire", "4102444800"}, {"customer_id", "4711"}});
  });
  r.Handle("GET /api/v0/dns/zones", [&s, authed, meta](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    json out = json::array();
    for (const auto& z : s.Data().Zones()) out.push_back({{"zone_id", z.ID}, {"zone_name", z.Name}, {"zone_active", "1"}});
    meta(res, 200, "", out);
  });
  r.Handle("GET /api/v0/dns/zones/{zone}/records", [&s, authed, zone_of, meta](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json out = json::array();
    for (const auto& rec : s.Data().Records(z->Name)) {
      out.push_back({{"record_id", rec.ID}, {"record_name", rec.Name == z->Name ? "@" : RelOf(rec.Name, z->Name)},
                     {"record_type", rec.Type}, {"record_value", rec.Value}, {"record_ttl", rec.TTL}});
    }
    meta(res, 200, "", out);
  });
  r.Handle("POST /api/v0/dns/zones/{zone}/records", [&s, authed, zone_of, meta](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto z = zone_of(req, res);
    if (!z) return;
    json b = BodyJSON(req);
    if (Str(b, "record_type") != "TXT" || Str(b, "record_value").empty() || Str(b, "record_name").empty()) {
      return meta(res, 400, "Invalid record");
    }
    std::string name = Str(b, "record_name") == "@" ? z->Name : Str(b, "record_name") + "." + z->Name;
    std::string id = s.Data().Add({"", z->Name, name, "TXT", Str(b, "record_value"), Int(b, "record_ttl", 3600), ""});
    meta(res, 200, "Record created", {{"record_id", id}});
  });
  r.Handle("DELETE /api/v0/dns/zones/{zone}/records/{id}", [&s, authed, zone_of, meta](httpd::Request& req,
                                                                                        httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req, res)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return meta(res, 404, "Record not found");
    meta(res, 200, "Record deleted");
  });
}

std::optional<Credential> HostingCredential(std::string_view code, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "yandex") return Credential{{{"YANDEX_PDD_TOKEN", "good-yandex"}}, {{"yandex", root}}};
  if (code == "gigahostno") {
    return Credential{{{"GIGAHOSTNO_USERNAME", "giga@example.test"}, {"GIGAHOSTNO_PASSWORD", "good-gigahostno"}},
                      {{"gigahostno", root + "/api/v0"}}};
  }
  if (code == "autodns") {
    return Credential{{{"AUTODNS_API_USER", "autodns-user"}, {"AUTODNS_API_PASSWORD", "good-autodns"},
                       {"AUTODNS_ENDPOINT", root + "/v1/"}},
                      {}};
  }
  if (code == "beget") return Credential{{{"BEGET_USERNAME", "beget-user"}, {"BEGET_PASSWORD", "good-beget"}}, {{"beget", root + "/api"}}};
  if (code == "metaregistrar") {
    return Credential{{{"METAREGISTRAR_API_TOKEN", "good-metaregistrar"}}, {{"metaregistrar", root}}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake

namespace quorvane::acme::providers::fake {

// Metaregistrar's REST API as its client library shows it: the token
// header; GET /dnszone/{name} lists the zone's records (TXT content in
// quotes, TTLs as text, the SOA first); PATCH /dnszone/{name} takes the
// records to add and those to remove ("rem", matched by name, type and
// content); failures are {"status": "error", "error_code",
// "error_message"}.
void SetUpMetaregistrar(Server& s) {
  auto fail = [](httpd::Response& res, int status, std::string_view code, std::string_view message) {
    ReplyJSON(res, status,
              json({{"response_id", "1_0a407cb0634a56374ba80f863fda53ae37fd0042"}, {"status", "error"},
                    {"error_code", code}, {"error_message", message}})
                  .dump());
  };
  auto zone_of = [&s, fail](httpd::Request& req, httpd::Response& res) -> std::optional<Zone> {
    if (req.Header().Get("token") != "good-metaregistrar") {
      fail(res, 401, "not_authorized", "Invalid API token");
      return std::nullopt;
    }
    auto z = s.Data().ZoneByName(req.PathValue("name"));
    if (!z) fail(res, 404, "does_not_exist", "This zone does not exist");
    return z;
  };
  auto listed = [](const Record& r) {
    return r.Type == "TXT" && !IsQuoted(r.Value) ? "\"" + r.Value + "\"" : r.Value;
  };
  auto& r = s.Routes();
  r.Handle("GET /dnszone/{name}", [&s, zone_of, listed](httpd::Request& req, httpd::Response& res) {
    auto z = zone_of(req, res);
    if (!z) return;
    json records = json::array({{{"name", z->Name},
                                 {"type", "SOA"},
                                 {"ttl", "3600"},
                                 {"content", "ns1.example.test. hostmaster." + z->Name + ". 2026030101 10800 3600 604800 3600"},
                                 {"disabled", false}}});
    for (const auto& rec : s.Data().Records(z->Name)) {
      records.push_back({{"name", rec.Name}, {"type", rec.Type}, {"ttl", std::to_string(rec.TTL)},
                         {"content", listed(rec)}, {"disabled", false}});
    }
    ReplyJSON(res, 200,
              json({{"responseId", "mapi1_571785ac5542f8029d681fd10fb9781ff7e57f4c"}, {"status", "ok"},
                    {"message", "Command completed successfully"},
                    {"dnsZone", {{"name", z->Name}, {"premium", false}, {"records", records}}}})
                  .dump());
  });
  r.Handle("PATCH /dnszone/{name}", [&s, zone_of, fail, listed](httpd::Request& req, httpd::Response& res) {
    auto z = zone_of(req, res);
    if (!z) return;
    json b = BodyJSON(req);
    if (!b.is_object() || !b.contains("add") || !b["add"].is_array() || !b.contains("rem") || !b["rem"].is_array()) {
      return fail(res, 400, "invalid_request", "add and rem must be lists of records");
    }
    for (const auto& a : b["add"]) {
      const std::string name = Str(a, "name"), ttl = Str(a, "ttl");
      if (Str(a, "type") != "TXT" || !IsQuoted(Str(a, "content")) || ttl.empty() ||
          ttl.find_first_not_of("0123456789") != std::string::npos ||
          (name != z->Name && !name.ends_with("." + z->Name))) {
        return fail(res, 400, "invalid_record", "Invalid record " + a.dump());
      }
    }
    for (const auto& d : b["rem"]) {
      for (const auto& rec : s.Data().At(Str(d, "name"), Str(d, "type"))) {
        if (listed(rec) == Str(d, "content")) s.Data().RemoveID(rec.ID);
      }
    }
    for (const auto& a : b["add"]) {
      s.Data().Add({"", z->Name, Str(a, "name"), "TXT", Unquote(Str(a, "content")), std::stoi(Str(a, "ttl")), ""});
    }
    ReplyJSON(res, 200,
              json({{"responseId", "mapi1_cb46ad8790b62b76535bd3102bd282aec83b894c"}, {"status", "ok"},
                    {"message", "Command completed successfully"}})
                  .dump());
  });
}

}  // namespace quorvane::acme::providers::fake
