// Fakes of the APIs whose requests are signed: each recomputes the
// signature with the shared signer (pinned by published vectors in
// signed_test.cpp), holds the request time to the documented window
// against its own clock, and refuses as the provider documents.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <pugixml.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/headers.h"
#include "httpd/request.h"
#include "httpd/values.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;

// The request time is accepted this far from the fake's clock.
constexpr auto kSignedWindow = std::chrono::minutes(5);

bool WithinWindow(const Server& s, base::Time t) {
  auto now = s.Clock().Now();
  return (t > now ? t - now : now - t) <= kSignedWindow;
}

// Whether name is zone or lies below it.
// Every answer carries the fake's own time, as a real server's would.
void Dated(const Server& s, httpd::Response& res) { res.Header().Set("Date", httpd::FormatHTTPDate(s.Clock().Now())); }

// --- Tencent Cloud API 3.0 (DNSPod) ---------------------------------------

constexpr std::string_view kTencentID = "AKIDtencent";
constexpr std::string_view kTencentKey = "good-tencentcloud";
constexpr std::string_view kEdgeOneID = "AKIDedgeone";
constexpr std::string_view kEdgeOneKey = "good-edgeone";

// One service of Tencent Cloud API 3.0 and the keys it accepts.
struct TC3Service {
  std::string_view ID, Key, Service, Version;
};

void TencentReply(const Server& s, httpd::Response& res, json body) {
  body["RequestId"] = "6ef60bec-0242-43af-bb20-270359fb54a7";
  Dated(s, res);
  ReplyJSON(res, 200, json({{"Response", body}}).dump());
}

void TencentError(const Server& s, httpd::Response& res, std::string_view code, std::string_view message) {
  TencentReply(s, res, {{"Error", {{"Code", code}, {"Message", message}}}});
}

// The signature check of "Signature v3"; the error code, or empty.
std::string TencentRefusal(const Server& s, const TC3Service& svc, httpd::Request& req, const std::string& body) {
  const std::string auth(req.Header().Get("Authorization"));
  const std::string prefix = "TC3-HMAC-SHA256 Credential=";
  auto ts = base::ParseInt(req.Header().Get("X-TC-Timestamp"));
  if (!auth.starts_with(prefix) || !ts) return "AuthFailure.SignatureFailure";
  auto comma = auth.find(", SignedHeaders=");
  auto sig_at = auth.find(", Signature=");
  if (comma == std::string::npos || sig_at == std::string::npos) return "AuthFailure.SignatureFailure";
  std::string credential = auth.substr(prefix.size(), comma - prefix.size());
  std::string signed_headers = auth.substr(comma + 16, sig_at - comma - 16);
  auto parts = base::Split(credential, "/");
  if (parts.size() != 4 || parts[2] != svc.Service || parts[3] != "tc3_request") return "AuthFailure.SignatureFailure";
  if (parts[0] != svc.ID) return "AuthFailure.SecretIdNotFound";
  const base::Time t = base::FromUnix(*ts);
  if (!WithinWindow(s, t)) return "AuthFailure.SignatureExpire";
  CanonicalRequest canon{.Method = req.Method(), .Path = req.RawPath(), .Query = {}, .Header = {}, .Body = body};
  for (auto name : base::Split(signed_headers, ";")) {
    std::string value = name == "host" ? req.Host() : std::string(req.Header().Get(name));
    canon.Header.emplace_back(std::string(name), value);
  }
  auto want = SignCanonical(kTC3, canon, svc.Key, "", svc.Service, t);
  if (auth != CanonicalAuthorization(kTC3, svc.ID, want) || signed_headers.find("content-type") == std::string::npos) {
    return "AuthFailure.SignatureFailure";
  }
  return "";
}

json TencentRecordJSON(const Record& r, const std::string& zone) {
  std::string rel = RelOf(r.Name, zone);
  return {{"RecordId", std::stoll(r.ID)}, {"Name", rel.empty() ? "@" : rel}, {"Type", r.Type}, {"Value", r.Value},
          {"TTL", r.TTL}, {"Line", "默认"}, {"Status", "ENABLE"}};
}

// An Offset/Limit page of all, at most size items.
std::pair<json, std::size_t> TencentPage(const json& params, const std::vector<json>& all, std::size_t size) {
  std::size_t offset = params.contains("Offset") && params["Offset"].is_number_unsigned()
                           ? params["Offset"].get<std::size_t>() : 0;
  std::size_t limit = params.contains("Limit") && params["Limit"].is_number_unsigned()
                          ? std::min(size, params["Limit"].get<std::size_t>()) : size;
  json items = json::array();
  for (std::size_t i = offset; i < all.size() && i < offset + limit; i++) items.push_back(all[i]);
  return {items, all.size()};
}

// Serves svc's actions at POST /: signature, time and version checked,
// then handle(action, params) answers.
void ServeTC3(Server& s, TC3Service svc,
              std::function<void(const std::string&, const json&, httpd::Response&)> handle) {
  s.Routes().Handle("POST /", [&s, svc, handle](httpd::Request& req, httpd::Response& res) {
    auto raw = req.ReadAllBody();
    const std::string body = raw ? *raw : "";
    if (auto refusal = TencentRefusal(s, svc, req, body); !refusal.empty()) {
      if (refusal == "AuthFailure.SignatureExpire") {
        return TencentError(s, res, refusal, "Signature expired. Timestamp is more than 5 minutes away from server time.");
      }
      if (refusal == "AuthFailure.SecretIdNotFound") return TencentError(s, res, refusal, "SecretId is not found.");
      return TencentError(s, res, refusal,
                          "The provided credentials could not be validated. Please check your signature is correct.");
    }
    json p = json::parse(body, nullptr, false);
    if (!p.is_object() || req.Header().Get("X-TC-Version") != svc.Version) {
      return TencentError(s, res, "InvalidParameter", "The request is malformed.");
    }
    handle(std::string(req.Header().Get("X-TC-Action")), p, res);
  });
}

}  // namespace

void SetUpTencentCloud(Server& s) {
  ServeTC3(s, {kTencentID, kTencentKey, "dnspod", "2021-03-23"}, [&s](const std::string& action, const json& p,
                                                                       httpd::Response& res) {
    std::optional<Zone> zone;
    if (action != "DescribeDomainList") {
      zone = s.Data().ZoneByName(Str(p, "Domain"));
      if (!zone) return TencentError(s, res, "InvalidParameterValue.DomainNotExists", "The domain does not exist.");
    }
    if (action == "DescribeDomainList") {
      std::vector<json> all;
      for (const auto& z : s.Data().Zones()) all.push_back({{"DomainId", std::stoll(z.ID)}, {"Name", z.Name}});
      auto [items, total] = TencentPage(p, all, 2);
      return TencentReply(s, res, {{"DomainCountInfo", {{"AllTotal", total}, {"DomainTotal", total}}},
                                   {"DomainList", items}});
    }
    if (action == "CreateRecord") {
      std::string sub = Str(p, "SubDomain");
      if (Str(p, "RecordType") != "TXT" || Str(p, "RecordLine") != "默认" || Str(p, "Value").empty() ||
          Int(p, "TTL", 600) < 1) {
        return TencentError(s, res, "InvalidParameter", "The record is invalid.");
      }
      std::string id = s.Data().Add({"", zone->Name, FullName(sub == "@" ? "" : sub, zone->Name), "TXT", Str(p, "Value"),
                                     Int(p, "TTL", 600), ""});
      return TencentReply(s, res, {{"RecordId", std::stoll(id)}});
    }
    if (action == "DescribeRecordList") {
      std::vector<json> all;
      for (const auto& r : s.Data().Records(zone->Name)) {
        auto j = TencentRecordJSON(r, zone->Name);
        if (p.contains("Subdomain") && Str(j, "Name") != Str(p, "Subdomain")) continue;
        if (p.contains("RecordType") && r.Type != Str(p, "RecordType")) continue;
        all.push_back(j);
      }
      if (all.empty()) return TencentError(s, res, "ResourceNotFound.NoDataOfRecord", "The record list is empty.");
      auto [items, total] = TencentPage(p, all, 1);
      return TencentReply(s, res, {{"RecordCountInfo", {{"SubdomainCount", total}, {"ListCount", items.size()},
                                                        {"TotalCount", total}}},
                                   {"RecordList", items}});
    }
    if (action == "DeleteRecord") {
      if (!p.contains("RecordId") || !p["RecordId"].is_number_integer() ||
          !s.Data().RemoveID(std::to_string(p["RecordId"].get<long long>()))) {
        return TencentError(s, res, "ResourceNotFound.NoDataOfRecord", "The record does not exist.");
      }
      return TencentReply(s, res, json::object());
    }
    TencentError(s, res, "InvalidAction", "The action is not supported.");
  });
}

// EdgeOne (teo 2022-09-01): sites by zone-name filter, records by name
// and type filters, full record names.
void SetUpEdgeOne(Server& s) {
  ServeTC3(s, {kEdgeOneID, kEdgeOneKey, "teo", "2022-09-01"}, [&s](const std::string& action, const json& p,
                                                                    httpd::Response& res) {
    // The first value of the filter name, or nullopt.
    auto filter = [&p](std::string_view name) -> std::optional<std::string> {
      for (const auto& f : p.value("Filters", json::array())) {
        if (Str(f, "Name") == name && f.contains("Values") && f["Values"].is_array() && !f["Values"].empty() &&
            f["Values"][0].is_string()) {
          return f["Values"][0].get<std::string>();
        }
      }
      return std::nullopt;
    };
    if (action == "DescribeZones") {
      std::vector<json> all;
      for (const auto& z : s.Data().Zones()) {
        if (auto want = filter("zone-name"); want && *want != z.Name) continue;
        all.push_back({{"ZoneId", "zone-" + z.ID}, {"ZoneName", z.Name}, {"Status", "active"}});
      }
      auto [items, total] = TencentPage(p, all, 2);
      return TencentReply(s, res, {{"TotalCount", total}, {"Zones", items}});
    }
    std::string zone_id = Str(p, "ZoneId");
    auto zone = zone_id.starts_with("zone-") ? s.Data().ZoneByID(zone_id.substr(5)) : std::nullopt;
    if (!zone) return TencentError(s, res, "ResourceNotFound", "The site does not exist.");
    if (action == "CreateDnsRecord") {
      std::string name = base::ToLowerASCII(Str(p, "Name"));
      if (Str(p, "Type") != "TXT" || Str(p, "Content").empty() || Int(p, "TTL", 300) < 60 ||
          !(name == zone->Name || name.ends_with("." + zone->Name))) {
        return TencentError(s, res, "InvalidParameter", "The record is invalid.");
      }
      std::string id = s.Data().Add({"", zone->Name, name, "TXT", Str(p, "Content"), Int(p, "TTL", 300), ""});
      return TencentReply(s, res, {{"RecordId", "record-" + id}});
    }
    if (action == "DescribeDnsRecords") {
      std::vector<json> all;
      for (const auto& r : s.Data().Records(zone->Name)) {
        if (auto n = filter("name"); n && *n != r.Name) continue;
        if (auto t = filter("type"); t && *t != r.Type) continue;
        all.push_back({{"RecordId", "record-" + r.ID}, {"ZoneId", zone_id}, {"Name", r.Name}, {"Type", r.Type},
                       {"Content", r.Value}, {"TTL", r.TTL}, {"Status", "enable"}});
      }
      auto [items, total] = TencentPage(p, all, 1);
      return TencentReply(s, res, {{"TotalCount", total}, {"DnsRecords", items}});
    }
    if (action == "DeleteDnsRecords") {
      if (!p.contains("RecordIds") || !p["RecordIds"].is_array()) {
        return TencentError(s, res, "InvalidParameter", "RecordIds is required.");
      }
      for (const auto& id : p["RecordIds"]) {
        std::string text = id.is_string() ? id.get<std::string>() : "";
        if (!text.starts_with("record-") || !s.Data().RemoveID(text.substr(7))) {
          return TencentError(s, res, "ResourceNotFound", "The record does not exist.");
        }
      }
      return TencentReply(s, res, json::object());
    }
    TencentError(s, res, "InvalidAction", "The action is not supported.");
  });
}

// --- Websupport REST API v1 (and Active24, the same API) -----------------

namespace {

void ServeWebsupport(Server& s, std::string key, std::string secret) {
  // Basic key:signature over "<METHOD> <path with query> <unix time>", the
  // time in the Date header (ISO 8601 basic).
  auto authed = [&s, key, secret](httpd::Request& req, httpd::Response& res) {
    const std::string date(req.Header().Get("Date"));
    std::optional<base::Time> t;
    if (date.size() == 16 && date[8] == 'T' && date.back() == 'Z') {
      std::string iso = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" + date.substr(9, 2) +
                        ":" + date.substr(11, 2) + ":" + date.substr(13, 2) + "Z";
      if (auto p = base::ParseRFC3339(iso)) t = *p;
    }
    std::string auth(req.Header().Get("Authorization"));
    std::optional<std::string> pair;
    if (auth.starts_with("Basic ")) {
      if (auto d = base::DecodeBase64(auth.substr(6))) pair = *d;
    }
    Dated(s, res);
    if (!t || !pair || !WithinWindow(s, *t) ||
        *pair != key + ":" + WebsupportSignature(secret, req.Method(), req.RequestURI(), *t)) {
      ReplyJSON(res, 401, R"({"code":401,"message":"Unauthorized"})");
      return false;
    }
    return true;
  };
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByName(req.PathValue("zone")); };
  const std::string missing = R"({"code":404,"message":"Zone not found"})";
  auto& r = s.Routes();
  r.Handle("GET /v1/user/self/zone/{zone}", [authed, zone_of, missing](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, missing);
    ReplyJSON(res, 200, json({{"id", std::stoll(zone->ID)}, {"name", zone->Name}, {"updateTime", 1381169608}}).dump());
  });
  r.Handle("GET /v1/user/self/zone/{zone}/record", [&s, authed, zone_of, missing](httpd::Request& req,
                                                                                 httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, missing);
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      std::string rel = RelOf(rec.Name, zone->Name);
      all.push_back({{"id", std::stoll(rec.ID)}, {"type", rec.Type}, {"name", rel.empty() ? "@" : rel},
                     {"content", rec.Value}, {"ttl", rec.TTL}, {"prio", nullptr}, {"weight", nullptr},
                     {"port", nullptr}, {"zone", {{"id", std::stoll(zone->ID)}, {"name", zone->Name}}}});
    }
    auto cut = Paginate(req, all.size(), Paging::PageNumber, 1, {.Page = "page", .Size = "pagesize"});
    ReplyJSON(res, 200, json({{"items", Slice(all, cut)},
                              {"pager", {{"page", cut.Page}, {"pagesize", cut.Size}, {"items", all.size()}}}})
                            .dump());
  });
  r.Handle("POST /v1/user/self/zone/{zone}/record", [&s, authed, zone_of, missing](httpd::Request& req,
                                                                                  httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyJSON(res, 404, missing);
    json b = BodyJSON(req);
    std::string name = Str(b, "name");
    if (Str(b, "type") != "TXT" || name.empty() || Str(b, "content").empty()) {
      return ReplyJSON(res, 200, json({{"status", "error"}, {"item", b}, {"errors", {{"content", {"Invalid"}}}}}).dump());
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(name == "@" ? "" : name, zone->Name), "TXT",
                                   Str(b, "content"), Int(b, "ttl", 600), ""});
    b["id"] = std::stoll(id);
    ReplyJSON(res, 201, json({{"status", "success"}, {"item", b}, {"errors", json::object()}}).dump());
  });
  r.Handle("DELETE /v1/user/self/zone/{zone}/record/{id}", [&s, authed, zone_of, missing](httpd::Request& req,
                                                                                         httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req)) return ReplyJSON(res, 404, missing);
    const std::string id(req.PathValue("id"));
    if (!s.Data().RemoveID(id)) return ReplyJSON(res, 404, R"({"code":404,"message":"Record not found"})");
    ReplyJSON(res, 200, json({{"status", "success"}, {"item", {{"id", id}}}, {"errors", json::object()}}).dump());
  });
}

}  // namespace

void SetUpWebsupport(Server& s) { ServeWebsupport(s, "websupport-key", "good-websupport"); }
void SetUpActive24(Server& s) { ServeWebsupport(s, "active24-key", "good-active24"); }

// --- Alibaba Cloud DNS (RPC) ---------------------------------------------

namespace {

constexpr std::string_view kAliKeyID = "LTAIalidns";
constexpr std::string_view kAliSecret = "good-alidns";

void AliReply(const Server& s, httpd::Response& res, int status, json body) {
  body["RequestId"] = "536E9CAD-DB30-4647-AC87-AA5CC38C5382";
  Dated(s, res);
  ReplyJSON(res, status, body.dump());
}

void AliError(const Server& s, httpd::Response& res, int status, std::string_view code, std::string_view message) {
  AliReply(s, res, status, {{"Code", code}, {"Message", message}, {"HostId", "alidns.aliyuncs.com"}});
}

// A PageNumber/PageSize page of all, at most size items a page.
json AliPage(httpd::Request& req, const std::vector<json>& all, std::size_t size) {
  auto cut = Paginate(req, all.size(), Paging::PageNumber, size, {.Page = "PageNumber", .Size = "PageSize"});
  return {{"TotalCount", all.size()}, {"PageNumber", cut.Page}, {"PageSize", cut.Size}, {"items", Slice(all, cut)}};
}

// The RPC check of Alibaba Cloud's APIs: key (or the RAM role's), the
// signature, a timestamp within 15 minutes, a fresh nonce and the API
// version; false with the refusal written. p receives the parameters.
using NonceSet = std::pair<std::mutex, std::set<std::string>>;
bool AliAuthed(const Server& s, httpd::Request& req, httpd::Response& res, NonceSet& nonces, std::string_view key_id,
               std::string_view key_secret, std::string_view version, std::map<std::string, std::string>& p) {
  std::vector<std::pair<std::string, std::string>> q;
  std::string signature;
  for (const auto& [k, vs] : req.Query()) {
    for (const auto& v : vs) {
      if (k == "Signature") {
        signature = v;
        continue;
      }
      q.emplace_back(k, v);
      p[k] = v;
    }
  }
  std::string secret;
  if (p["AccessKeyId"] == key_id && !p.contains("SecurityToken")) secret = key_secret;
  if (p["AccessKeyId"] == "STS.dnsrole" && p["SecurityToken"] == "role-token") secret = "role-secret";
  if (secret.empty()) {
    AliError(s, res, 404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.");
    return false;
  }
  if (p["SignatureMethod"] != "HMAC-SHA1" || p["SignatureVersion"] != "1.0" ||
      signature != AlibabaRPCSignature(secret, "GET", q)) {
    AliError(s, res, 400, "SignatureDoesNotMatch", "Specified signature is not matched with our calculation.");
    return false;
  }
  auto t = base::ParseRFC3339(p["Timestamp"]);
  // The RPC API accepts a timestamp within 15 minutes of its own time.
  auto now = s.Clock().Now();
  if (!t || (*t > now ? *t - now : now - *t) > std::chrono::minutes(15)) {
    AliError(s, res, 400, "InvalidTimeStamp.Expired", "Specified time stamp or date value is expired.");
    return false;
  }
  {
    std::lock_guard lock(nonces.first);
    if (p["SignatureNonce"].empty() || !nonces.second.insert(p["SignatureNonce"]).second) {
      AliError(s, res, 400, "SignatureNonceUsed", "Specified signature nonce was used already.");
      return false;
    }
  }
  if (p["Version"] != version || p["Format"] != "JSON") {
    AliError(s, res, 400, "InvalidVersion", "Specified parameter Version is not valid.");
    return false;
  }
  return true;
}

}  // namespace

void SetUpAliDNS(Server& s) {
  auto nonces = std::make_shared<NonceSet>();
  // The role's key, as the instance metadata service hands it out.
  s.Routes().Handle("GET /latest/meta-data/ram/security-credentials/{role}", [&s](httpd::Request& req,
                                                                                  httpd::Response& res) {
    if (req.PathValue("role") != "dns-role") return ReplyJSON(res, 404, "");
    json creds = {{"AccessKeyId", "STS.dnsrole"}, {"AccessKeySecret", "role-secret"}, {"SecurityToken", "role-token"},
                  {"Expiration", base::FormatRFC3339(s.Clock().Now() + std::chrono::hours(1))},
                  {"LastUpdated", base::FormatRFC3339(s.Clock().Now())}, {"Code", "Success"}};
    ReplyJSON(res, 200, creds.dump());
  });
  s.Routes().Handle("GET /", [&s, nonces](httpd::Request& req, httpd::Response& res) {
    std::map<std::string, std::string> p;
    if (!AliAuthed(s, req, res, *nonces, kAliKeyID, kAliSecret, "2015-01-09", p)) return;
    const std::string action = p["Action"];
    if (action == "DescribeDomains") {
      std::vector<json> all;
      for (const auto& z : s.Data().Zones()) all.push_back({{"DomainId", "d-" + z.ID}, {"DomainName", z.Name}});
      json page = AliPage(req, all, 2);
      page["Domains"] = {{"Domain", page["items"]}};
      page.erase("items");
      return AliReply(s, res, 200, page);
    }
    if (action == "DeleteDomainRecord") {
      if (!s.Data().RemoveID(p["RecordId"])) {
        return AliError(s, res, 400, "DomainRecordNotBelongToUser", "The DNS record does not exist.");
      }
      return AliReply(s, res, 200, {{"RecordId", p["RecordId"]}});
    }
    auto zone = s.Data().ZoneByName(p["DomainName"]);
    if (!zone) return AliError(s, res, 400, "InvalidDomainName.NoExist", "The specified domain name does not exist.");
    if (action == "AddDomainRecord") {
      auto ttl = base::ParseInt(p["TTL"]);
      if (p["Type"] != "TXT" || p["RR"].empty() || p["Value"].empty() || !ttl || p["Line"] != "default") {
        return AliError(s, res, 400, "InvalidParameter", "The specified parameter is not valid.");
      }
      std::string id = s.Data().Add({"", zone->Name, FullName(p["RR"] == "@" ? "" : p["RR"], zone->Name), "TXT",
                                     p["Value"], static_cast<int>(*ttl), ""});
      return AliReply(s, res, 200, {{"RecordId", id}});
    }
    if (action == "DescribeSubDomainRecords") {
      std::vector<json> all;
      for (const auto& r : s.Data().Records(zone->Name)) {
        if (r.Name != p["SubDomain"] || (p.contains("Type") && r.Type != p["Type"])) continue;
        std::string rel = RelOf(r.Name, zone->Name);
        all.push_back({{"RecordId", r.ID}, {"DomainName", zone->Name}, {"RR", rel.empty() ? "@" : rel},
                       {"Type", r.Type}, {"Value", r.Value}, {"TTL", r.TTL}, {"Line", "default"}, {"Status", "ENABLE"}});
      }
      json page = AliPage(req, all, 1);
      page["DomainRecords"] = {{"Record", page["items"]}};
      page.erase("items");
      return AliReply(s, res, 200, page);
    }
    AliError(s, res, 400, "InvalidAction.NotFound", "Specified api is not found.");
  });
}

// --- Akamai Edge DNS (EdgeGrid) --------------------------------------------

namespace {

const EdgeGridCredentials kEdgeGrid{"akab-client-token-edgedns", "good-edgedns", "akab-access-token-edgedns"};

void EdgeDNSProblem(const Server& s, httpd::Response& res, int status, std::string_view title, std::string_view detail) {
  Dated(s, res);
  res.Header().Set("Content-Type", "application/problem+json");
  res.WriteHeader(status);
  res.Write(json({{"type", "https://problems.luna.akamaiapis.net/-/pep-authn/request-error"}, {"title", title},
                  {"status", status}, {"detail", detail}})
                .dump());
}

}  // namespace

void SetUpEdgeDNS(Server& s) {
  auto nonces = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  // The EdgeGrid check: fields, time, nonce, then the signature itself.
  auto authed = [&s, nonces](httpd::Request& req, httpd::Response& res, const std::string& body) {
    std::string auth(req.Header().Get("Authorization"));
    std::map<std::string, std::string> f;
    if (auth.starts_with("EG1-HMAC-SHA256 ")) {
      const std::string fields = auth.substr(16);
      for (auto part : base::Split(fields, ";")) {
        auto eq = part.find('=');
        if (eq != std::string_view::npos) f[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
      }
    }
    const std::string ts = f["timestamp"];
    std::optional<base::Time> t;
    if (ts.size() == 22 && ts.ends_with("+0000")) {
      if (auto p = base::ParseRFC3339(ts.substr(0, 4) + "-" + ts.substr(4, 2) + "-" + ts.substr(6, 2) +
                                      ts.substr(8, 9) + "Z")) {
        t = *p;
      }
    }
    if (f["client_token"] != kEdgeGrid.ClientToken || f["access_token"] != kEdgeGrid.AccessToken || !t) {
      EdgeDNSProblem(s, res, 401, "Not authorized", "Invalid authorization client token");
      return false;
    }
    if (!WithinWindow(s, *t)) {
      EdgeDNSProblem(s, res, 401, "Bad request", "Invalid timestamp");
      return false;
    }
    {
      std::lock_guard lock(nonces->first);
      if (f["nonce"].empty() || !nonces->second.insert(f["nonce"]).second) {
        EdgeDNSProblem(s, res, 401, "Bad request", "Invalid nonce");
        return false;
      }
    }
    if (auth != EdgeGridAuthorization(kEdgeGrid, req.Method(), "http", req.Host(), req.RequestURI(), body, ts,
                                      f["nonce"])) {
      EdgeDNSProblem(s, res, 401, "Not authorized", "The signature does not match");
      return false;
    }
    Dated(s, res);
    return true;
  };
  auto& r = s.Routes();
  r.Handle("GET /config-dns/v2/zones/{zone}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res, "")) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return EdgeDNSProblem(s, res, 404, "Not Found", "Zone does not exist");
    ReplyJSON(res, 200, json({{"zone", zone->Name}, {"type", "primary"}, {"versionId", "v-" + zone->ID}}).dump());
  });
  const std::string set_path = "/config-dns/v2/zones/{zone}/names/{name}/types/{type}";
  for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    r.Handle(method + " " + set_path, [&s, authed, method](httpd::Request& req, httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      if (!authed(req, res, body)) return;
      auto zone = s.Data().ZoneByName(req.PathValue("zone"));
      if (!zone) return EdgeDNSProblem(s, res, 404, "Not Found", "Zone does not exist");
      const std::string name = base::ToLowerASCII(req.PathValue("name"));
      if (req.PathValue("type") != "TXT" || !(name == zone->Name || name.ends_with("." + zone->Name))) {
        return EdgeDNSProblem(s, res, 400, "Bad Request", "Invalid record set");
      }
      auto have = s.Data().TXT(name);
      if (method == "GET" || method == "DELETE") {
        if (have.empty()) return EdgeDNSProblem(s, res, 404, "Not Found", "Record set does not exist");
        if (method == "DELETE") {
          s.Data().Remove(name, "TXT");
          return res.WriteHeader(204);
        }
        json rdata = json::array();
        for (const auto& v : have) rdata.push_back("\"" + v + "\"");
        return ReplyJSON(res, 200, json({{"name", name}, {"type", "TXT"}, {"ttl", 300}, {"rdata", rdata}}).dump());
      }
      if ((method == "POST") != have.empty()) {
        return EdgeDNSProblem(s, res, 409, "Conflict", method == "POST" ? "Record set exists" : "Record set does not exist");
      }
      json b = json::parse(body, nullptr, false);
      std::vector<std::string> values;
      for (const auto& v : b.is_object() ? b.value("rdata", json::array()) : json::array()) {
        if (!v.is_string() || !IsQuoted(v.get<std::string>())) {
          return EdgeDNSProblem(s, res, 400, "Bad Request", "Invalid rdata");
        }
        values.push_back(Unquote(v.get<std::string>()));
      }
      if (values.empty() || Str(b, "name") != name) return EdgeDNSProblem(s, res, 400, "Bad Request", "Invalid record set");
      for (const auto& v : have) {
        if (std::find(values.begin(), values.end(), v) == values.end()) s.Data().Remove(name, "TXT", v);
      }
      for (const auto& v : values) {
        if (std::find(have.begin(), have.end(), v) == have.end()) {
          s.Data().Add({"", zone->Name, name, "TXT", v, Int(b, "ttl", 300), ""});
        }
      }
      ReplyJSON(res, method == "POST" ? 201 : 200, b.dump());
    });
  }
}

// --- Oracle Cloud DNS (HTTP signatures) -----------------------------------

namespace {

constexpr std::string_view kOCIKeyID = "ocid1.tenancy.oc1..tenancy/ocid1.user.oc1..user/12:34:56:78";
constexpr std::string_view kOCICompartment = "ocid1.compartment.oc1..dns";

void OCIError(const Server& s, httpd::Response& res, int status, std::string_view code, std::string_view message) {
  Dated(s, res);
  res.Header().Set("opc-request-id", "req-1");
  ReplyJSON(res, status, json({{"code", code}, {"message", message}}).dump());
}

// A fresh RSA key, written where the credential points (material
// "key_path"; "key_pem" holds the PEM text). Lives as long as the routes
// that hold it.
struct KeyFile {
  std::optional<base::TempDir> Dir;
  EVP_PKEY* Key = nullptr;
  ~KeyFile() { EVP_PKEY_free(Key); }
};
std::shared_ptr<KeyFile> NewKeyFile(Server& s, std::string_view name) {
  auto kf = std::make_shared<KeyFile>();
  kf->Key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, kf->Key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  if (auto dir = base::TempDir::Make("signed-fake")) {
    kf->Dir.emplace(std::move(*dir));
    const std::string path = (kf->Dir->Path() / std::string(name)).string();
    if (base::WriteFileAtomic(path, pem, base::FileMode::OwnerOnly)) s.SetMaterial("key_path", path);
  }
  s.SetMaterial("key_pem", pem);
  return kf;
}

// Whether sig (base64) is key's RSA signature with md of data.
bool VerifiesRSA(EVP_PKEY* key, const EVP_MD* md_type, const std::string& data, const std::string& sig_b64) {
  auto sig = base::DecodeBase64(sig_b64);
  if (!sig) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, md_type, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

void SetUpOracleCloud(Server& s) {
  auto kf = NewKeyFile(s, "oci_api_key.pem");

  // The signature check: key id, the headers each method must sign, the
  // body's hash, the date's window, then the signature itself.
  auto authed = [&s, kf](httpd::Request& req, httpd::Response& res, const std::string& body) {
    std::string auth(req.Header().Get("Authorization"));
    std::map<std::string, std::string> f;
    if (auth.starts_with("Signature ")) {
      const std::string fields = auth.substr(10);
      for (auto part : base::Split(fields, ",")) {
        auto eq = part.find('=');
        if (eq == std::string_view::npos || part.size() < eq + 3) continue;
        f[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 2, part.size() - eq - 3));
      }
    }
    const bool has_body = req.Method() != "GET" && req.Method() != "DELETE";
    std::string want = has_body ? "(request-target) date host content-length content-type x-content-sha256"
                                : "(request-target) date host";
    if (f["keyId"] != kOCIKeyID || f["algorithm"] != "rsa-sha256" || f["version"] != "1" || f["headers"] != want) {
      OCIError(s, res, 401, "NotAuthenticated", "The required information to complete authentication was not provided.");
      return false;
    }
    auto date = httpd::ParseHTTPDate(req.Header().Get("date"));
    if (!date || !WithinWindow(s, *date)) {
      OCIError(s, res, 401, "NotAuthenticated", "Date header is outside the allowed clock skew.");
      return false;
    }
    if (has_body && (req.Header().Get("x-content-sha256") != base::EncodeBase64(SHA256Digest(body)) ||
                     req.Header().Get("content-length") != std::to_string(body.size()))) {
      OCIError(s, res, 401, "NotAuthenticated", "The body does not match its x-content-sha256.");
      return false;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    const std::string names = want.substr(17);
    for (auto name : base::Split(names, " ")) {
      headers.emplace_back(std::string(name), name == "host" ? req.Host() : std::string(req.Header().Get(name)));
    }
    if (!VerifiesRSA(kf->Key, EVP_sha256(), HTTPSigningString(req.Method(), req.RequestURI(), headers), f["signature"])) {
      OCIError(s, res, 401, "NotAuthenticated", "The signature is not valid.");
      return false;
    }
    if (req.Query().Get("compartmentId") != kOCICompartment) {
      OCIError(s, res, 404, "NotAuthorizedOrNotFound", "Authorization failed or requested resource not found.");
      return false;
    }
    Dated(s, res);
    return true;
  };
  auto& r = s.Routes();
  r.Handle("GET /20180115/zones/{zone}", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res, "")) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return OCIError(s, res, 404, "NotAuthorizedOrNotFound", "Authorization failed or requested resource not found.");
    ReplyJSON(res, 200, json({{"name", zone->Name}, {"id", "ocid1.dns-zone.oc1..z" + zone->ID},
                              {"compartmentId", kOCICompartment}, {"zoneType", "PRIMARY"}})
                            .dump());
  });
  auto rrset = [&s](const Zone& zone, const std::string& name) {
    std::vector<json> items;
    for (const auto& rec : s.Data().At(name, "TXT")) {
      items.push_back({{"domain", name}, {"rtype", "TXT"}, {"rdata", "\"" + rec.Value + "\""}, {"ttl", rec.TTL},
                       {"recordHash", "h" + rec.ID}, {"isProtected", false}, {"rrsetVersion", "1"}});
    }
    (void)zone;
    return items;
  };
  for (std::string method : {"GET", "PATCH"}) {
    r.Handle(method + " /20180115/zones/{zone}/records/{domain}/TXT", [&s, authed, rrset, method](httpd::Request& req,
                                                                                               httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      if (!authed(req, res, body)) return;
      auto zone = s.Data().ZoneByName(req.PathValue("zone"));
      const std::string name = base::ToLowerASCII(req.PathValue("domain"));
      if (!zone || !(name == zone->Name || name.ends_with("." + zone->Name))) {
        return OCIError(s, res, 404, "NotAuthorizedOrNotFound", "Authorization failed or requested resource not found.");
      }
      if (method == "PATCH") {
        json b = json::parse(body, nullptr, false);
        if (!b.is_object() || !b.contains("items") || !b["items"].is_array()) {
          return OCIError(s, res, 400, "InvalidParameter", "items is required.");
        }
        for (const auto& op : b["items"]) {
          std::string kind = Str(op, "operation"), rdata = Str(op, "rdata");
          if (Str(op, "domain") != name || Str(op, "rtype") != "TXT" || !IsQuoted(rdata) ||
              (kind != "ADD" && kind != "REMOVE")) {
            return OCIError(s, res, 400, "InvalidParameter", "The record operation is invalid.");
          }
          if (kind == "ADD") {
            s.Data().Add({"", zone->Name, name, "TXT", Unquote(rdata), Int(op, "ttl", 300), ""});
          } else {
            s.Data().Remove(name, "TXT", Unquote(rdata));
          }
        }
      }
      auto all = rrset(*zone, name);
      auto cut = Paginate(req, all.size(), Paging::Cursor, method == "GET" ? 1 : all.size() + 1, {.Cursor = "page"});
      if (!cut.Next.empty()) res.Header().Set("opc-next-page", cut.Next);
      ReplyJSON(res, 200, json({{"items", Slice(all, cut)}}).dump());
    });
  }
}

// --- DNS Made Easy v2.0 ----------------------------------------------------

namespace {

void DMEError(const Server& s, httpd::Response& res, int status, std::string_view message) {
  Dated(s, res);
  ReplyJSON(res, status, json({{"error", json::array({message})}}).dump());
}

}  // namespace

void SetUpDNSMadeEasy(Server& s) {
  auto authed = [&s](httpd::Request& req, httpd::Response& res) {
    const std::string date(req.Header().Get("x-dnsme-requestDate"));
    auto t = httpd::ParseHTTPDate(date);
    if (req.Header().Get("x-dnsme-apiKey") != "dnsmadeeasy-key") {
      DMEError(s, res, 403, "API key not found");
      return false;
    }
    if (!t || !WithinWindow(s, *t)) {
      DMEError(s, res, 403, "Request sent with date header too far out of sync.  Current date is " +
                                httpd::FormatHTTPDate(s.Clock().Now()));
      return false;
    }
    if (req.Header().Get("x-dnsme-hmac") != Hex(HMACSHA1("good-dnsmadeeasy", date))) {
      DMEError(s, res, 403, "HMAC validation failed.");
      return false;
    }
    Dated(s, res);
    return true;
  };
  auto zone_of = [&s](httpd::Request& req) {
    auto id = std::string(req.PathValue("id"));
    return s.Data().ZoneByID(id);
  };
  auto& r = s.Routes();
  r.Handle("GET /V2.0/dns/managed/name", [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.Query().Get("domainname"));
    if (!zone) return DMEError(s, res, 404, "Domain not found");
    ReplyJSON(res, 200, json({{"name", zone->Name}, {"id", std::stoll(zone->ID)}, {"gtdEnabled", false}}).dump());
  });
  r.Handle("GET /V2.0/dns/managed/{id}/records", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return DMEError(s, res, 404, "Domain not found");
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      std::string rel = RelOf(rec.Name, zone->Name);
      if (req.Query().Has("recordName") && req.Query().Get("recordName") != rel) continue;
      if (req.Query().Has("type") && req.Query().Get("type") != rec.Type) continue;
      all.push_back({{"id", std::stoll(rec.ID)}, {"name", rel}, {"type", rec.Type},
                     {"value", rec.Type == "TXT" ? "\"" + rec.Value + "\"" : rec.Value}, {"ttl", rec.TTL},
                     {"gtdLocation", "DEFAULT"}, {"source", 1}});
    }
    // Pages count from 0 here.
    auto page = base::ParseInt(req.Query().Get("page"));
    std::size_t at = page && *page >= 0 ? static_cast<std::size_t>(*page) : 0;
    json items = json::array();
    if (at < all.size()) items.push_back(all[at]);
    ReplyJSON(res, 200, json({{"totalRecords", all.size()}, {"totalPages", std::max<std::size_t>(1, all.size())},
                              {"page", at}, {"data", items}})
                            .dump());
  });
  r.Handle("POST /V2.0/dns/managed/{id}/records", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    if (!zone) return DMEError(s, res, 404, "Domain not found");
    json b = BodyJSON(req);
    if (Str(b, "type") != "TXT" || !IsQuoted(Str(b, "value")) || !b.contains("name") || Int(b, "ttl", 0) < 1) {
      return DMEError(s, res, 400, "Validation failed.");
    }
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), "TXT",
                                   Unquote(Str(b, "value")), Int(b, "ttl", 120), ""});
    b["id"] = std::stoll(id);
    ReplyJSON(res, 201, b.dump());
  });
  r.Handle("DELETE /V2.0/dns/managed/{id}/records/{record}", [&s, authed, zone_of](httpd::Request& req,
                                                                                 httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req)) return DMEError(s, res, 404, "Domain not found");
    if (!s.Data().RemoveID(req.PathValue("record"))) return DMEError(s, res, 404, "Record not found");
    res.WriteHeader(200);
  });
}

// --- NearlyFreeSpeech.NET ---------------------------------------------------

void SetUpNearlyFreeSpeech(Server& s) {
  auto salts = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  auto error = [&s](httpd::Response& res, int status, std::string_view e, std::string_view debug) {
    Dated(s, res);
    ReplyJSON(res, status, json({{"error", e}, {"debug", debug}}).dump());
  };
  for (std::string action : {"listRRs", "addRR", "removeRR"}) {
    s.Routes().Handle("POST /dns/{domain}/" + action, [&s, salts, error, action](httpd::Request& req,
                                                                               httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      auto parts = base::Split(req.Header().Get("X-NFSN-Authentication"), ";");
      auto ts = parts.size() == 4 ? base::ParseInt(parts[1]) : std::nullopt;
      if (!ts || parts[0] != "nfsn-login" ||
          NFSNAuthentication("nfsn-login", "good-nearlyfreespeech", req.RequestURI(), body, base::FromUnix(*ts),
                             parts[2]) != req.Header().Get("X-NFSN-Authentication")) {
        return error(res, 401, "Authentication Error", "The authentication hash is not valid.");
      }
      if (!WithinWindow(s, base::FromUnix(*ts))) {
        return error(res, 401, "Authentication Error", "The timestamp is too far out of sync with the server.");
      }
      {
        std::lock_guard lock(salts->first);
        if (parts[2].size() != 16 || !salts->second.insert(std::string(parts[2])).second) {
          return error(res, 401, "Authentication Error", "The salt was used before.");
        }
      }
      auto zone = s.Data().ZoneByName(req.PathValue("domain"));
      if (!zone) return error(res, 404, "Not Found", "No such domain.");
      auto form = httpd::ParseQueryLenient(body);
      auto get = [&](const char* k) { return form.Has(k) ? std::string(form.Get(k)) : std::string(); };
      const std::string name = FullName(get("name"), zone->Name);
      if (action == "listRRs") {
        json out = json::array();
        for (const auto& r : s.Data().Records(zone->Name)) {
          if (form.Has("name") && r.Name != name) continue;
          if (form.Has("type") && r.Type != get("type")) continue;
          out.push_back({{"name", RelOf(r.Name, zone->Name)}, {"type", r.Type}, {"data", r.Value}, {"ttl", r.TTL},
                         {"scope", "member"}});
        }
        return ReplyJSON(res, 200, out.dump());
      }
      if (get("type") != "TXT" || get("data").empty()) return error(res, 400, "Bad Request", "type and data are required.");
      if (action == "addRR") {
        s.Data().Add({"", zone->Name, name, "TXT", get("data"), static_cast<int>(base::ParseInt(get("ttl")).value_or(3600)), ""});
      } else if (s.Data().Remove(name, "TXT", get("data")) == 0) {
        return error(res, 404, "Not Found", "No such record.");
      }
      Dated(s, res);
      res.WriteHeader(200);
    });
  }
}

// --- TransIP v6 -------------------------------------------------------------

void SetUpTransIP(Server& s) {
  auto kf = NewKeyFile(s, "transip.key");
  auto nonces = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  auto error = [](httpd::Response& res, int status, std::string_view message) {
    ReplyJSON(res, status, json({{"error", message}}).dump());
  };
  s.Routes().Handle("POST /v6/auth", [kf, nonces, error](httpd::Request& req, httpd::Response& res) {
    auto raw = req.ReadAllBody();
    const std::string body = raw ? *raw : "";
    json b = json::parse(body, nullptr, false);
    if (!VerifiesRSA(kf->Key, EVP_sha512(), body, std::string(req.Header().Get("Signature")))) {
      return error(res, 401, "Signature is invalid");
    }
    if (Str(b, "login") != "transip-account") return error(res, 401, "Account not found");
    {
      std::lock_guard lock(nonces->first);
      if (Str(b, "nonce").size() < 8 || !nonces->second.insert(Str(b, "nonce")).second) {
        return error(res, 401, "Nonce has already been used");
      }
    }
    ReplyJSON(res, 201, R"({"token":"transip-token"})");
  });
  auto authed = [error](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer transip-token") return true;
    error(res, 401, "Your access token has expired.");
    return false;
  };
  auto& r = s.Routes();
  r.Handle("GET /v6/domains/{domain}", [&s, authed, error](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("domain"));
    if (!zone) return error(res, 404, "Domain not found");
    ReplyJSON(res, 200, json({{"domain", {{"name", zone->Name}, {"isDnsOnly", false}}}}).dump());
  });
  for (std::string method : {"GET", "POST", "DELETE"}) {
    r.Handle(method + " /v6/domains/{domain}/dns", [&s, authed, error, method](httpd::Request& req,
                                                                             httpd::Response& res) {
      if (!authed(req, res)) return;
      auto zone = s.Data().ZoneByName(req.PathValue("domain"));
      if (!zone) return error(res, 404, "Domain not found");
      if (method == "GET") {
        json entries = json::array();
        for (const auto& rec : s.Data().Records(zone->Name)) {
          std::string rel = RelOf(rec.Name, zone->Name);
          entries.push_back({{"name", rel.empty() ? "@" : rel}, {"expire", rec.TTL}, {"type", rec.Type},
                             {"content", rec.Value}});
        }
        return ReplyJSON(res, 200, json({{"dnsEntries", entries}}).dump());
      }
      json b = BodyJSON(req);
      const json e = b.is_object() ? b.value("dnsEntry", json()) : json();
      std::string name = Str(e, "name");
      if (Str(e, "type") != "TXT" || name.empty() || Str(e, "content").empty()) {
        return error(res, 406, "Invalid DNS entry");
      }
      const std::string full = FullName(name == "@" ? "" : name, zone->Name);
      if (method == "POST") {
        s.Data().Add({"", zone->Name, full, "TXT", Str(e, "content"), Int(e, "expire", 300), ""});
        return res.WriteHeader(201);
      }
      if (s.Data().Remove(full, "TXT", Str(e, "content")) == 0) return error(res, 404, "DNS entry not found");
      res.WriteHeader(204);
    });
  }
}

// --- Amazon Lightsail (JSON with X-Amz-Target, SigV4) ----------------------

namespace {

constexpr std::string_view kLightsailKeyID = "AKIDlightsail";
constexpr std::string_view kLightsailSecret = "good-lightsail";

void LightsailError(const Server& s, httpd::Response& res, int status, std::string_view type, std::string_view message) {
  Dated(s, res);
  res.Header().Set("Content-Type", "application/x-amz-json-1.1");
  res.WriteHeader(status);
  res.Write(json({{"__type", type}, {"message", message}}).dump());
}

// "20150830T123600Z" as a time.
std::optional<base::Time> BasicStampTime(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto t = base::ParseRFC3339(std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                              std::string(s.substr(6, 2)) + "T" + std::string(s.substr(9, 2)) + ":" +
                              std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2)) + "Z");
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void SetUpLightsail(Server& s) {
  s.Routes().Handle("POST /", [&s](httpd::Request& req, httpd::Response& res) {
    auto raw = req.ReadAllBody();
    const std::string body = raw ? *raw : "";
    const std::string auth(req.Header().Get("Authorization"));
    const std::string target(req.Header().Get("X-Amz-Target"));
    if (auth.find("Credential=" + std::string(kLightsailKeyID) + "/") == std::string::npos) {
      return LightsailError(s, res, 400, "UnrecognizedClientException", "The security token included in the request is invalid.");
    }
    auto t = BasicStampTime(req.Header().Get("X-Amz-Date"));
    if (!t) return LightsailError(s, res, 400, "IncompleteSignatureException", "X-Amz-Date is missing.");
    SigV4Request sreq{.Method = req.Method(), .Host = req.Host(), .Path = req.RawPath(), .Query = {},
                      .Header = {{"X-Amz-Target", target}}, .Body = body};
    auto want = SignV4(sreq, {std::string(kLightsailKeyID), std::string(kLightsailSecret), ""}, "us-east-1", "lightsail", *t);
    if (want.front().second != auth) {
      return LightsailError(s, res, 400, "InvalidSignatureException",
                            "The request signature we calculated does not match the signature you provided.");
    }
    // SigV4 allows a quarter of an hour either way.
    auto now = s.Clock().Now();
    if ((*t > now ? *t - now : now - *t) > std::chrono::minutes(15)) {
      return LightsailError(s, res, 400, "InvalidSignatureException",
                            "Signature expired: " + BasicStamp(*t) + " is now earlier than " +
                                BasicStamp(now - std::chrono::minutes(15)) + " (" + BasicStamp(now) + " - 15 min.)");
    }
    json b = json::parse(body, nullptr, false);
    if (req.Header().Get("Content-Type") != "application/x-amz-json-1.1" || !b.is_object()) {
      return LightsailError(s, res, 400, "SerializationException", "The request body is invalid.");
    }
    auto zone = s.Data().ZoneByName(Str(b, "domainName"));
    if (!zone) return LightsailError(s, res, 400, "NotFoundException", "The domain does not exist.");
    Dated(s, res);
    auto operation = [&](std::string_view type) {
      return json({{"operation", {{"id", "op-1"}, {"resourceName", zone->Name}, {"resourceType", "Domain"},
                                  {"operationType", type}, {"status", "Succeeded"}, {"isTerminal", true}}}});
    };
    const json entry = b.value("domainEntry", json::object());
    if (target == "Lightsail_20161128.GetDomain") {
      json entries = json::array();
      for (const auto& r : s.Data().Records(zone->Name)) {
        entries.push_back({{"id", r.ID}, {"name", r.Name}, {"type", r.Type},
                           {"target", r.Type == "TXT" ? "\"" + r.Value + "\"" : r.Value}, {"isAlias", false}});
      }
      return ReplyJSON(res, 200, json({{"domain", {{"name", zone->Name}, {"domainEntries", entries}}}}).dump());
    }
    if (target == "Lightsail_20161128.CreateDomainEntry") {
      const std::string name = base::ToLowerASCII(Str(entry, "name"));
      if (Str(entry, "type") != "TXT" || !IsQuoted(Str(entry, "target")) ||
          !(name == zone->Name || name.ends_with("." + zone->Name))) {
        return LightsailError(s, res, 400, "InvalidInputException", "The domain entry is invalid.");
      }
      s.Data().Add({"", zone->Name, name, "TXT", Unquote(Str(entry, "target")), 60, ""});
      return ReplyJSON(res, 200, operation("CreateDomainEntry").dump());
    }
    if (target == "Lightsail_20161128.DeleteDomainEntry") {
      auto at = s.Data().At(base::ToLowerASCII(Str(entry, "name")), "TXT");
      auto it = std::find_if(at.begin(), at.end(), [&](const Record& r) {
        return r.ID == Str(entry, "id") && "\"" + r.Value + "\"" == Str(entry, "target");
      });
      if (Str(entry, "type") != "TXT" || it == at.end()) {
        return LightsailError(s, res, 400, "NotFoundException", "The domain entry does not exist.");
      }
      s.Data().RemoveID(it->ID);
      return ReplyJSON(res, 200, operation("DeleteDomainEntry").dump());
    }
    LightsailError(s, res, 400, "UnknownOperationException", "The action is not valid for this endpoint.");
  });
}

// --- Huawei Cloud DNS (SDK-HMAC-SHA256, Designate-shaped record sets) --------

namespace {

constexpr std::string_view kHuaweiAK = "HUAWEIAKEXAMPLE";
constexpr std::string_view kHuaweiSK = "good-huaweicloud";

void HuaweiError(const Server& s, httpd::Response& res, int status, std::string_view key_msg, std::string_view key_code,
                 std::string_view code, std::string_view message) {
  Dated(s, res);
  ReplyJSON(res, status, json({{key_code, code}, {key_msg, message}, {"request_id", "cb141a91c945e689"}}).dump());
}

// The API gateway's AK/SK check; false with the refusal written.
bool HuaweiAuthed(const Server& s, httpd::Request& req, httpd::Response& res, const std::string& body) {
  const std::string auth(req.Header().Get("Authorization"));
  auto refuse = [&](std::string_view why) {
    HuaweiError(s, res, 401, "error_msg", "error_code", "APIG.0301",
                "Incorrect IAM authentication information: " + std::string(why));
    return false;
  };
  const std::string prefix = "SDK-HMAC-SHA256 Access=";
  auto sh = auth.find(", SignedHeaders=");
  auto sig = auth.find(", Signature=");
  if (!auth.starts_with(prefix) || sh == std::string::npos || sig == std::string::npos) {
    return refuse("verify aksk signature fail");
  }
  if (auth.substr(prefix.size(), sh - prefix.size()) != kHuaweiAK) {
    return refuse("Get secretKey failed,ak:******,err:ak not exist");
  }
  auto t = BasicStampTime(req.Header().Get("X-Sdk-Date"));
  if (!t) return refuse("verify aksk signature fail");
  const std::string names = auth.substr(sh + 16, sig - sh - 16);
  CanonicalRequest canon{.Method = req.Method(), .Path = req.RawPath(), .Query = DecodedQuery(req.RawQuery()),
                         .Header = {}, .Body = body};
  for (auto name : base::Split(names, ";")) {
    canon.Header.emplace_back(std::string(name), name == "host" ? req.Host() : std::string(req.Header().Get(name)));
  }
  if (names.find("x-sdk-date") == std::string::npos ||
      auth != CanonicalAuthorization(kHuaweiSDK, kHuaweiAK, SignCanonical(kHuaweiSDK, canon, kHuaweiSK, "", "", *t))) {
    return refuse("verify aksk signature fail");
  }
  // The gateway allows 15 minutes between X-Sdk-Date and its own time.
  auto now = s.Clock().Now();
  if ((*t > now ? *t - now : now - *t) > std::chrono::minutes(15)) {
    return refuse("calc ak sk signature fail:signature expired, signature time:" + BasicStamp(*t) +
                  ",server time:" + BasicStamp(now));
  }
  Dated(s, res);
  return true;
}

}  // namespace

void SetUpHuaweiCloud(Server& s) {
  auto& r = s.Routes();
  auto dotted = [](const std::string& n) { return n + "."; };
  auto dns_error = [&s](httpd::Response& res, int status, std::string_view code, std::string_view message) {
    HuaweiError(s, res, status, "message", "code", code, message);
  };
  auto set_json = [dotted](const Zone& z, const std::string& name, const std::vector<Record>& recs) {
    json values = json::array();
    int ttl = 300;
    for (const auto& rec : recs) {
      values.push_back("\"" + rec.Value + "\"");
      ttl = rec.TTL;
    }
    return json({{"id", "rs-" + name}, {"zone_id", "zone-" + z.ID}, {"name", dotted(name)}, {"type", "TXT"},
                 {"ttl", ttl}, {"records", values}, {"status", "ACTIVE"}});
  };
  r.Handle("GET /v2/zones", [&s, dotted, dns_error](httpd::Request& req, httpd::Response& res) {
    if (!HuaweiAuthed(s, req, res, "")) return;
    if (req.Query().Get("type") != "public") return dns_error(res, 400, "DNS.0303", "The zone type is invalid.");
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (req.Query().Has("name") && dotted(z.Name) != req.Query().Get("name")) continue;
      zones.push_back({{"id", "zone-" + z.ID}, {"name", dotted(z.Name)}, {"zone_type", "public"}});
    }
    ReplyJSON(res, 200, json({{"zones", zones}, {"links", {{"self", s.Root() + "/v2/zones"}}},
                              {"metadata", {{"total_count", zones.size()}}}}).dump());
  });
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("zone-") ? s.Data().ZoneByID(id.substr(5)) : std::nullopt;
  };
  for (std::string method : {"GET", "POST"}) {
    r.Handle(method + " /v2/zones/{zone}/recordsets", [&s, method, zone_of, set_json, dns_error](httpd::Request& req,
                                                                                           httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      if (!HuaweiAuthed(s, req, res, body)) return;
      auto z = zone_of(req);
      if (!z) return dns_error(res, 404, "DNS.0101", "The zone does not exist.");
      if (method == "GET") {
        std::string name(req.Query().Get("name"));
        if (name.ends_with('.')) name.pop_back();
        json sets = json::array();
        if (auto at = s.Data().At(name, "TXT"); !at.empty() && req.Query().Get("type") == "TXT") {
          sets.push_back(set_json(*z, name, at));
        }
        return ReplyJSON(res, 200, json({{"recordsets", sets}, {"links", {{"self", s.Root() + req.Path()}}},
                                         {"metadata", {{"total_count", sets.size()}}}}).dump());
      }
      json b = json::parse(body, nullptr, false);
      std::string name = Str(b, "name");
      if (!b.is_object() || !name.ends_with('.') || Str(b, "type") != "TXT" || !b.contains("records") ||
          !b["records"].is_array() || b["records"].empty()) {
        return dns_error(res, 400, "DNS.0308", "The record set is invalid.");
      }
      name.pop_back();
      if (!InZoneName(name, z->Name)) return dns_error(res, 400, "DNS.0312", "The name does not belong to the zone.");
      if (!s.Data().At(name, "TXT").empty()) return dns_error(res, 400, "DNS.0312", "The record set already exists.");
      for (const auto& v : b["records"]) {
        if (!v.is_string() || !IsQuoted(v.get<std::string>())) return dns_error(res, 400, "DNS.0308", "TXT data must be quoted.");
      }
      for (const auto& v : b["records"]) {
        s.Data().Add({"", z->Name, name, "TXT", Unquote(v.get<std::string>()), Int(b, "ttl", 300), ""});
      }
      ReplyJSON(res, 202, set_json(*z, name, s.Data().At(name, "TXT")).dump());
    });
  }
  for (std::string method : {"PUT", "DELETE"}) {
    r.Handle(method + " /v2/zones/{zone}/recordsets/{id}", [&s, method, zone_of, set_json, dns_error](httpd::Request& req,
                                                                                                httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      if (!HuaweiAuthed(s, req, res, body)) return;
      auto z = zone_of(req);
      const std::string id(req.PathValue("id"));
      const std::string name = id.starts_with("rs-") ? id.substr(3) : "";
      if (!z || name.empty() || s.Data().At(name, "TXT").empty()) {
        return dns_error(res, 404, "DNS.0304", "The record set does not exist.");
      }
      if (method == "DELETE") {
        s.Data().Remove(name, "TXT");
        return ReplyJSON(res, 202, set_json(*z, name, {}).dump());
      }
      json b = json::parse(body, nullptr, false);
      std::vector<std::string> values;
      for (const auto& v : b.is_object() ? b.value("records", json::array()) : json::array()) {
        if (!v.is_string() || !IsQuoted(v.get<std::string>())) return dns_error(res, 400, "DNS.0308", "TXT data must be quoted.");
        values.push_back(Unquote(v.get<std::string>()));
      }
      if (values.empty()) return dns_error(res, 400, "DNS.0308", "records must not be empty.");
      ReplaceTXTSet(s.Data(), z->Name, name, values, Int(b, "ttl", 300));
      ReplyJSON(res, 202, set_json(*z, name, s.Data().At(name, "TXT")).dump());
    });
  }
}

// --- Volcengine DNS (HMAC-SHA256 with X-Date and X-Content-Sha256) ----------

namespace {

constexpr std::string_view kVolcAK = "AKLTvolcengine";
constexpr std::string_view kVolcSK = "good-volcengine";

void VolcReply(const Server& s, httpd::Response& res, int status, std::string_view action, json result) {
  Dated(s, res);
  json meta = {{"RequestId", "20260301100000D45"}, {"Action", action}, {"Version", "2018-08-01"}, {"Service", "DNS"},
               {"Region", "cn-north-1"}};
  ReplyJSON(res, status, json({{"ResponseMetadata", meta}, {"Result", std::move(result)}}).dump());
}

void VolcError(const Server& s, httpd::Response& res, int status, std::string_view action, std::string_view code,
               std::string_view message) {
  Dated(s, res);
  json meta = {{"RequestId", "20260301100000D45"}, {"Action", action}, {"Version", "2018-08-01"}, {"Service", "DNS"},
               {"Region", "cn-north-1"}, {"Error", {{"CodeN", 100010}, {"Code", code}, {"Message", message}}}};
  ReplyJSON(res, status, json({{"ResponseMetadata", meta}}).dump());
}

// The signature check; the error code, or empty.
std::string VolcRefusal(const Server& s, httpd::Request& req, const std::string& body) {
  const std::string auth(req.Header().Get("Authorization"));
  const std::string prefix = "HMAC-SHA256 Credential=";
  auto sh = auth.find(", SignedHeaders=");
  auto sig = auth.find(", Signature=");
  if (!auth.starts_with(prefix) || sh == std::string::npos || sig == std::string::npos) return "MissingAuthenticationToken";
  const std::string credential = auth.substr(prefix.size(), sh - prefix.size());
  auto scope = base::Split(credential, "/");
  if (scope.size() != 5 || scope[0] != kVolcAK) return "InvalidAccessKey";
  auto t = BasicStampTime(req.Header().Get("X-Date"));
  if (!t || scope[2] != "cn-north-1" || scope[3] != "DNS" || scope[4] != "request") return "SignatureDoesNotMatch";
  const std::string names = auth.substr(sh + 16, sig - sh - 16);
  CanonicalRequest canon{.Method = req.Method(), .Path = req.RawPath(), .Query = DecodedQuery(req.RawQuery()),
                         .Header = {}, .Body = body};
  for (auto name : base::Split(names, ";")) {
    canon.Header.emplace_back(std::string(name), name == "host" ? req.Host() : std::string(req.Header().Get(name)));
  }
  auto want = SignCanonical(kVolcengine, canon, kVolcSK, "cn-north-1", "DNS", *t);
  if (auth != CanonicalAuthorization(kVolcengine, kVolcAK, want) ||
      names.find("x-content-sha256") == std::string::npos ||
      req.Header().Get("X-Content-Sha256") != Hex(SHA256Digest(body))) {
    return "SignatureDoesNotMatch";
  }
  // A signature holds for X-Expires, 900 s by default.
  auto now = s.Clock().Now();
  if ((*t > now ? *t - now : now - *t) > std::chrono::seconds(900)) return "InvalidTimestamp";
  return "";
}

}  // namespace

void SetUpVolcengine(Server& s) {
  for (std::string method : {"GET", "POST"}) {
    s.Routes().Handle(method + " /", [&s, method](httpd::Request& req, httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      const std::string action(req.Query().Get("Action"));
      if (auto refusal = VolcRefusal(s, req, body); !refusal.empty()) {
        if (refusal == "InvalidTimestamp") {
          return VolcError(s, res, 401, action, refusal, "The request has expired: X-Date is too far from the server time.");
        }
        return VolcError(s, res, 401, action, refusal,
                         "The request signature we calculated does not match the signature you provided.");
      }
      if (req.Query().Get("Version") != "2018-08-01") {
        return VolcError(s, res, 400, action, "InvalidVersion", "The version is not supported.");
      }
      // Pages of at most size items, as PageNumber and PageSize ask.
      auto page_of = [&req](const std::vector<json>& all, std::size_t size, const char* key, const char* total) {
        auto cut = Paginate(req, all.size(), Paging::PageNumber, size, {.Page = "PageNumber", .Size = "PageSize"});
        return json({{key, Slice(all, cut)}, {total, all.size()}, {"PageNumber", cut.Page}, {"PageSize", cut.Size}});
      };
      if (method == "GET" && action == "ListZones") {
        std::vector<json> all;
        for (const auto& z : s.Data().Zones()) all.push_back({{"ZID", std::stoll(z.ID)}, {"ZoneName", z.Name}});
        return VolcReply(s, res, 200, action, page_of(all, 2, "Zones", "Total"));
      }
      if (method == "GET" && action == "ListRecords") {
        auto zid = base::ParseInt(req.Query().Get("ZID"));
        auto zone = zid ? s.Data().ZoneByID(std::to_string(*zid)) : std::nullopt;
        if (!zone) return VolcError(s, res, 404, action, "ZoneNotFound", "The zone does not exist.");
        std::vector<json> all;
        for (const auto& r : s.Data().Records(zone->Name)) {
          std::string host = RelOf(r.Name, zone->Name);
          if (host.empty()) host = "@";
          if (req.Query().Has("Host") && req.Query().Get("Host") != host) continue;
          if (req.Query().Has("Type") && req.Query().Get("Type") != r.Type) continue;
          all.push_back({{"RecordID", r.ID}, {"Host", host}, {"Type", r.Type}, {"Value", r.Value}, {"TTL", r.TTL},
                         {"Line", "default"}, {"PQDN", r.Name}, {"Enable", true}});
        }
        return VolcReply(s, res, 200, action, page_of(all, 1, "Records", "TotalCount"));
      }
      json b = json::parse(body, nullptr, false);
      if (method != "POST" || !b.is_object() || req.Header().Get("Content-Type") != "application/json") {
        return VolcError(s, res, 400, action, "InvalidParameter", "The request is malformed.");
      }
      if (action == "CreateRecord") {
        auto zone = b.contains("ZID") && b["ZID"].is_number_integer()
                        ? s.Data().ZoneByID(std::to_string(b["ZID"].get<long long>())) : std::nullopt;
        if (!zone) return VolcError(s, res, 404, action, "ZoneNotFound", "The zone does not exist.");
        const std::string host = Str(b, "Host");
        if (Str(b, "Type") != "TXT" || host.empty() || Str(b, "Value").empty() || Int(b, "TTL", 600) < 1) {
          return VolcError(s, res, 400, action, "InvalidParameter", "The record is invalid.");
        }
        std::string id = s.Data().Add({"", zone->Name, FullName(host == "@" ? "" : host, zone->Name), "TXT",
                                       Str(b, "Value"), Int(b, "TTL", 600), ""});
        return VolcReply(s, res, 200, action, {{"RecordID", id}, {"Host", host}, {"Type", "TXT"}});
      }
      if (action == "DeleteRecord") {
        if (!s.Data().RemoveID(Str(b, "RecordID"))) {
          return VolcError(s, res, 404, action, "RecordNotFound", "The record does not exist.");
        }
        return VolcReply(s, res, 200, action, json::object());
      }
      VolcError(s, res, 404, action, "InvalidActionOrVersion", "The action is not supported.");
    });
  }
}

// --- Baidu AI Cloud DNS (bce-auth-v1) ---------------------------------------

namespace {

constexpr std::string_view kBaiduAK = "baiducloud-ak";
constexpr std::string_view kBaiduSK = "good-baiducloud";

void BaiduError(const Server& s, httpd::Response& res, int status, std::string_view code, std::string_view message) {
  Dated(s, res);
  ReplyJSON(res, status, json({{"requestId", "2b5ee5d4-6a4f-4f8c"}, {"code", code}, {"message", message}}).dump());
}

// The bce-auth-v1 check; false with the refusal written.
bool BaiduAuthed(const Server& s, httpd::Request& req, httpd::Response& res) {
  const std::string auth(req.Header().Get("Authorization"));
  auto parts = base::Split(auth, "/");
  if (parts.size() != 6 || parts[0] != "bce-auth-v1") {
    BaiduError(s, res, 403, "AccessDenied", "Access denied.");
    return false;
  }
  if (parts[1] != kBaiduAK) {
    BaiduError(s, res, 403, "InvalidAccessKeyId", "The access key ID does not exist.");
    return false;
  }
  const std::string stamp(parts[2]);
  auto t = base::ParseRFC3339(stamp);
  auto expiry = base::ParseInt(parts[3]);
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto name : base::Split(parts[4], ";")) {
    headers.emplace_back(std::string(name), name == "host" ? req.Host() : std::string(req.Header().Get(name)));
  }
  if (!t || !expiry || req.Header().Get("x-bce-date") != stamp || parts[4].find("x-bce-date") == std::string_view::npos ||
      BCEAuthorization(kBaiduAK, kBaiduSK, req.Method(), req.RawPath(), DecodedQuery(req.RawQuery()), headers, stamp,
                       static_cast<int>(*expiry)).Authorization != auth) {
    BaiduError(s, res, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
    return false;
  }
  auto now = s.Clock().Now();
  if (now > *t + std::chrono::seconds(*expiry) || *t > now + std::chrono::minutes(15)) {
    BaiduError(s, res, 400, "RequestExpired", "Request has expired. Timestamp date is " + stamp + ".");
    return false;
  }
  Dated(s, res);
  return true;
}

// A marker page of all: items after the marker (an item's "id"), at most size.
json BaiduPage(httpd::Request& req, const std::vector<json>& all, std::size_t size, const char* key) {
  std::size_t begin = 0;
  if (req.Query().Has("marker")) {
    while (begin < all.size() && Str(all[begin], "id") != req.Query().Get("marker")) begin++;
  }
  json items = json::array();
  for (std::size_t i = begin; i < all.size() && i < begin + size; i++) items.push_back(all[i]);
  const bool more = begin + size < all.size();
  json out = {{key, items}, {"marker", std::string(req.Query().Get("marker"))}, {"isTruncated", more},
              {"maxKeys", size}};
  if (more) out["nextMarker"] = Str(all[begin + size], "id");
  return out;
}

}  // namespace

void SetUpBaiduCloud(Server& s) {
  auto& r = s.Routes();
  r.Handle("GET /v1/dns/zone", [&s](httpd::Request& req, httpd::Response& res) {
    if (!BaiduAuthed(s, req, res)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) all.push_back({{"id", "zone-" + z.ID}, {"name", z.Name}, {"status", "running"}});
    ReplyJSON(res, 200, BaiduPage(req, all, 2, "zones").dump());
  });
  r.Handle("GET /v1/dns/zone/{zone}/record", [&s](httpd::Request& req, httpd::Response& res) {
    if (!BaiduAuthed(s, req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return BaiduError(s, res, 404, "NoSuchZone", "The zone does not exist.");
    std::vector<json> all;
    for (const auto& rec : s.Data().Records(zone->Name)) {
      std::string rr = RelOf(rec.Name, zone->Name);
      if (rr.empty()) rr = "@";
      if (req.Query().Has("rr") && req.Query().Get("rr") != rr) continue;
      all.push_back({{"id", rec.ID}, {"rr", rr}, {"type", rec.Type}, {"value", rec.Value}, {"ttl", rec.TTL},
                     {"line", "default"}, {"status", "running"}});
    }
    ReplyJSON(res, 200, BaiduPage(req, all, 1, "records").dump());
  });
  r.Handle("POST /v1/dns/zone/{zone}/record", [&s](httpd::Request& req, httpd::Response& res) {
    if (!BaiduAuthed(s, req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return BaiduError(s, res, 404, "NoSuchZone", "The zone does not exist.");
    json b = BodyJSON(req);
    const std::string rr = Str(b, "rr");
    if (Str(b, "type") != "TXT" || rr.empty() || Str(b, "value").empty() || Int(b, "ttl", 300) < 1 ||
        req.Query().Get("clientToken").empty()) {
      return BaiduError(s, res, 400, "InvalidParameter", "The record is invalid.");
    }
    s.Data().Add({"", zone->Name, FullName(rr == "@" ? "" : rr, zone->Name), "TXT", Str(b, "value"), Int(b, "ttl", 300), ""});
    res.WriteHeader(200);
  });
  r.Handle("DELETE /v1/dns/zone/{zone}/record/{id}", [&s](httpd::Request& req, httpd::Response& res) {
    if (!BaiduAuthed(s, req, res)) return;
    if (!s.Data().ZoneByName(req.PathValue("zone"))) return BaiduError(s, res, 404, "NoSuchZone", "The zone does not exist.");
    if (!s.Data().RemoveID(req.PathValue("id"))) return BaiduError(s, res, 404, "NoSuchRecord", "The record does not exist.");
    res.WriteHeader(200);
  });
}

// --- Exoscale API v2 (EXO2-HMAC-SHA256) ------------------------------------

namespace {

constexpr std::string_view kExoscaleKey = "EXOexoscalekey";
constexpr std::string_view kExoscaleSecret = "good-exoscale";

// The signature check; the refusal's message, or empty.
std::string ExoscaleRefusal(const Server& s, httpd::Request& req, const std::string& body) {
  const std::string auth(req.Header().Get("Authorization"));
  if (!auth.starts_with("EXO2-HMAC-SHA256 ")) return "Missing authorization";
  std::map<std::string, std::string> f;
  const std::string fields = auth.substr(17);
  for (auto part : base::Split(fields, ",")) {
    auto eq = part.find('=');
    if (eq != std::string_view::npos) f[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  auto expires = base::ParseInt(f["expires"]);
  if (f["credential"] != kExoscaleKey || !expires) return "Invalid API key";
  // The signed query arguments, in the order the header names them.
  std::vector<std::pair<std::string, std::string>> query;
  if (!f["signed-query-args"].empty()) {
    for (auto name : base::Split(f["signed-query-args"], ";")) {
      query.emplace_back(std::string(name), std::string(req.Query().Get(name)));
    }
  }
  if (ExoscaleAuthorization(kExoscaleKey, kExoscaleSecret, req.Method(), req.RawPath(), body, query,
                            base::FromUnix(*expires)).Authorization != auth) {
    return "Invalid request signature";
  }
  if (base::FromUnix(*expires) < s.Clock().Now()) return "Request expired";
  return "";
}

}  // namespace

void SetUpExoscale(Server& s) {
  auto reply_error = [&s](httpd::Response& res, int status, std::string_view message) {
    Dated(s, res);
    ReplyJSON(res, status, json({{"message", message}}).dump());
  };
  auto operation = [](const std::string& id) {
    return json({{"id", "op-" + id}, {"state", "success"}, {"reference", {{"id", id}}}}).dump();
  };
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("zone"));
    return id.starts_with("d-") ? s.Data().ZoneByID(id.substr(2)) : std::nullopt;
  };
  auto& r = s.Routes();
  r.Handle("GET /v2/dns-domain", [&s, reply_error](httpd::Request& req, httpd::Response& res) {
    if (auto why = ExoscaleRefusal(s, req, ""); !why.empty()) return reply_error(res, 403, why);
    json zones = json::array();
    for (const auto& z : s.Data().Zones()) zones.push_back({{"id", "d-" + z.ID}, {"unicode-name", z.Name}});
    Dated(s, res);
    ReplyJSON(res, 200, json({{"dns-domains", zones}}).dump());
  });
  for (std::string method : {"GET", "POST"}) {
    r.Handle(method + " /v2/dns-domain/{zone}/record", [&s, method, reply_error, operation, zone_of](httpd::Request& req,
                                                                                              httpd::Response& res) {
      auto raw = req.ReadAllBody();
      const std::string body = raw ? *raw : "";
      if (auto why = ExoscaleRefusal(s, req, body); !why.empty()) return reply_error(res, 403, why);
      auto zone = zone_of(req);
      if (!zone) return reply_error(res, 404, "DNS domain not found");
      Dated(s, res);
      if (method == "GET") {
        json records = json::array();
        for (const auto& rec : s.Data().Records(zone->Name)) {
          records.push_back({{"id", rec.ID}, {"name", RelOf(rec.Name, zone->Name)}, {"type", rec.Type},
                             {"content", rec.Value}, {"ttl", rec.TTL}});
        }
        return ReplyJSON(res, 200, json({{"dns-domain-records", records}}).dump());
      }
      json b = json::parse(body, nullptr, false);
      if (!b.is_object() || Str(b, "type") != "TXT" || Str(b, "content").empty() || !b.contains("name") ||
          Int(b, "ttl", 3600) < 1) {
        return reply_error(res, 400, "Invalid DNS domain record");
      }
      std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "name"), zone->Name), "TXT", Str(b, "content"),
                                     Int(b, "ttl", 3600), ""});
      ReplyJSON(res, 200, operation(id));
    });
  }
  r.Handle("DELETE /v2/dns-domain/{zone}/record/{id}", [&s, reply_error, operation, zone_of](httpd::Request& req,
                                                                                      httpd::Response& res) {
    if (auto why = ExoscaleRefusal(s, req, ""); !why.empty()) return reply_error(res, 403, why);
    if (!zone_of(req)) return reply_error(res, 404, "DNS domain not found");
    const std::string id(req.PathValue("id"));
    if (!s.Data().RemoveID(id)) return reply_error(res, 404, "DNS domain record not found");
    Dated(s, res);
    ReplyJSON(res, 200, operation(id));
  });
}

// --- Alibaba Cloud ESA (RPC, site records) ----------------------------------

namespace {

constexpr std::string_view kESAKeyID = "LTAIaliesa";
constexpr std::string_view kESASecret = "good-aliesa";

}  // namespace

void SetUpAliESA(Server& s) {
  auto nonces = std::make_shared<NonceSet>();
  s.Routes().Handle("GET /", [&s, nonces](httpd::Request& req, httpd::Response& res) {
    std::map<std::string, std::string> p;
    if (!AliAuthed(s, req, res, *nonces, kESAKeyID, kESASecret, "2024-09-10", p)) return;
    const std::string action = p["Action"];
    if (action == "ListSites") {
      std::vector<json> all;
      for (const auto& z : s.Data().Zones()) all.push_back({{"SiteId", std::stoll(z.ID)}, {"SiteName", z.Name}});
      json page = AliPage(req, all, 2);
      page["Sites"] = page["items"];
      page.erase("items");
      return AliReply(s, res, 200, page);
    }
    if (action == "DeleteRecord") {
      if (!s.Data().RemoveID(p["RecordId"])) return AliError(s, res, 404, "Record.NotExist", "The record does not exist.");
      return AliReply(s, res, 200, json::object());
    }
    auto zone = s.Data().ZoneByID(p["SiteId"]);
    if (!zone) return AliError(s, res, 404, "Site.NotFound", "The site does not exist.");
    if (action == "CreateRecord") {
      json data = json::parse(p["Data"], nullptr, false);
      auto ttl = base::ParseInt(p["Ttl"]);
      const std::string name = base::ToLowerASCII(p["RecordName"]);
      if (p["Type"] != "TXT" || !data.is_object() || Str(data, "Value").empty() || !ttl ||
          !(*ttl == 1 || (*ttl >= 30 && *ttl <= 86400)) || !InZoneName(name, zone->Name)) {
        return AliError(s, res, 400, "InvalidParameter", "The specified parameter is not valid.");
      }
      std::string id = s.Data().Add({"", zone->Name, name, "TXT", Str(data, "Value"), static_cast<int>(*ttl), ""});
      return AliReply(s, res, 200, {{"RecordId", std::stoll(id)}});
    }
    if (action == "ListRecords") {
      std::vector<json> all;
      for (const auto& r : s.Data().Records(zone->Name)) {
        if (p.contains("RecordName") && p["RecordMatchType"] == "exact" && r.Name != p["RecordName"]) continue;
        if (p.contains("Type") && r.Type != p["Type"]) continue;
        all.push_back({{"RecordId", std::stoll(r.ID)}, {"RecordName", r.Name}, {"RecordType", r.Type},
                       {"Data", {{"Value", r.Value}}}, {"Ttl", r.TTL}, {"SiteId", std::stoll(zone->ID)}});
      }
      json page = AliPage(req, all, 1);
      page["Records"] = page["items"];
      page.erase("items");
      return AliReply(s, res, 200, page);
    }
    AliError(s, res, 400, "InvalidAction.NotFound", "Specified api is not found.");
  });
}

// --- Constellix DNS v1 (x-cns-security-token) ------------------------------

namespace {

constexpr std::string_view kConstellixKey = "constellix-key";
constexpr std::string_view kConstellixSecret = "good-constellix";

// Constellix's pages give no words for a refused token, nor its time
// window: a refusal is a 401 with an errors list, dated by the fake's clock.
void ConstellixError(const Server& s, httpd::Response& res, int status, std::string_view message) {
  Dated(s, res);
  ReplyJSON(res, status, json({{"errors", json::array({message})}}).dump());
}

bool ConstellixAuthed(const Server& s, httpd::Request& req, httpd::Response& res) {
  const std::string token(req.Header().Get("x-cns-security-token"));
  auto parts = base::Split(token, ":");
  std::optional<std::int64_t> ms = parts.size() == 3 ? base::ParseInt(parts[2]) : std::nullopt;
  if (!ms || parts[0] != kConstellixKey) {
    ConstellixError(s, res, 401, "Authentication failed: invalid security token");
    return false;
  }
  const base::Time t{std::chrono::duration_cast<base::Time::duration>(std::chrono::milliseconds(*ms))};
  if (!WithinWindow(s, t) || token != ConstellixSecurityToken(kConstellixKey, kConstellixSecret, t)) {
    ConstellixError(s, res, 401, "Authentication failed: invalid security token");
    return false;
  }
  Dated(s, res);
  return true;
}

}  // namespace

void SetUpConstellix(Server& s) {
  // One TXT record per name, its id kept for as long as the name has values.
  struct ids {
    std::mutex mu;
    std::map<std::string, long long> of_name;
    long long next = 5000;
  };
  auto known = std::make_shared<ids>();
  auto id_of = [known](const std::string& name) {
    std::lock_guard lock(known->mu);
    auto [it, added] = known->of_name.emplace(name, known->next);
    if (added) known->next++;
    return it->second;
  };
  auto name_of = [known](std::string_view id) -> std::string {
    std::lock_guard lock(known->mu);
    for (const auto& [name, n] : known->of_name) {
      if (std::to_string(n) == id) return name;
    }
    return "";
  };
  auto record_json = [id_of](const Zone& z, const std::string& name, const std::vector<Record>& recs) {
    json values = json::array();
    for (const auto& r : recs) values.push_back({{"value", "\"" + r.Value + "\""}, {"disableFlag", false}});
    return json({{"id", id_of(name)}, {"type", "TXT"}, {"recordType", "txt"}, {"name", RelOf(name, z.Name)},
                 {"ttl", recs.empty() ? 60 : recs.front().TTL}, {"noAnswer", false}, {"note", ""}, {"gtdRegion", 1},
                 {"parentId", std::stoll(z.ID)}, {"parent", "domain"}, {"source", "Domain"}, {"roundRobin", values}});
  };
  // The quoted values of a body's roundRobin, or nullopt.
  auto values_of = [](const json& b) -> std::optional<std::vector<std::string>> {
    if (!b.is_object() || !b.contains("roundRobin") || !b["roundRobin"].is_array() || b["roundRobin"].empty()) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& v : b["roundRobin"]) {
      if (!v.is_object() || !v.contains("value") || !v["value"].is_string() || !IsQuoted(v["value"].get<std::string>())) {
        return std::nullopt;
      }
      out.push_back(Unquote(v["value"].get<std::string>()));
    }
    return out;
  };
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("domain")); };
  auto& r = s.Routes();
  r.Handle("GET /v1/domains/search", [&s](httpd::Request& req, httpd::Response& res) {
    if (!ConstellixAuthed(s, req, res)) return;
    json found = json::array();
    if (auto z = s.Data().ZoneByName(req.Query().Get("exact"))) {
      found.push_back({{"id", std::stoll(z->ID)}, {"name", z->Name}, {"status", "ACTIVE"}, {"hasGtdRegions", false}});
    }
    ReplyJSON(res, 200, found.dump());
  });
  r.Handle("GET /v1/domains/{domain}/records/txt/search", [&s, zone_of, record_json](httpd::Request& req,
                                                                                   httpd::Response& res) {
    if (!ConstellixAuthed(s, req, res)) return;
    auto z = zone_of(req);
    if (!z) return ConstellixError(s, res, 404, "Domain not found");
    json found = json::array();
    const std::string name = FullName(std::string(req.Query().Get("exact")), z->Name);
    if (auto at = s.Data().At(name, "TXT"); !at.empty()) found.push_back(record_json(*z, name, at));
    ReplyJSON(res, 200, found.dump());
  });
  r.Handle("POST /v1/domains/{domain}/records/txt", [&s, zone_of, record_json, values_of](httpd::Request& req,
                                                                                        httpd::Response& res) {
    if (!ConstellixAuthed(s, req, res)) return;
    auto z = zone_of(req);
    if (!z) return ConstellixError(s, res, 404, "Domain not found");
    json b = BodyJSON(req);
    auto values = values_of(b);
    if (!values || !b.contains("name") || !b["name"].is_string() || Int(b, "ttl", -1) < 0) {
      return ConstellixError(s, res, 400, "Invalid TXT record");
    }
    const std::string name = FullName(Str(b, "name"), z->Name);
    if (!s.Data().At(name, "TXT").empty()) return ConstellixError(s, res, 400, "Record with this name already exists");
    for (const auto& v : *values) s.Data().Add({"", z->Name, name, "TXT", v, Int(b, "ttl", 60), ""});
    ReplyJSON(res, 201, json::array({record_json(*z, name, s.Data().At(name, "TXT"))}).dump());
  });
  for (std::string method : {"PUT", "DELETE"}) {
    r.Handle(method + " /v1/domains/{domain}/records/txt/{id}", [&s, method, zone_of, name_of, values_of](
                                                                    httpd::Request& req, httpd::Response& res) {
      if (!ConstellixAuthed(s, req, res)) return;
      auto z = zone_of(req);
      const std::string name = name_of(req.PathValue("id"));
      if (!z || name.empty() || s.Data().At(name, "TXT").empty()) {
        return ConstellixError(s, res, 404, "Record not found");
      }
      if (method == "DELETE") {
        s.Data().Remove(name, "TXT");
        return ReplyJSON(res, 200, R"({"success":"Record deleted successfully"})");
      }
      json b = BodyJSON(req);
      auto values = values_of(b);
      if (!values || FullName(Str(b, "name"), z->Name) != name) return ConstellixError(s, res, 400, "Invalid TXT record");
      ReplaceTXTSet(s.Data(), z->Name, name, *values, Int(b, "ttl", 60));
      ReplyJSON(res, 200, R"({"success":"Record updated successfully"})");
    });
  }
}

// --- NIFCLOUD DNS --------------------------------------------------------------

namespace {

constexpr std::string_view kNifcloudKeyID = "nifcloud-key";
constexpr std::string_view kNifcloudSecret = "good-nifcloud";

void NifReply(const Server& s, httpd::Response& res, int status, std::string_view xml) {
  Dated(s, res);
  res.Header().Set("Content-Type", "text/xml");
  res.Header().Set("X-Nifty-RequestId", "nifcloud-request-1");
  res.WriteHeader(status);
  res.Write(xml);
}

void NifError(const Server& s, httpd::Response& res, int status, std::string_view code, std::string_view message) {
  NifReply(s, res, status,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ErrorResponse><Error><Type>Sender</Type><Code>" +
               std::string(code) + "</Code><Message>" + XMLEscape(message) +
               "</Message></Error><RequestId>nifcloud-request-1</RequestId></ErrorResponse>");
}

// Signature version 3: X-Nifty-Date wins over Date; the signature is the
// date's HMAC under the key's secret.
bool NifAuthed(const Server& s, httpd::Request& req, httpd::Response& res) {
  std::string date(req.Header().Get("X-Nifty-Date"));
  if (date.empty()) date = std::string(req.Header().Get("Date"));
  const std::string auth(req.Header().Get("X-Nifty-Authorization"));
  const std::string prefix = "NIFTY3-HTTPS NiftyAccessKeyId=" + std::string(kNifcloudKeyID) + ",";
  if (!auth.starts_with(prefix)) {
    NifError(s, res, 403, "InvalidClientTokenId", "The access key ID provided does not exist in our records.");
    return false;
  }
  auto t = httpd::ParseHTTPDate(date);
  if (!t || !WithinWindow(s, *t)) {
    NifError(s, res, 403, "RequestExpired", "Request has expired. Timestamp date is " + date);
    return false;
  }
  if (auth != NifcloudAuthorization(kNifcloudKeyID, kNifcloudSecret, date)) {
    NifError(s, res, 403, "SignatureDoesNotMatch",
             "The request signature we calculated does not match the signature you provided.");
    return false;
  }
  return true;
}

}  // namespace

void SetUpNifcloud(Server& s) {
  auto& r = s.Routes();
  r.Handle("GET /2012-12-12N2013-12-16/hostedzone/{zone}", [&s](httpd::Request& req, httpd::Response& res) {
    if (!NifAuthed(s, req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return NifError(s, res, 404, "NoSuchHostedZone", "No hosted zone found");
    NifReply(s, res, 200,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><GetHostedZoneResponse><HostedZone><Id>" + zone->Name +
                 "</Id><Name>" + zone->Name + "</Name><CallerReference>" + zone->Name +
                 "</CallerReference><Config><Comment/></Config><ResourceRecordSetCount>2</ResourceRecordSetCount>"
                 "</HostedZone><DelegationSet><NameServers><NameServer>ns1.example.jp</NameServer></NameServers>"
                 "</DelegationSet></GetHostedZoneResponse>");
  });
  // One record set a page, in (name, type, identifier) order, from the
  // position the query names.
  r.Handle("GET /2012-12-12N2013-12-16/hostedzone/{zone}/rrset", [&s](httpd::Request& req, httpd::Response& res) {
    if (!NifAuthed(s, req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return NifError(s, res, 404, "NoSuchHostedZone", "No hosted zone found");
    auto max = base::ParseInt(req.Query().Has("maxitems") ? req.Query().Get("maxitems") : "100");
    if (!max || *max < 1 || *max > 100) return NifError(s, res, 400, "InvalidArgument", "The maxitems is invalid.");
    auto all = s.Data().Records(zone->Name);
    std::sort(all.begin(), all.end(), [](const Record& a, const Record& b) {
      return std::tie(a.Name, a.Type, a.ID) < std::tie(b.Name, b.Type, b.ID);
    });
    const std::string name = std::string(req.Query().Get("name"));
    const std::string type = std::string(req.Query().Get("type"));
    const std::string id = std::string(req.Query().Get("identifier"));
    std::size_t at = 0;
    while (at < all.size() && !name.empty() &&
           std::tie(all[at].Name, all[at].Type) < std::tie(name, type)) {
      at++;
    }
    while (!id.empty() && at < all.size() && all[at].ID < id) at++;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListResourceRecordSetsResponse><ResourceRecordSets>";
    if (at < all.size()) {
      const Record& rec = all[at];
      xml += "<ResourceRecordSet><Name>" + rec.Name + "</Name><Type>" + rec.Type + "</Type><SetIdentifier>" + rec.ID +
             "</SetIdentifier><TTL>" + std::to_string(rec.TTL) + "</TTL><ResourceRecords><ResourceRecord><Value>" +
             XMLEscape(rec.Value) + "</Value></ResourceRecord></ResourceRecords></ResourceRecordSet>";
    }
    xml += "</ResourceRecordSets>";
    if (at + 1 < all.size()) {
      const Record& next = all[at + 1];
      xml += "<IsTruncated>true</IsTruncated><NextRecordName>" + next.Name + "</NextRecordName><NextRecordType>" +
             next.Type + "</NextRecordType><NextRecordIdentifier>" + next.ID + "</NextRecordIdentifier>";
    } else {
      xml += "<IsTruncated>false</IsTruncated>";
    }
    xml += "<MaxItems>1</MaxItems></ListResourceRecordSetsResponse>";
    NifReply(s, res, 200, xml);
  });
  r.Handle("POST /2012-12-12N2013-12-16/hostedzone/{zone}/rrset", [&s](httpd::Request& req, httpd::Response& res) {
    if (!NifAuthed(s, req, res)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return NifError(s, res, 404, "NoSuchHostedZone", "No hosted zone found");
    if (!req.Header().Get("Content-Type").starts_with("text/xml")) {
      return NifError(s, res, 400, "InvalidInput", "The Content-Type must be text/xml.");
    }
    auto body = req.ReadAllBody();
    pugi::xml_document doc;
    if (!body || !doc.load_buffer(body->data(), body->size())) {
      return NifError(s, res, 400, "MalformedInput", "The XML you provided was not well-formed.");
    }
    auto request = doc.child("ChangeResourceRecordSetsRequest");
    if (std::string_view(request.attribute("xmlns").value()) != "https://route53.amazonaws.com/doc/2012-12-12/") {
      return NifError(s, res, 400, "MalformedInput", "The XML namespace is invalid.");
    }
    auto changes = request.child("ChangeBatch").child("Changes");
    if (!changes.child("Change")) return NifError(s, res, 400, "InvalidChangeBatch", "No changes.");
    for (auto c : changes.children("Change")) {
      const std::string action = c.child_value("Action");
      auto rs = c.child("ResourceRecordSet");
      std::string rname = base::ToLowerASCII(rs.child_value("Name"));
      if (rname.ends_with('.')) rname.pop_back();
      const std::string rtype = rs.child_value("Type");
      const int ttl = rs.child("TTL").text().as_int(0);
      if ((action != "CREATE" && action != "DELETE") || !InZoneName(rname, zone->Name) || rtype.empty() || ttl < 1) {
        return NifError(s, res, 400, "InvalidChangeBatch", "The change is invalid.");
      }
      for (auto rr : rs.child("ResourceRecords").children("ResourceRecord")) {
        const std::string value = rr.child_value("Value");
        if (action == "CREATE") {
          s.Data().Add({"", zone->Name, rname, rtype, value, ttl, ""});
        } else if (s.Data().Remove(rname, rtype, value) == 0) {
          return NifError(s, res, 400, "InvalidChangeBatch", "The record to delete was not found.");
        }
      }
    }
    NifReply(s, res, 200,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ChangeResourceRecordSetsResponse><ChangeInfo><Id>change-" +
                 std::to_string(s.Data().Changes()) + "</Id><Status>PENDING</Status><SubmittedAt>" +
                 base::FormatRFC3339(s.Clock().Now()) + "</SubmittedAt></ChangeInfo></ChangeResourceRecordSetsResponse>");
  });
}

// --- JD Cloud DNS (JDCLOUD2-HMAC-SHA256) ------------------------------------

namespace {

constexpr std::string_view kJDCloudAK = "jdcloud-ak";
constexpr std::string_view kJDCloudSK = "good-jdcloud";

void JDReply(const Server& s, httpd::Response& res, json result) {
  Dated(s, res);
  ReplyJSON(res, 200, json({{"requestId", "jdcloud-request-1"}, {"result", std::move(result)}}).dump());
}

void JDError(const Server& s, httpd::Response& res, int status, std::string_view code, std::string_view message) {
  Dated(s, res);
  ReplyJSON(res, status,
            json({{"requestId", "jdcloud-request-1"}, {"error", {{"code", status}, {"status", code}, {"message", message}}}})
                .dump());
}

// The signature check: the scope, the signed headers (date and nonce among
// them), the signature over them, the time and a nonce never seen before.
bool JDAuthed(const Server& s, httpd::Request& req, httpd::Response& res, NonceSet& nonces, const std::string& body) {
  const std::string auth(req.Header().Get("Authorization"));
  const std::string prefix = "JDCLOUD2-HMAC-SHA256 Credential=";
  auto sh = auth.find(", SignedHeaders=");
  auto sig = auth.find(", Signature=");
  if (!auth.starts_with(prefix) || sh == std::string::npos || sig == std::string::npos) {
    JDError(s, res, 401, "UNAUTHENTICATED", "Authorization is missing or malformed");
    return false;
  }
  const std::string credential = auth.substr(prefix.size(), sh - prefix.size());
  auto scope = base::Split(credential, "/");
  if (scope.size() != 5 || scope[0] != kJDCloudAK) {
    JDError(s, res, 401, "UNAUTHENTICATED", "The access key does not exist");
    return false;
  }
  const std::string names = auth.substr(sh + 16, sig - sh - 16);
  auto t = BasicStampTime(req.Header().Get("x-jdcloud-date"));
  const std::string nonce(req.Header().Get("x-jdcloud-nonce"));
  CanonicalRequest canon{.Method = req.Method(), .Path = req.RawPath(), .Query = DecodedQuery(req.RawQuery()),
                         .Header = {}, .Body = body};
  for (auto name : base::Split(names, ";")) {
    canon.Header.emplace_back(std::string(name), name == "host" ? req.Host() : std::string(req.Header().Get(name)));
  }
  const bool dated = names.find("x-jdcloud-date") != std::string::npos && names.find("x-jdcloud-nonce") != std::string::npos;
  if (!t || !dated || nonce.empty() || scope[2] != "cn-north-1" || scope[3] != "domainservice" ||
      scope[4] != "jdcloud2_request" ||
      auth != CanonicalAuthorization(kJDCloud2, kJDCloudAK,
                                     SignCanonical(kJDCloud2, canon, kJDCloudSK, "cn-north-1", "domainservice", *t))) {
    JDError(s, res, 401, "UNAUTHENTICATED", "The signature does not match");
    return false;
  }
  if (!WithinWindow(s, *t)) {
    JDError(s, res, 401, "UNAUTHENTICATED", "The request has expired: x-jdcloud-date is too far from the server time");
    return false;
  }
  {
    std::lock_guard lock(nonces.first);
    if (!nonces.second.insert(nonce).second) {
      JDError(s, res, 401, "UNAUTHENTICATED", "The nonce was used before");
      return false;
    }
  }
  return true;
}

}  // namespace

void SetUpJDCloud(Server& s) {
  auto nonces = std::make_shared<NonceSet>();
  auto authed = [&s, nonces](httpd::Request& req, httpd::Response& res, std::string* body) {
    auto raw = req.ReadAllBody();
    *body = raw ? *raw : "";
    if (req.PathValue("region") != "cn-north-1") {
      JDError(s, res, 400, "INVALID_ARGUMENT", "The region does not exist");
      return false;
    }
    return JDAuthed(s, req, res, *nonces, *body);
  };
  auto zone_of = [&s](httpd::Request& req) { return s.Data().ZoneByID(req.PathValue("domain")); };
  // Pages of at most size items, as pageNumber and pageSize ask.
  auto page_of = [](httpd::Request& req, const std::vector<json>& all, std::size_t size) {
    auto cut = Paginate(req, all.size(), Paging::PageNumber, size, {.Page = "pageNumber", .Size = "pageSize"});
    return json({{"dataList", Slice(all, cut)}, {"currentCount", cut.End - cut.Begin}, {"totalCount", all.size()},
                 {"totalPage", cut.Pages}});
  };
  auto& r = s.Routes();
  r.Handle("GET /v2/regions/{region}/domain", [&s, authed, page_of](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    std::vector<json> all;
    for (const auto& z : s.Data().Zones()) {
      all.push_back({{"id", std::stoll(z.ID)}, {"domainName", z.Name}, {"packId", 0}, {"resolvingStatus", "2"},
                     {"lockStatus", 0}});
    }
    JDReply(s, res, page_of(req, all, 2));
  });
  r.Handle("GET /v2/regions/{region}/domain/{domain}/ResourceRecord",
           [&s, authed, zone_of, page_of](httpd::Request& req, httpd::Response& res) {
             std::string body;
             if (!authed(req, res, &body)) return;
             auto zone = zone_of(req);
             if (!zone) return JDError(s, res, 404, "NOT_FOUND", "The domain does not exist");
             const std::string search(req.Query().Get("search"));
             std::vector<json> all;
             for (const auto& rec : s.Data().Records(zone->Name)) {
               std::string host = RelOf(rec.Name, zone->Name);
               if (host.empty()) host = "@";
               if (host.find(search) == std::string::npos) continue;
               all.push_back({{"id", std::stoll(rec.ID)}, {"hostRecord", host}, {"hostValue", rec.Value},
                              {"type", rec.Type}, {"ttl", rec.TTL}, {"viewValue", json::array({-1})},
                              {"resolvingStatus", "2"}});
             }
             JDReply(s, res, page_of(req, all, 1));
           });
  r.Handle("POST /v2/regions/{region}/domain/{domain}/ResourceRecord",
           [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
             std::string body;
             if (!authed(req, res, &body)) return;
             auto zone = zone_of(req);
             if (!zone) return JDError(s, res, 404, "NOT_FOUND", "The domain does not exist");
             json b = json::parse(body, nullptr, false);
             const json rr = b.is_object() && b.contains("req") ? b["req"] : json();
             const std::string host = Str(rr, "hostRecord");
             if (!req.Header().Get("Content-Type").starts_with("application/json") || Str(rr, "type") != "TXT" ||
                 host.empty() || Str(rr, "hostValue").empty() || Int(rr, "ttl", 0) < 1 ||
                 !rr.contains("viewValue") || !rr["viewValue"].is_number_integer()) {
               return JDError(s, res, 400, "INVALID_ARGUMENT", "The record is invalid");
             }
             std::string id = s.Data().Add({"", zone->Name, FullName(host == "@" ? "" : host, zone->Name), "TXT",
                                            Str(rr, "hostValue"), Int(rr, "ttl", 0), ""});
             json out = rr;
             out["id"] = std::stoll(id);
             JDReply(s, res, {{"dataList", out}});
           });
  r.Handle("DELETE /v2/regions/{region}/domain/{domain}/ResourceRecord/{record}",
           [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
             std::string body;
             if (!authed(req, res, &body)) return;
             if (!zone_of(req)) return JDError(s, res, 404, "NOT_FOUND", "The domain does not exist");
             if (!s.Data().RemoveID(req.PathValue("record"))) {
               return JDError(s, res, 404, "NOT_FOUND", "The record does not exist");
             }
             Dated(s, res);
             ReplyJSON(res, 200, json({{"requestId", "jdcloud-request-1"}}).dump());
           });
}

// --- UCloud UDNR ------------------------------------------------------------------

namespace {

constexpr std::string_view kUCloudPublic = "ucloud-public-key";
constexpr std::string_view kUCloudPrivate = "good-ucloud";

void UCloudReply(httpd::Response& res, std::string_view action, int ret, std::string_view message, json data) {
  json out = {{"Action", std::string(action) + "Response"}, {"RetCode", ret}};
  if (!message.empty()) out["Message"] = message;
  if (!data.is_null()) out["Data"] = std::move(data);
  ReplyJSON(res, 200, out.dump());
}

}  // namespace

void SetUpUCloud(Server& s) {
  s.Routes().Handle("GET /{$}", [&s](httpd::Request& req, httpd::Response& res) {
    // Every parameter but Signature is signed, raw, in name order.
    std::vector<std::pair<std::string, std::string>> params;
    std::string signature;
    for (const auto& [k, v] : DecodedQuery(req.RawQuery())) {
      if (k == "Signature") {
        signature = v;
      } else {
        params.emplace_back(k, v);
      }
    }
    auto param = [&params](std::string_view name) {
      for (const auto& [k, v] : params) {
        if (k == name) return v;
      }
      return std::string();
    };
    const std::string action = param("Action");
    if (param("PublicKey") != kUCloudPublic || signature != UCloudSignature(params, kUCloudPrivate)) {
      return UCloudReply(res, action, 171, "Signature VerifyAC Error", nullptr);
    }
    auto zone = s.Data().ZoneByName(param("Dn"));
    if (!zone) return UCloudReply(res, action, 8002, "The domain does not belong to this account", nullptr);
    auto host_of = [&zone](const std::string& name) {
      std::string host = RelOf(name, zone->Name);
      return host.empty() ? std::string("@") : host;
    };
    auto name_of = [&zone](const std::string& host) { return FullName(host == "@" ? "" : host, zone->Name); };
    if (action == "UdnrDomainDNSQuery") {
      json data = json::array();
      for (const auto& rec : s.Data().Records(zone->Name)) {
        data.push_back({{"DnsType", rec.Type}, {"RecordName", host_of(rec.Name)}, {"Content", rec.Value},
                        {"Prio", ""}, {"TTL", std::to_string(rec.TTL)}});
      }
      return UCloudReply(res, action, 0, "", std::move(data));
    }
    if (action == "UdnrDomainDNSAdd") {
      auto ttl = base::ParseInt(param("TTL"));
      if (param("DnsType") != "TXT" || param("RecordName").empty() || param("Content").empty() || !ttl || *ttl < 1) {
        return UCloudReply(res, action, 160, "Missing or invalid params", nullptr);
      }
      s.Data().Add({"", zone->Name, name_of(param("RecordName")), "TXT", param("Content"), static_cast<int>(*ttl), ""});
      return UCloudReply(res, action, 0, "", "");
    }
    if (action == "UdnrDeleteDnsRecord") {
      if (s.Data().Remove(name_of(param("RecordName")), param("DnsType"), param("Content")) == 0) {
        return UCloudReply(res, action, 8003, "The record does not exist", nullptr);
      }
      return UCloudReply(res, action, 0, "", json::object());
    }
    UCloudReply(res, action, 161, "Action not exists", nullptr);
  });
}

std::optional<Credential> SignedCredential(std::string_view code, const Server& fake, std::string_view root_view) {
  const std::string root(root_view);
  if (code == "tencentcloud") {
    return Credential{{{"TENCENTCLOUD_SECRET_ID", std::string(kTencentID)},
                       {"TENCENTCLOUD_SECRET_KEY", std::string(kTencentKey)}},
                      {{"tencentcloud", root}}};
  }
  if (code == "alidns") {
    return Credential{{{"ALICLOUD_ACCESS_KEY", std::string(kAliKeyID)}, {"ALICLOUD_SECRET_KEY", std::string(kAliSecret)}},
                      {{"alidns", root}, {"alidns-metadata", root}}};
  }
  if (code == "edgedns") {
    return Credential{{{"AKAMAI_HOST", "akab-host.luna.akamaiapis.net"}, {"AKAMAI_CLIENT_TOKEN", kEdgeGrid.ClientToken},
                       {"AKAMAI_CLIENT_SECRET", kEdgeGrid.ClientSecret}, {"AKAMAI_ACCESS_TOKEN", kEdgeGrid.AccessToken}},
                      {{"edgedns", root}}};
  }
  if (code == "nearlyfreespeech") {
    return Credential{{{"NEARLYFREESPEECH_LOGIN", "nfsn-login"}, {"NEARLYFREESPEECH_API_KEY", "good-nearlyfreespeech"}},
                      {{"nearlyfreespeech", root}}};
  }
  if (code == "oraclecloud") {
    return Credential{{{"OCI_COMPARTMENT_OCID", std::string(kOCICompartment)}, {"OCI_REGION", "eu-frankfurt-1"},
                       {"OCI_PRIVATE_KEY_PATH", fake.Material("key_path")},
                       {"OCI_TENANCY_OCID", "ocid1.tenancy.oc1..tenancy"}, {"OCI_USER_OCID", "ocid1.user.oc1..user"},
                       {"OCI_FINGERPRINT", "12:34:56:78"}},
                      {{"oraclecloud", root}}};
  }
  if (code == "dnsmadeeasy") {
    return Credential{{{"DNSMADEEASY_API_KEY", "dnsmadeeasy-key"}, {"DNSMADEEASY_API_SECRET", "good-dnsmadeeasy"}},
                      {{"dnsmadeeasy", root + "/V2.0"}}};
  }
  if (code == "edgeone") {
    return Credential{{{"EDGEONE_SECRET_ID", std::string(kEdgeOneID)}, {"EDGEONE_SECRET_KEY", std::string(kEdgeOneKey)}},
                      {{"edgeone", root}}};
  }
  if (code == "transip") {
    return Credential{{{"TRANSIP_ACCOUNT_NAME", "transip-account"}, {"TRANSIP_PRIVATE_KEY_PATH", fake.Material("key_path")}},
                      {{"transip", root + "/v6"}}};
  }
  if (code == "websupport") {
    return Credential{{{"WEBSUPPORT_API_KEY", "websupport-key"}, {"WEBSUPPORT_SECRET", "good-websupport"}},
                      {{"websupport", root}}};
  }
  if (code == "active24") {
    return Credential{{{"ACTIVE24_API_KEY", "active24-key"}, {"ACTIVE24_SECRET", "good-active24"}}, {{"active24", root}}};
  }
  if (code == "lightsail") {
    return Credential{{{"AWS_ACCESS_KEY_ID", std::string(kLightsailKeyID)},
                       {"AWS_SECRET_ACCESS_KEY", std::string(kLightsailSecret)}, {"DNS_ZONE", "example.test"}},
                      {{"lightsail", root}}};
  }
  if (code == "huaweicloud") {
    return Credential{{{"HUAWEICLOUD_ACCESS_KEY_ID", std::string(kHuaweiAK)},
                       {"HUAWEICLOUD_SECRET_ACCESS_KEY", std::string(kHuaweiSK)}, {"HUAWEICLOUD_REGION", "ap-southeast-1"}},
                      {{"huaweicloud", root}}};
  }
  if (code == "volcengine") {
    return Credential{{{"VOLC_ACCESSKEY", std::string(kVolcAK)}, {"VOLC_SECRETKEY", std::string(kVolcSK)}},
                      {{"volcengine", root}}};
  }
  if (code == "baiducloud") {
    return Credential{{{"BAIDUCLOUD_ACCESS_KEY_ID", std::string(kBaiduAK)},
                       {"BAIDUCLOUD_SECRET_ACCESS_KEY", std::string(kBaiduSK)}},
                      {{"baiducloud", root}}};
  }
  if (code == "exoscale") {
    return Credential{{{"EXOSCALE_API_KEY", std::string(kExoscaleKey)}, {"EXOSCALE_API_SECRET", std::string(kExoscaleSecret)}},
                      {{"exoscale", root + "/v2"}}};
  }
  if (code == "aliesa") {
    return Credential{{{"ALIESA_ACCESS_KEY", std::string(kESAKeyID)}, {"ALIESA_SECRET_KEY", std::string(kESASecret)}},
                      {{"aliesa", root}}};
  }
  if (code == "constellix") {
    return Credential{{{"CONSTELLIX_API_KEY", std::string(kConstellixKey)},
                       {"CONSTELLIX_SECRET_KEY", std::string(kConstellixSecret)}},
                      {{"constellix", root + "/v1"}}};
  }
  if (code == "jdcloud") {
    return Credential{{{"JDCLOUD_ACCESS_KEY_ID", std::string(kJDCloudAK)},
                       {"JDCLOUD_ACCESS_KEY_SECRET", std::string(kJDCloudSK)}},
                      {{"jdcloud", root}}};
  }
  if (code == "ucloud") {
    return Credential{{{"UCLOUD_PUBLIC_KEY", std::string(kUCloudPublic)},
                       {"UCLOUD_PRIVATE_KEY", std::string(kUCloudPrivate)}},
                      {{"ucloud", root}}};
  }
  if (code == "nifcloud") {
    return Credential{{{"NIFCLOUD_ACCESS_KEY_ID", std::string(kNifcloudKeyID)},
                       {"NIFCLOUD_SECRET_ACCESS_KEY", std::string(kNifcloudSecret)}},
                      {{"nifcloud", root}}};
  }
  return std::nullopt;
}

}  // namespace quorvane::acme::providers::fake
