// Fakes of the APIs with signed requests, token sign-in, RPC or XML.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/values.h"

namespace quorvane::acme::providers::fake {
namespace {

using json = nlohmann::json;

std::string Dotless(std::string s) {
  if (s.ends_with('.')) s.pop_back();
  return base::ToLowerASCII(s);
}
void ReplyXML(httpd::Response& res, int status, std::string_view xml) {
  res.Header().Set("Content-Type", "text/xml");
  res.WriteHeader(status);
  res.Write(xml);
}
httpd::Values FormOf(httpd::Request& req) {
  auto b = req.ReadAllBody();
  return httpd::ParseQueryLenient(b ? *b : std::string());
}

// --- Route 53 -------------------------------------------------------------

constexpr std::string_view kAWSKeyID = "AKIDEXAMPLE";
constexpr std::string_view kAWSSecret = "good-route53";

std::string AWSError(std::string_view code, std::string_view message) {
  return "<ErrorResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><Error><Type>Sender</Type><Code>" +
         std::string(code) + "</Code><Message>" + XMLEscape(message) +
         "</Message></Error><RequestId>8e5e4d8c-0000-4000-8000-000000000000</RequestId></ErrorResponse>";
}

std::optional<base::Time> AMZDate(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  std::string rfc = std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" + std::string(s.substr(6, 2)) +
                    "T" + std::string(s.substr(9, 2)) + ":" + std::string(s.substr(11, 2)) + ":" +
                    std::string(s.substr(13, 2)) + "Z";
  auto t = base::ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return *t;
}

// Recomputes the signature the way the service does.
bool SignatureValid(httpd::Request& req, const std::string& body, std::string* code) {
  std::string auth(req.Header().Get("Authorization"));
  if (auth.find("Credential=" + std::string(kAWSKeyID) + "/") == std::string::npos) {
    *code = "InvalidClientTokenId";
    return false;
  }
  auto t = AMZDate(req.Header().Get("X-Amz-Date"));
  if (!t) {
    *code = "IncompleteSignature";
    return false;
  }
  SigV4Request sreq{.Method = req.Method(), .Host = std::string(req.Header().Get("Host")), .Path = req.RawPath(),
                    .Query = {}, .Header = {}, .Body = body};
  for (const auto& [k, vs] : httpd::ParseQueryLenient(req.RawQuery())) {
    for (const auto& v : vs) sreq.Query.emplace_back(k, v);
  }
  std::string service = req.Path() == "/" ? "sts" : "route53";
  // Keys of an assumed role come with the session token STS handed out.
  std::string token(req.Header().Get("X-Amz-Security-Token"));
  if (!token.empty() && token != "role-session") {
    *code = "InvalidClientTokenId";
    return false;
  }
  auto want = SignV4(sreq, {std::string(kAWSKeyID), std::string(kAWSSecret), token}, "us-east-1", service, *t);
  if (want.front().second != auth) {
    *code = "SignatureDoesNotMatch";
    return false;
  }
  return true;
}

// --- Google ---------------------------------------------------------------

}  // namespace

std::string NewRSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

namespace {

std::optional<std::string> FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto d = base::DecodeBase64(s);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace

std::optional<json> VerifiedClaims(const std::string& jwt, const std::string& key_pem, std::string_view alg) {
  auto d1 = jwt.find('.');
  auto d2 = jwt.find('.', d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return std::nullopt;
  auto header = FromBase64URL(jwt.substr(0, d1));
  auto claims = FromBase64URL(jwt.substr(d1 + 1, d2 - d1 - 1));
  auto sig = FromBase64URL(jwt.substr(d2 + 1));
  if (!header || !claims || !sig || json::parse(*header, nullptr, false).value("alg", "") != alg) {
    return std::nullopt;
  }
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string input = jwt.substr(0, d2);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = key != nullptr && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key) == 1 &&
            (alg != "PS256" || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1)) &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  auto j = json::parse(*claims, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

void SetUpRoute53(Server& s) {
  auto& r = s.Routes();
  auto authed = [](httpd::Request& req, httpd::Response& res, std::string* body) {
    auto b = req.ReadAllBody();
    *body = b ? *b : "";
    std::string code;
    if (SignatureValid(req, *body, &code)) return true;
    ReplyXML(res, 403, AWSError(code, code == "InvalidClientTokenId"
                                          ? "The security token included in the request is invalid."
                                          : "The request signature we calculated does not match the signature you provided."));
    return false;
  };
  // The hosted zones in name order, starting at dnsname.
  r.Handle("GET /2013-04-01/hostedzonesbyname", [&s, authed](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    std::string start = Dotless(std::string(req.Query().Get("dnsname")));
    auto zones = s.Data().Zones();
    std::sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.Name < b.Name; });
    std::string xml = "<?xml version=\"1.0\"?><ListHostedZonesByNameResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><HostedZones>";
    for (const auto& z : zones) {
      if (z.Name < start) continue;
      xml += "<HostedZone><Id>/hostedzone/Z" + z.ID + "</Id><Name>" + z.Name +
             ".</Name><CallerReference>ref</CallerReference><Config><PrivateZone>false</PrivateZone></Config>"
             "<ResourceRecordSetCount>2</ResourceRecordSetCount></HostedZone>";
    }
    xml += "</HostedZones><DNSName>" + start + "</DNSName><IsTruncated>false</IsTruncated><MaxItems>100</MaxItems></ListHostedZonesByNameResponse>";
    ReplyXML(res, 200, xml);
  });
  auto zone_of = [&s](httpd::Request& req) -> std::optional<Zone> {
    std::string id(req.PathValue("id"));
    return id.starts_with("Z") ? s.Data().ZoneByID(id.substr(1)) : std::nullopt;
  };
  r.Handle("GET /2013-04-01/hostedzone/{id}/rrset", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyXML(res, 404, AWSError("NoSuchHostedZone", "No hosted zone found"));
    std::string name = Dotless(std::string(req.Query().Get("name")));
    std::string xml = "<?xml version=\"1.0\"?><ListResourceRecordSetsResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><ResourceRecordSets>";
    auto recs = s.Data().At(name, std::string(req.Query().Get("type")));
    if (!recs.empty()) {
      xml += "<ResourceRecordSet><Name>" + name + ".</Name><Type>TXT</Type><TTL>" + std::to_string(recs.front().TTL) +
             "</TTL><ResourceRecords>";
      for (const auto& rec : recs) xml += "<ResourceRecord><Value>&quot;" + XMLEscape(rec.Value) + "&quot;</Value></ResourceRecord>";
      xml += "</ResourceRecords></ResourceRecordSet>";
    } else {
      // Like the service, the listing starts at the name and may show the next set.
      xml += "<ResourceRecordSet><Name>" + zone->Name + ".</Name><Type>NS</Type><TTL>172800</TTL><ResourceRecords>"
             "<ResourceRecord><Value>ns-1.awsdns-00.com.</Value></ResourceRecord></ResourceRecords></ResourceRecordSet>";
    }
    xml += "</ResourceRecordSets><IsTruncated>false</IsTruncated><MaxItems>1</MaxItems></ListResourceRecordSetsResponse>";
    ReplyXML(res, 200, xml);
  });
  r.Handle("POST /2013-04-01/hostedzone/{id}/rrset/{$}", [&s, authed, zone_of](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    auto zone = zone_of(req);
    if (!zone) return ReplyXML(res, 404, AWSError("NoSuchHostedZone", "No hosted zone found"));
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) return ReplyXML(res, 400, AWSError("MalformedInput", "Invalid XML"));
    auto changes = doc.child("ChangeResourceRecordSetsRequest").child("ChangeBatch").child("Changes");
    for (auto c : changes.children("Change")) {
      std::string action = c.child_value("Action");
      auto rs = c.child("ResourceRecordSet");
      std::string name = Dotless(rs.child_value("Name"));
      int ttl = std::atoi(rs.child_value("TTL"));
      std::vector<std::string> values;
      for (auto v : rs.child("ResourceRecords").children("ResourceRecord")) {
        std::string val = v.child_value("Value");
        if (!IsQuoted(val)) {
          return ReplyXML(res, 400, AWSError("InvalidChangeBatch",
                                             "[Invalid Resource Record: 'FATAL problem: InvalidCharacterString (Value should be enclosed in quotation marks)']"));
        }
        values.push_back(Unquote(val));
      }
      auto current = s.Data().At(name, "TXT");
      if (action == "DELETE") {
        std::vector<std::string> have;
        for (const auto& rec : current) have.push_back(rec.Value);
        std::sort(have.begin(), have.end());
        std::vector<std::string> given = values;
        std::sort(given.begin(), given.end());
        if (have != given || current.empty() || current.front().TTL != ttl) {
          return ReplyXML(res, 400, AWSError("InvalidChangeBatch",
                                             "[Tried to delete resource record set [name='" + name +
                                                 ".', type='TXT'] but the values provided do not match the current values]"));
        }
        s.Data().Remove(name, "TXT");
      } else if (action == "UPSERT" || action == "CREATE") {
        s.Data().Remove(name, "TXT");
        for (const auto& v : values) s.Data().Add({"", zone->Name, name, "TXT", v, ttl, ""});
      }
    }
    ReplyXML(res, 200, "<?xml version=\"1.0\"?><ChangeResourceRecordSetsResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><ChangeInfo><Id>/change/C2682N5HXP0BZ4</Id><Status>PENDING</Status><SubmittedAt>2026-03-01T00:00:00.000Z</SubmittedAt></ChangeInfo></ChangeResourceRecordSetsResponse>");
  });
  r.Handle("GET /2013-04-01/change/{id}", [authed](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    ReplyXML(res, 200, "<?xml version=\"1.0\"?><GetChangeResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><ChangeInfo><Id>/change/" +
                           std::string(req.PathValue("id")) + "</Id><Status>INSYNC</Status><SubmittedAt>2026-03-01T00:00:00.000Z</SubmittedAt></ChangeInfo></GetChangeResponse>");
  });
  // STS, for roles.
  r.Handle("POST /{$}", [authed](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    auto form = httpd::ParseQueryLenient(body);
    if (form.Get("Action") != "AssumeRole" || form.Get("RoleArn") != "arn:aws:iam::123456789012:role/dns") {
      return ReplyXML(res, 403, AWSError("AccessDenied", "Not authorized to perform sts:AssumeRole"));
    }
    // The role's keys are the same as the caller's here, so the same check applies later.
    ReplyXML(res, 200, "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult><Credentials><AccessKeyId>" +
                           std::string(kAWSKeyID) + "</AccessKeyId><SecretAccessKey>" + std::string(kAWSSecret) +
                           "</SecretAccessKey><SessionToken>role-session</SessionToken><Expiration>2026-03-01T01:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>");
  });
}

void SetUpAzureDNS(Server& s) {
  auto& r = s.Routes();
  r.Handle("POST /{tenant}/oauth2/v2.0/token", [](httpd::Request& req, httpd::Response& res) {
    auto form = FormOf(req);
    if (req.PathValue("tenant") != "tenant-1" || form.Get("grant_type") != "client_credentials" ||
        form.Get("client_id") != "client-1" || form.Get("client_secret") != "good-azuredns") {
      ReplyJSON(res, 401, R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided. Ensure the secret being sent in the request is the client secret value, not the client secret ID.","error_codes":[7000215]})");
      return;
    }
    ReplyJSON(res, 200, R"({"token_type":"Bearer","expires_in":3599,"ext_expires_in":3599,"access_token":"azure-token"})");
  });
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Query().Get("api-version").empty()) {
      ReplyJSON(res, 400, R"({"error":{"code":"MissingApiVersionParameter","message":"The api-version query parameter (?api-version=) is required for all requests."}})");
      return false;
    }
    if (req.Header().Get("Authorization") == "Bearer azure-token") return true;
    ReplyJSON(res, 401, R"({"error":{"code":"AuthenticationFailed","message":"Authentication failed."}})");
    return false;
  };
  // The instance metadata service of a virtual machine: a token for the
  // machine's managed identity, asked for with the Metadata header.
  r.Handle("GET /metadata/identity/oauth2/token", [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Metadata") != "true") {
      ReplyJSON(res, 400, R"({"error":"invalid_request","error_description":"Required metadata header not specified"})");
      return;
    }
    if (req.Query().Get("api-version").empty() || req.Query().Get("resource").empty()) {
      ReplyJSON(res, 400, R"({"error":"invalid_request","error_description":"Required query variable 'resource' is missing"})");
      return;
    }
    ReplyJSON(res, 200, R"({"access_token":"azure-token","expires_in":"3599","token_type":"Bearer"})");
  });
  auto list_zones = [&s, authed](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zones = s.Data().Zones();
    // Two zones per page, the rest behind nextLink.
    auto cut = Paginate(req, zones.size(), Paging::Cursor, 2, {.Cursor = "$skiptoken"});
    json list = json::array();
    for (std::size_t i = cut.Begin; i < cut.End; i++) {
      list.push_back({{"id", "/subscriptions/" + std::string(req.PathValue("sub")) +
                                 "/resourceGroups/rg-dns/providers/Microsoft.Network/dnszones/" + zones[i].Name},
                      {"name", zones[i].Name}, {"type", "Microsoft.Network/dnszones"}, {"location", "global"}});
    }
    json out = {{"value", list}};
    if (!cut.Next.empty()) {
      out["nextLink"] = s.Root() + std::string(req.Path()) + "?api-version=2018-05-01&$skiptoken=" + cut.Next;
    }
    ReplyJSON(res, 200, out.dump());
  };
  r.Handle("GET /subscriptions/{sub}/providers/Microsoft.Network/dnsZones", list_zones);
  r.Handle("GET /subscriptions/{sub}/resourceGroups/{rg}/providers/Microsoft.Network/dnsZones", list_zones);
  std::string set = "/subscriptions/{sub}/resourceGroups/{rg}/providers/Microsoft.Network/dnsZones/{zone}/TXT/{rel}";
  auto lookup = [&s](httpd::Request& req, std::string* name) -> std::optional<Zone> {
    if (req.PathValue("sub") != "sub-1" || req.PathValue("rg") != "rg-dns") return std::nullopt;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (zone) *name = FullName(std::string(req.PathValue("rel")), zone->Name);
    return zone;
  };
  auto not_found = [](httpd::Request& req, httpd::Response& res) {
    ReplyJSON(res, 404, json({{"error", {{"code", "NotFound"}, {"message", "The resource record '" +
                                                                              std::string(req.PathValue("rel")) +
                                                                              "' does not exist in resource group 'rg-dns'."}}}}).dump());
  };
  auto render = [](const std::string& name, const std::vector<Record>& recs) {
    json txt = json::array();
    for (const auto& rec : recs) txt.push_back({{"value", {rec.Value}}});
    return json({{"name", name}, {"type", "Microsoft.Network/dnszones/TXT"}, {"etag", "e1"},
                 {"properties", {{"fqdn", name + "."}, {"TTL", recs.empty() ? 60 : recs.front().TTL},
                                 {"TXTRecords", txt}, {"provisioningState", "Succeeded"}}}}).dump();
  };
  r.Handle("GET " + set, [&s, authed, lookup, not_found, render](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name;
    auto zone = lookup(req, &name);
    auto recs = zone ? s.Data().At(name, "TXT") : std::vector<Record>{};
    if (recs.empty()) return not_found(req, res);
    ReplyJSON(res, 200, render(name, recs));
  });
  r.Handle("PUT " + set, [&s, authed, lookup, not_found, render](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name;
    auto zone = lookup(req, &name);
    if (!zone) return not_found(req, res);
    json b = BodyJSON(req);
    if (!b.contains("properties") || !b["properties"].contains("TXTRecords")) {
      ReplyJSON(res, 400, R"({"error":{"code":"BadRequest","message":"The record set is missing TXTRecords."}})");
      return;
    }
    s.Data().Remove(name, "TXT");
    for (const auto& rec : b["properties"]["TXTRecords"]) {
      std::string v;
      for (const auto& part : rec["value"]) v += part.get<std::string>();
      s.Data().Add({"", zone->Name, name, "TXT", v, Int(b["properties"], "TTL", 3600), ""});
    }
    ReplyJSON(res, 200, render(name, s.Data().At(name, "TXT")));
  });
  r.Handle("DELETE " + set, [&s, authed, lookup](httpd::Request& req, httpd::Response& res) {
    if (!authed(req, res)) return;
    std::string name;
    if (auto zone = lookup(req, &name); zone && s.Data().Remove(name, "TXT") > 0) {
      res.WriteHeader(200);
    } else {
      res.WriteHeader(204);
    }
  });
}

void SetUpGCloud(Server& s) {
  s.SetMaterial("private_key", NewRSAKeyPEM());
  s.SetMaterial("other_private_key", NewRSAKeyPEM());
  auto& r = s.Routes();
  r.Handle("POST /token", [&s](httpd::Request& req, httpd::Response& res) {
    auto form = FormOf(req);
    auto claims = VerifiedClaims(std::string(form.Get("assertion")), s.Material("private_key"));
    if (form.Get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer" || !claims) {
      ReplyJSON(res, 400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
      return;
    }
    if (Str(*claims, "aud") != s.Root() + "/token" || Str(*claims, "iss") != "dns@project-1.iam.gserviceaccount.com" ||
        Str(*claims, "scope").find("ndev.clouddns.readwrite") == std::string::npos) {
      ReplyJSON(res, 400, R"({"error":"invalid_grant","error_description":"Invalid JWT: claims do not match."})");
      return;
    }
    ReplyJSON(res, 200, R"({"access_token":"google-token","expires_in":3599,"token_type":"Bearer"})");
  });
  auto authed = [](httpd::Request& req, httpd::Response& res) {
    if (req.Header().Get("Authorization") == "Bearer google-token") return true;
    ReplyJSON(res, 401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials. Expected OAuth 2 access token.","status":"UNAUTHENTICATED"}})");
    return false;
  };
  auto managed = [](const Zone& z) { return "zone-" + z.ID; };
  r.Handle("GET /dns/v1/projects/{project}/managedZones", [&s, authed, managed](httpd::Request& req,
                                                                                httpd::Response& res) {
    if (!authed(req, res)) return;
    json list = json::array();
    for (const auto& z : s.Data().Zones()) {
      if (req.Query().Has("dnsName") && z.Name + "." != req.Query().Get("dnsName")) continue;
      list.push_back({{"kind", "dns#managedZone"}, {"name", managed(z)}, {"dnsName", z.Name + "."},
                      {"id", z.ID}, {"visibility", "public"}});
    }
    ReplyJSON(res, 200, json({{"kind", "dns#managedZonesListResponse"}, {"managedZones", list}}).dump());
  });
  auto zone_of = [&s, managed](httpd::Request& req) -> std::optional<Zone> {
    if (req.PathValue("project") != "project-1") return std::nullopt;
    for (const auto& z : s.Data().Zones()) {
      if (managed(z) == req.PathValue("zone")) return z;
    }
    return std::nullopt;
  };
  auto rrset = [](const std::string& name, const std::vector<Record>& recs) {
    json datas = json::array();
    for (const auto& rec : recs) datas.push_back("\"" + rec.Value + "\"");
    return json({{"kind", "dns#resourceRecordSet"}, {"name", name + "."}, {"type", "TXT"},
                 {"ttl", recs.front().TTL}, {"rrdatas", datas}});
  };
  r.Handle("GET /dns/v1/projects/{project}/managedZones/{zone}/rrsets", [&s, authed, zone_of, rrset](httpd::Request& req,
                                                                                                    httpd::Response& res) {
    if (!authed(req, res)) return;
    if (!zone_of(req)) {
      ReplyJSON(res, 404, R"({"error":{"code":404,"message":"The 'parameters.managedZone' resource named 'x' does not exist.","status":"NOT_FOUND"}})");
      return;
    }
    std::string name = Dotless(std::string(req.Query().Get("name")));
    auto recs = s.Data().At(name, "TXT");
    json sets = json::array();
    if (!recs.empty()) sets.push_back(rrset(name, recs));
    ReplyJSON(res, 200, json({{"kind", "dns#resourceRecordSetsListResponse"}, {"rrsets", sets}}).dump());
  });
  r.Handle("POST /dns/v1/projects/{project}/managedZones/{zone}/changes", [&s, authed, zone_of, rrset](httpd::Request& req,
                                                                                                      httpd::Response& res) {
    if (!authed(req, res)) return;
    auto zone = zone_of(req);
    json b = BodyJSON(req);
    if (!zone || !b.is_object()) {
      ReplyJSON(res, 400, R"({"error":{"code":400,"message":"Invalid value for 'entity.change'","status":"INVALID_ARGUMENT"}})");
      return;
    }
    // Deletions must name the set exactly as it is.
    if (b.contains("deletions")) {
      for (const auto& d : b["deletions"]) {
        std::string name = Dotless(Str(d, "name"));
        auto recs = s.Data().At(name, "TXT");
        if (recs.empty() || rrset(name, recs)["rrdatas"] != d["rrdatas"]) {
          ReplyJSON(res, 412, R"({"error":{"code":412,"message":"Precondition not met for 'entity.change.deletions[0]'","status":"FAILED_PRECONDITION"}})");
          return;
        }
      }
    }
    if (b.contains("additions")) {
      for (const auto& a : b["additions"]) {
        for (const auto& d : a["rrdatas"]) {
          if (!d.is_string() || !IsQuoted(d.get<std::string>())) {
            ReplyJSON(res, 400, R"({"error":{"code":400,"message":"Invalid value for 'entity.change.additions[0].rrdata[0]'","status":"INVALID_ARGUMENT"}})");
            return;
          }
        }
        std::string name = Dotless(Str(a, "name"));
        if (!b.contains("deletions") && !s.Data().At(name, "TXT").empty()) {
          ReplyJSON(res, 409, R"({"error":{"code":409,"message":"The resource 'entity.change.additions[0]' named 'x' already exists","status":"ALREADY_EXISTS"}})");
          return;
        }
      }
    }
    if (b.contains("deletions")) {
      for (const auto& d : b["deletions"]) s.Data().Remove(Dotless(Str(d, "name")), "TXT");
    }
    if (b.contains("additions")) {
      for (const auto& a : b["additions"]) {
        for (const auto& d : a["rrdatas"]) {
          s.Data().Add({"", zone->Name, Dotless(Str(a, "name")), "TXT", Unquote(d.get<std::string>()), Int(a, "ttl", 300), ""});
        }
      }
    }
    json out = b;
    out["id"] = "17";
    out["status"] = "done";
    ReplyJSON(res, 200, out.dump());
  });
}

void SetUpINWX(Server& s) {
  auto& r = s.Routes();
  // Two-factor sign-in is on for this account; the shared secret below is
  // what the test configures.
  s.SetMaterial("shared_secret", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  struct sessionState {
    std::mutex mu;
    std::map<std::string, bool> unlocked;  // cookie -> unlocked
    int next = 1;
  };
  auto state = std::make_shared<sessionState>();
  r.Handle("POST /jsonrpc/{$}", [&s, state](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    std::string method = Str(b, "method");
    json p = b.contains("params") ? b["params"] : json::object();
    auto reply = [&](int code, const std::string& msg, const json& data = nullptr) {
      json out = {{"code", code}, {"msg", msg}};
      if (!data.is_null()) out["resData"] = data;
      ReplyJSON(res, 200, out.dump());
    };
    std::string cookie(req.Header().Get("Cookie"));
    if (method == "account.login") {
      if (Str(p, "user") != "inwx-user" || Str(p, "pass") != "good-inwx") return reply(2200, "Authentication error");
      std::string id;
      {
        std::lock_guard lock(state->mu);
        id = "domrobot=s" + std::to_string(state->next++);
        state->unlocked[id] = false;
      }
      res.Header().Add("Set-Cookie", id + "; path=/; HttpOnly");
      return reply(1000, "Command completed successfully", {{"customerId", 7}, {"accountId", 7}, {"tfa", "GOOGLE-AUTH"}});
    }
    bool known = false, unlocked = false;
    {
      std::lock_guard lock(state->mu);
      auto it = state->unlocked.find(cookie);
      known = it != state->unlocked.end();
      unlocked = known && it->second;
    }
    if (!known) return reply(2002, "Command use error", {{"reason", "not logged in"}});
    if (method == "account.unlock") {
      auto secret = DecodeBase32(s.Material("shared_secret"));
      if (!secret || Str(p, "tan") != TOTP(*secret, s.Clock().Now())) return reply(2200, "Authentication error");
      std::lock_guard lock(state->mu);
      state->unlocked[cookie] = true;
      return reply(1000, "Command completed successfully");
    }
    if (method == "account.logout") {
      std::lock_guard lock(state->mu);
      state->unlocked.erase(cookie);
      return reply(1500, "Command completed successfully; ending session");
    }
    if (!unlocked) return reply(2200, "Authentication error", {{"reason", "account locked: unlock required"}});
    if (method == "nameserver.info") {
      auto zone = s.Data().ZoneByName(Str(p, "domain"));
      if (!zone) return reply(2303, "Object does not exist");
      json recs = json::array();
      for (const auto& rec : s.Data().Records(zone->Name)) {
        if (p.contains("type") && rec.Type != Str(p, "type")) continue;
        if (p.contains("name") && RelOf(rec.Name, zone->Name) != Str(p, "name")) continue;
        recs.push_back({{"id", std::stoll(rec.ID)}, {"name", rec.Name}, {"type", rec.Type}, {"content", rec.Value},
                        {"ttl", rec.TTL}, {"prio", 0}});
      }
      return reply(1000, "Command completed successfully",
                   {{"roId", 1}, {"domain", zone->Name}, {"type", "MASTER"}, {"count", recs.size()}, {"record", recs}});
    }
    if (method == "nameserver.createRecord") {
      auto zone = s.Data().ZoneByName(Str(p, "domain"));
      if (!zone) return reply(2303, "Object does not exist");
      if (Int(p, "ttl", 3600) < 300) return reply(2004, "Parameter value range error", {{"reason", "ttl"}});
      std::string id = s.Data().Add({"", zone->Name, FullName(Str(p, "name"), zone->Name), Str(p, "type"),
                                     Str(p, "content"), Int(p, "ttl", 3600), ""});
      return reply(1000, "Command completed successfully", {{"id", std::stoll(id)}});
    }
    if (method == "nameserver.deleteRecord") {
      std::string id = p.contains("id") && p["id"].is_number_integer() ? std::to_string(p["id"].get<long long>()) : "";
      if (!s.Data().RemoveID(id)) return reply(2303, "Object does not exist");
      return reply(1000, "Command completed successfully");
    }
    reply(2000, "Unknown command");
  });
}

void SetUpNetcup(Server& s) {
  auto& r = s.Routes();
  r.Handle("POST /run/webservice/servers/endpoint.php", [&s](httpd::Request& req, httpd::Response& res) {
    json b = BodyJSON(req);
    std::string action = Str(b, "action");
    json p = b.contains("param") ? b["param"] : json::object();
    auto reply = [&](bool ok, int code, const std::string& short_msg, const std::string& long_msg,
                     const json& data = json::object()) {
      json out = {{"serverrequestid", "srv1"}, {"clientrequestid", ""}, {"action", action},
                  {"status", ok ? "success" : "error"}, {"statuscode", code}, {"shortmessage", short_msg},
                  {"longmessage", long_msg}, {"responsedata", ok ? data : json("")}};
      ReplyJSON(res, 200, out.dump());
    };
    if (req.RawQuery() != "JSON") return reply(false, 4001, "Unknown format.", "Use ?JSON");
    if (Str(p, "customernumber") != "12345" || Str(p, "apikey") != "good-key") {
      return reply(false, 4013, "Validation Error.", "The api key or customer number is not valid.");
    }
    if (action == "login") {
      if (Str(p, "apipassword") != "good-netcup") return reply(false, 4013, "Validation Error.", "Api password wrong.");
      return reply(true, 2000, "Login successful", "Session has been created successful.", {{"apisessionid", "sess-42"}});
    }
    if (Str(p, "apisessionid") != "sess-42") {
      return reply(false, 4001, "The session id is not in a valid format.", "The session id is not valid.");
    }
    if (action == "logout") return reply(true, 2000, "Logout successful", "Session has been terminated successful.");
    auto zone = s.Data().ZoneByName(Str(p, "domainname"));
    if (!zone) return reply(false, 5029, "Can not get DNS records for zone.", "Domain not found.");
    if (action == "infoDnsZone") {
      return reply(true, 2000, "DNS zone found", "DNS zone was found.",
                   {{"name", zone->Name}, {"ttl", "86400"}, {"serial", "2026030101"}, {"dnssecstatus", false}});
    }
    auto render = [&]() {
      json list = json::array();
      for (const auto& rec : s.Data().Records(zone->Name)) {
        list.push_back({{"id", rec.ID}, {"hostname", RelOf(rec.Name, zone->Name).empty() ? "@" : RelOf(rec.Name, zone->Name)},
                        {"type", rec.Type}, {"priority", "0"}, {"destination", rec.Value}, {"deleterecord", false},
                        {"state", "yes"}});
      }
      return json({{"dnsrecords", list}});
    };
    if (action == "infoDnsRecords") return reply(true, 2000, "DNS records found", "DNS Records for this zone were found.", render());
    if (action == "updateDnsRecords") {
      const auto& recs = p["dnsrecordset"]["dnsrecords"];
      for (const auto& rec : recs) {
        if (rec.contains("deleterecord") && rec["deleterecord"] == true) {
          if (!s.Data().RemoveID(Str(rec, "id"))) return reply(false, 5028, "Record not found.", "Can not delete record.");
        } else if (Str(rec, "id").empty()) {
          std::string host = Str(rec, "hostname");
          s.Data().Add({"", zone->Name, FullName(host, zone->Name), Str(rec, "type"), Str(rec, "destination"), 0, ""});
        }
      }
      return reply(true, 2000, "DNS records successful updated", "The given DNS records for this zone were updated.", render());
    }
    reply(false, 4003, "Unknown action.", "Action not known.");
  });
}

void SetUpOVH(Server& s) {
  auto& r = s.Routes();
  r.Handle("GET /1.0/auth/time", [&s](httpd::Request&, httpd::Response& res) {
    // OVH's clock runs 42 s ahead of the client's here.
    ReplyJSON(res, 200, std::to_string(base::ToUnix(s.Clock().Now()) + 42));
  });
  auto authed = [&s](httpd::Request& req, httpd::Response& res, std::string* body) {
    auto b = req.ReadAllBody();
    *body = b ? *b : "";
    if (req.Header().Get("X-Ovh-Application") != "app-key") {
      ReplyJSON(res, 403, R"({"errorCode":"INVALID_KEY","httpCode":"403 Forbidden","message":"This application key is invalid"})");
      return false;
    }
    std::string ts(req.Header().Get("X-Ovh-Timestamp"));
    auto t = base::ParseInt(ts);
    if (!t || *t != base::ToUnix(s.Clock().Now()) + 42) {
      ReplyJSON(res, 400, R"({"errorCode":"INVALID_SIGNATURE","httpCode":"400 Bad Request","message":"Invalid signature"})");
      return false;
    }
    std::string want = "$1$" + Hex(SHA1Digest("good-ovh+consumer-key+" + req.Method() + "+" + s.Root() +
                                              req.RequestURI() + "+" + *body + "+" + ts));
    if (req.Header().Get("X-Ovh-Consumer") != "consumer-key" || req.Header().Get("X-Ovh-Signature") != want) {
      ReplyJSON(res, 400, R"({"errorCode":"INVALID_SIGNATURE","httpCode":"400 Bad Request","message":"Invalid signature"})");
      return false;
    }
    return true;
  };
  r.Handle("GET /1.0/domain/zone", [&s, authed](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    json list = json::array();
    for (const auto& z : s.Data().Zones()) list.push_back(z.Name);
    ReplyJSON(res, 200, list.dump());
  });
  auto not_found = [](httpd::Response& res) {
    ReplyJSON(res, 404, R"({"message":"This service does not exist","class":"Client::NotFound"})");
  };
  r.Handle("POST /1.0/domain/zone/{zone}/record", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    json b = json::parse(body, nullptr, false);
    std::string id = s.Data().Add({"", zone->Name, FullName(Str(b, "subDomain"), zone->Name), Str(b, "fieldType"),
                                   Unquote(Str(b, "target")), Int(b, "ttl", 0), ""});
    ReplyJSON(res, 200, json({{"id", std::stoll(id)}, {"zone", zone->Name}, {"fieldType", Str(b, "fieldType")},
                              {"subDomain", Str(b, "subDomain")}, {"target", "\"" + Unquote(Str(b, "target")) + "\""},
                              {"ttl", Int(b, "ttl", 0)}}).dump());
  });
  r.Handle("GET /1.0/domain/zone/{zone}/record", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    json ids = json::array();
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (req.Query().Has("fieldType") && rec.Type != req.Query().Get("fieldType")) continue;
      if (req.Query().Has("subDomain") && RelOf(rec.Name, zone->Name) != req.Query().Get("subDomain")) continue;
      ids.push_back(std::stoll(rec.ID));
    }
    ReplyJSON(res, 200, ids.dump());
  });
  r.Handle("GET /1.0/domain/zone/{zone}/record/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    auto zone = s.Data().ZoneByName(req.PathValue("zone"));
    if (!zone) return not_found(res);
    for (const auto& rec : s.Data().Records(zone->Name)) {
      if (rec.ID != req.PathValue("id")) continue;
      ReplyJSON(res, 200, json({{"id", std::stoll(rec.ID)}, {"zone", zone->Name}, {"fieldType", rec.Type},
                                {"subDomain", RelOf(rec.Name, zone->Name)}, {"target", "\"" + rec.Value + "\""},
                                {"ttl", rec.TTL}}).dump());
      return;
    }
    not_found(res);
  });
  r.Handle("DELETE /1.0/domain/zone/{zone}/record/{id}", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    if (!s.Data().RemoveID(req.PathValue("id"))) return not_found(res);
    ReplyJSON(res, 200, "null");
  });
  r.Handle("POST /1.0/domain/zone/{zone}/refresh", [&s, authed, not_found](httpd::Request& req, httpd::Response& res) {
    std::string body;
    if (!authed(req, res, &body)) return;
    if (!s.Data().ZoneByName(req.PathValue("zone"))) return not_found(res);
    ReplyJSON(res, 200, "null");
  });
}

void SetUpNamecheap(Server& s) {
  auto& r = s.Routes();
  // The account's domain keeps a web address and mail besides the challenge.
  s.Data().Add({"", "example.test", "example.test", "A", "192.0.2.10", 1800, ""});
  s.Data().Add({"", "example.test", "example.test", "MX", "mail.example.test.", 1800, "10"});
  r.Handle("GET /getip", [](httpd::Request&, httpd::Response& res) {
    res.Header().Set("Content-Type", "text/plain");
    res.Write("203.0.113.7");
  });
  r.Handle("POST /xml.response", [&s](httpd::Request& req, httpd::Response& res) {
    auto form = FormOf(req);
    std::string command(form.Get("Command"));
    auto envelope = [&](bool ok, const std::string& inner) {
      std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><ApiResponse Status=\"" + std::string(ok ? "OK" : "ERROR") +
                        "\" xmlns=\"http://api.namecheap.com/xml.response\">";
      xml += ok ? "<Errors /><Warnings /><RequestedCommand>" + XMLEscape(command) + "</RequestedCommand>" + inner : inner;
      xml += "<Server>FAKE</Server><GMTTimeDifference>--5:00</GMTTimeDifference><ExecutionTime>0.01</ExecutionTime></ApiResponse>";
      res.Header().Set("Content-Type", "text/xml");
      res.Write(xml);
    };
    auto error = [&](const std::string& number, const std::string& text) {
      envelope(false, "<Errors><Error Number=\"" + number + "\">" + XMLEscape(text) + "</Error></Errors><Warnings />");
    };
    if (form.Get("ApiUser") != "nc-user" || form.Get("ApiKey") != "good-namecheap" || form.Get("UserName") != "nc-user") {
      return error("1011102", "API Key is invalid or API access has not been enabled");
    }
    if (form.Get("ClientIp") != "203.0.113.7") return error("1011150", "Parameter RequestIP is invalid");
    if (command == "namecheap.domains.getList") {
      auto zones = s.Data().Zones();
      int page = std::max(1, std::atoi(std::string(form.Get("Page")).c_str()));
      const int size = 2;
      std::string inner = "<CommandResponse Type=\"namecheap.domains.getList\"><DomainGetListResult>";
      for (int i = (page - 1) * size; i < page * size && i < static_cast<int>(zones.size()); i++) {
        const auto& z = zones[static_cast<std::size_t>(i)];
        inner += "<Domain ID=\"" + z.ID + "\" Name=\"" + z.Name +
                 "\" User=\"nc-user\" Created=\"01/01/2026\" Expires=\"01/01/2027\" IsExpired=\"false\" IsLocked=\"false\" AutoRenew=\"false\" WhoisGuard=\"NOTPRESENT\" IsPremium=\"false\" IsOurDNS=\"true\"/>";
      }
      inner += "</DomainGetListResult><Paging><TotalItems>" + std::to_string(zones.size()) + "</TotalItems><CurrentPage>" +
               std::to_string(page) + "</CurrentPage><PageSize>" + std::to_string(size) + "</PageSize></Paging></CommandResponse>";
      return envelope(true, inner);
    }
    std::string domain = std::string(form.Get("SLD")) + "." + std::string(form.Get("TLD"));
    auto zone = s.Data().ZoneByName(domain);
    if (!zone) return error("2019166", "Domain not found");
    if (command == "namecheap.domains.dns.getHosts") {
      std::string inner = "<CommandResponse Type=\"namecheap.domains.dns.getHosts\"><DomainDNSGetHostsResult Domain=\"" +
                          zone->Name + "\" EmailType=\"MX\" IsUsingOurDNS=\"true\">";
      for (const auto& rec : s.Data().Records(zone->Name)) {
        std::string rel = RelOf(rec.Name, zone->Name);
        inner += "<host HostId=\"" + rec.ID + "\" Name=\"" + XMLEscape(rel.empty() ? "@" : rel) + "\" Type=\"" + rec.Type +
                 "\" Address=\"" + XMLEscape(rec.Value) + "\" MXPref=\"" + (rec.Extra.empty() ? "10" : rec.Extra) +
                 "\" TTL=\"" + std::to_string(rec.TTL) + "\" AssociatedAppTitle=\"\" FriendlyName=\"\" IsActive=\"true\" IsDDNSEnabled=\"false\" />";
      }
      inner += "</DomainDNSGetHostsResult></CommandResponse>";
      return envelope(true, inner);
    }
    if (command == "namecheap.domains.dns.setHosts") {
      if (req.Method() != "POST") return error("2050900", "Use POST for setHosts");
      std::vector<Record> hosts;
      bool mx = false;
      for (int i = 1;; i++) {
        std::string n = std::to_string(i);
        if (!form.Has("HostName" + n)) break;
        Record h{"", zone->Name, FullName(std::string(form.Get("HostName" + n)), zone->Name),
                 std::string(form.Get("RecordType" + n)), std::string(form.Get("Address" + n)),
                 std::atoi(std::string(form.Get("TTL" + n)).c_str()), std::string(form.Get("MXPref" + n))};
        if (h.Type == "MX") mx = true;
        hosts.push_back(h);
      }
      if (mx && form.Get("EmailType") != "MX") return error("2011331", "EmailType must be MX when MX records are given");
      for (const auto& rec : s.Data().Records(zone->Name)) s.Data().RemoveID(rec.ID);
      for (const auto& h : hosts) s.Data().Add(h);
      return envelope(true, "<CommandResponse Type=\"namecheap.domains.dns.setHosts\"><DomainDNSSetHostsResult Domain=\"" +
                                zone->Name + "\" IsSuccess=\"true\"><Warnings /></DomainDNSSetHostsResult></CommandResponse>");
    }
    error("1010900", "Invalid command");
  });
}

}  // namespace quorvane::acme::providers::fake
