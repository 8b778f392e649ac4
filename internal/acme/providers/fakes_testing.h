#pragma once

// Loopback stand-ins for the provider APIs, written from the providers'
// public API documentation: the calls the integrations make, their
// authentication, pagination and error answers. Test code only.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/dns_provider.h"
#include "base/clock.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::acme::providers::fake {

struct Zone {
  std::string ID;
  std::string Name;  // no trailing dot
};

struct Record {
  std::string ID;
  std::string Zone;   // zone name
  std::string Name;   // full name, no trailing dot
  std::string Type;
  std::string Value;  // TXT values without quotes
  int TTL = 0;
  std::string Extra;  // MX preference and the like
};

// One TXT value that appeared at a name or went away.
struct TXTChange {
  std::string Name;  // no trailing dot
  std::string Value;
  bool Added = false;
};

// The provider's data, shared by the handlers (which run on worker
// threads) and the test.
class Store {
 public:
  // Called after every TXT value added or removed, outside the store's
  // lock, on the thread that changed it (a handler's), before the fake
  // answers: a test mirrors the records into a real name server with it.
  void OnTXTChange(std::function<void(const TXTChange&)> hook);

  void AddZone(std::string id, std::string name);
  std::vector<Zone> Zones() const;
  std::optional<Zone> ZoneByID(std::string_view id) const;
  std::optional<Zone> ZoneByName(std::string_view name) const;
  // The zone of this account that holds name (longest match).
  std::optional<Zone> ZoneOf(std::string_view name) const;

  std::string Add(Record r);  // returns the new ID
  // New IDs start with prefix from now on (ids that need escaping in URLs).
  void SetIDPrefix(std::string prefix);
  std::vector<Record> Records(std::string_view zone = {}) const;
  std::vector<Record> At(std::string_view name, std::string_view type) const;
  bool RemoveID(std::string_view id);
  // Removes the records at name and type whose value is value (all values
  // when value is empty); returns how many.
  int Remove(std::string_view name, std::string_view type, std::string_view value = {});
  // The TXT values at name.
  std::vector<std::string> TXT(std::string_view name) const;
  int Changes() const;

 private:
  void Notify(const std::vector<TXTChange>& changes) const;

  mutable std::mutex mu_;
  std::function<void(const TXTChange&)> hook_;
  std::string id_prefix_;
  std::vector<Zone> zones_;
  std::vector<Record> records_;
  int next_ = 100;
  int changes_ = 0;
};

// One fake API on 127.0.0.1.
class Server {
 public:
  // The fake for provider code; clock is the time the fake believes.
  static std::unique_ptr<Server> Start(std::string_view code, const base::Clock& clock);
  ~Server();

  // http://127.0.0.1:<port>
  const std::string& Root() const { return root_; }
  Store& Data() { return store_; }
  const base::Clock& Clock() const { return clock_; }

  // From now on every request gets this answer.
  void SetFault(int status, std::string content_type, std::string body, std::string retry_after = "");
  // The fault only for requests that when picks (a listing's second page).
  void SetFaultWhen(std::function<bool(httpd::Request&)> when, int status, std::string content_type, std::string body);
  void ClearFault();
  int Requests() const;

  // Provider-specific test material (keys, files) the fake chose.
  std::string Material(std::string_view name) const;
  void SetMaterial(std::string name, std::string value);

  httpd::Router& Routes() { return router_; }

 private:
  explicit Server(const base::Clock& clock) : clock_(clock) {}

  const base::Clock& clock_;
  Store store_;
  httpd::Router router_;
  std::string root_;
  mutable std::mutex mu_;
  struct fault {
    int Status;
    std::string ContentType, Body, RetryAfter;
    std::function<bool(httpd::Request&)> When;
  };
  std::optional<fault> fault_;
  int requests_ = 0;
  std::vector<std::pair<std::string, std::string>> material_;
  std::unique_ptr<httpd::Server> server_;
};

// The codes that have a fake, in code order.
std::vector<std::string> Codes();

// A credential the fake of code accepts, with every address of the API
// under root (the fake's Root(), or a stand-in's), and the
// BuiltinOptions::BaseURLForTest entries the provider needs.
struct Credential {
  DNSSettings Settings;
  std::map<std::string, std::string, std::less<>> Bases;
};
Credential GoodCredential(std::string_view code, const Server& fake, std::string_view root);
// A Google service-account file for the gcloud fake, signed with key.
std::string GoogleAccountForTest(const Server& fake, const std::string& key);

// Ways a provider's API (or something in its place) can answer badly.
enum class Hostile {
  HugeBody,            // 5 MiB of body
  LengthNeverArrives,  // a Content-Length the body never reaches; the line stays open
  OneBytePerSecond,    // a good answer, one byte a second
  NoAnswer,            // reads the request, says nothing
  RedirectFile,        // 302 to file:
  RedirectFTP,         // 302 to ftp:
  RedirectMetadata,    // 302 to the cloud metadata address 169.254.169.254
  RedirectLoopback,    // 302 to a second listener on 127.0.0.1
  InvalidJSON,
  InvalidXML,
  DeepNesting,         // 200 000 opening brackets
  HTMLWith200,         // a sign-in page with status 200
  Empty200,
  CutShort,            // a body that ends before its Content-Length
};
struct HostileMode {
  Hostile Mode;
  std::string_view Name;
};
const std::vector<HostileMode>& HostileModes();

// A stand-in on 127.0.0.1 that answers every request in one hostile way,
// speaking raw HTTP/1.1 over its own sockets. A second listener stands
// where RedirectLoopback points and records whether anything reached it.
class HostileServer {
 public:
  static std::unique_ptr<HostileServer> Start(Hostile mode);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // http://127.0.0.1:<port>
  const std::string& Root() const { return root_; }
  bool SecondReached() const;
  int Connections() const;

 private:
  struct Impl;
  explicit HostileServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string root_;
};

// Route setup of each provider (fakes_*_testing.cpp).
void SetUpHetzner(Server& s);
void SetUpCloudflare(Server& s);
void SetUpDigitalOcean(Server& s);
void SetUpDeSEC(Server& s);
void SetUpVultr(Server& s);
void SetUpLinode(Server& s);
void SetUpScaleway(Server& s);
void SetUpGoDaddy(Server& s);
void SetUpIonos(Server& s);
void SetUpRoute53(Server& s);
void SetUpAzureDNS(Server& s);
void SetUpGCloud(Server& s);
void SetUpINWX(Server& s);
void SetUpNetcup(Server& s);
void SetUpOVH(Server& s);
void SetUpNamecheap(Server& s);
// Dynamic-DNS update URLs and query-string APIs (fakes_ddns_testing.cpp).
void SetUpAxelname(Server& s);
void SetUpBookMyName(Server& s);
void SetUpClouDNS(Server& s);
void SetUpDDnss(Server& s);
void SetUpDNSExit(Server& s);
void SetUpDNSHomeDe(Server& s);
void SetUpDoDe(Server& s);
void SetUpDreamHost(Server& s);
void SetUpDuckDNS(Server& s);
void SetUpDynDnsFree(Server& s);
void SetUpDynu(Server& s);
void SetUpFreeMyIP(Server& s);
void SetUpHurricane(Server& s);
void SetUpInternetBS(Server& s);
void SetUpIPv64(Server& s);
void SetUpMyAddr(Server& s);
void SetUpMyDNSJP(Server& s);
void SetUpNamesilo(Server& s);
void SetUpRimuHosting(Server& s);
void SetUpSelfHostDe(Server& s);
void SetUpSonic(Server& s);
void SetUpSyse(Server& s);
void SetUpTodayNIC(Server& s);
void SetUpZoneEdit(Server& s);
void SetUpZonomi(Server& s);
// The credentials those fakes accept; nullopt for other codes.
std::optional<Credential> DDNSCredential(std::string_view code, const Server& fake, std::string_view root);
// Bearer and token REST APIs (fakes_rest_testing.cpp).
void SetUpAnexia(Server& s);
void SetUpAzion(Server& s);
void SetUpBinaryLane(Server& s);
void SetUpCheckDomain(Server& s);
void SetUpCivo(Server& s);
void SetUpCzechia(Server& s);
void SetUpDNSimple(Server& s);
void SetUpF5XC(Server& s);
void SetUpGandiV5(Server& s);
void SetUpHostinger(Server& s);
void SetUpHosttech(Server& s);
void SetUpInfomaniak(Server& s);
void SetUpIonosCloud(Server& s);
void SetUpLiara(Server& s);
void SetUpNetlify(Server& s);
void SetUpNetnod(Server& s);
void SetUpNodion(Server& s);
void SetUpOneCloudRu(Server& s);
void SetUpOnlineNet(Server& s);
void SetUpRcodeZero(Server& s);
void SetUpSafeDNS(Server& s);
void SetUpTimewebCloud(Server& s);
void SetUpVariomedia(Server& s);
void SetUpVercel(Server& s);
void SetUpYandex360(Server& s);
// The credentials of those fakes; nullopt for other codes.
std::optional<Credential> RESTCredential(std::string_view code, std::string_view root);
// Behind an identity service (fakes_identity_testing.cpp): each fake
// serves its identity endpoint (Keystone under /identity, or an OAuth 2.0
// token endpoint) beside its DNS API, and honours a token for an hour.
// Material "token" ("huge", "no-expiry"), "claimed_ttl" (seconds the token
// answer claims) and "catalog" ("no-dns", "other-region", "internal-only",
// "file") make them misbehave.
void SetUpConoHa(Server& s);
void SetUpConoHaV3(Server& s);
void SetUpDesignate(Server& s);
void SetUpMythicBeasts(Server& s);
void SetUpOTC(Server& s);
void SetUpRackspace(Server& s);
void SetUpSelectel(Server& s);
void SetUpSelectelV2(Server& s);
void SetUpUltraDNS(Server& s);
void SetUpVscale(Server& s);
void SetUpYandexCloud(Server& s);
std::optional<Credential> IdentityCredential(std::string_view code, const Server& fake, std::string_view root);
// A Yandex Cloud authorised key (base64 of its JSON) holding the fake's
// key material (the good "private_key" or the unknown "other_private_key").
std::string YandexKeyForTest(const Server& fake, std::string_view material);
// How many tokens the fake has issued, and how many of them for a refresh
// token. Material "refresh" = "refuse" refuses refresh tokens.
int TokensIssued(const Server& s);
int TokensRefreshed(const Server& s);

// A new 2048-bit RSA key, PEM.
std::string NewRSAKeyPEM();
// The claims of a JWT signed with alg (RS256 or PS256) by key_pem (its
// public half), or nullopt.
std::optional<nlohmann::json> VerifiedClaims(const std::string& jwt, const std::string& key_pem,
                                             std::string_view alg = "RS256");

// APIs whose requests are signed (fakes_signed_testing.cpp).
void SetUpActive24(Server& s);
void SetUpAliDNS(Server& s);
void SetUpDNSMadeEasy(Server& s);
void SetUpEdgeDNS(Server& s);
void SetUpNearlyFreeSpeech(Server& s);
void SetUpOracleCloud(Server& s);
void SetUpEdgeOne(Server& s);
void SetUpTencentCloud(Server& s);
void SetUpTransIP(Server& s);
void SetUpWebsupport(Server& s);
// The credentials of those fakes; nullopt for other codes.
std::optional<Credential> SignedCredential(std::string_view code, const Server& fake, std::string_view root);

// Key headers, basic auth and keys in the body (fakes_keyauth_testing.cpp).
void SetUpBunny(Server& s);
// G-Core, also serving as EdgeCenter.
void SetUpGcore(Server& s);
void SetUpLeaseweb(Server& s);
void SetUpShellrent(Server& s);
void SetUpDerak(Server& s);
void SetUpWebnamesCA(Server& s);
void SetUpHostingNL(Server& s);
void SetUpOctenium(Server& s);
void SetUpRainyun(Server& s);
void SetUpUnitedDomains(Server& s);
void SetUpAlwaysdata(Server& s);
void SetUpLiquidWeb(Server& s);
void SetUpSpaceship(Server& s);
void SetUpArvanCloud(Server& s);
void SetUpEasyDNS(Server& s);
void SetUpIBMCloud(Server& s);
void SetUpLimaCity(Server& s);
void SetUpLuaDNS(Server& s);
void SetUpRegfish(Server& s);
// The TCPanel API of neodigit and virtualname.
void SetUpTCPanel(Server& s);
void SetUpZoneee(Server& s);
void SetUpMijnHost(Server& s);
void SetUpNS1(Server& s);
void SetUpPorkbun(Server& s);
void SetUpSakuraCloud(Server& s);
void SetUpServercow(Server& s);
// The credentials of those fakes; nullopt for other codes.
std::optional<Credential> KeyAuthCredential(std::string_view code, std::string_view root);
// Hosting panels and self-hosted DNS and IPAM servers (fakes_panels_testing.cpp).
void SetUpTechnitium(Server& s);
void SetUpInfoblox(Server& s);
void SetUpPlesk(Server& s);
void SetUpVinylDNS(Server& s);
void SetUpMailInABox(Server& s);
void SetUpDirectAdmin(Server& s);
void SetUpVegaDNS(Server& s);
void SetUpEfficientIP(Server& s);
void SetUpISPConfig(Server& s);
void SetUpCPanel(Server& s);
void SetUpBlueCat(Server& s);
void SetUpBindman(Server& s);
void SetUpGravity(Server& s);
// The routes of fake served over HTTPS on 127.0.0.1 with a certificate of
// the test PKI (without the fake's faults; its address, host:port, becomes
// the fake's material "tls_addr"), and that PKI's CA file.
Result<std::unique_ptr<httpd::Server>> ServeTLS(Server& fake);
std::string TestCAFile();
// The credentials of those fakes, with the server's address under root;
// nullopt for other codes.
std::optional<Credential> PanelCredential(std::string_view code, const Server& fake, std::string_view root);

// Answers with JSON.
void ReplyJSON(httpd::Response& res, int status, std::string_view json_text);

// Small readers the fakes share.
nlohmann::json BodyJSON(httpd::Request& req);
std::string Str(const nlohmann::json& j, const char* key);
int Int(const nlohmann::json& j, const char* key, int fallback = 0);
bool IsQuoted(const std::string& v);
std::string Unquote(const std::string& v);
// Text for an XML element or attribute value: & < > " escaped.
std::string XMLEscape(std::string_view s);
// A zone's name for a relative one ("" and "@" are the apex), and back.
std::string FullName(const std::string& rel, const std::string& zone);
std::string RelOf(const std::string& name, const std::string& zone);
// Whether name is the zone itself or a name under it.
bool InZoneName(const std::string& name, const std::string& zone);
// Listings as provider APIs page them: by page number and size, by
// offset and limit, or by an opaque cursor (the Link header style carries
// a page number in its next URL).
enum class Paging { PageNumber, OffsetLimit, Cursor };
struct PageParams {
  std::string_view Page = "page", Size = "per_page", Offset = "offset", Limit = "limit", Cursor = "cursor";
};
// The part of n items that a request asks for. Pages hold at most size
// items (a request may ask for fewer): the fakes keep them small, so that
// SeedZones' fillers, or two records at one name, spill onto a second page.
struct PageCut {
  std::size_t Begin = 0, End = 0;
  std::size_t Page = 1, Pages = 1, Size = 1;
  std::string Next;  // the next page's page number, offset or cursor; empty on the last page
};
PageCut Paginate(httpd::Request& req, std::size_t n, Paging style, std::size_t size, const PageParams& params = {});
template <class T>
std::vector<T> Slice(const std::vector<T>& all, const PageCut& cut) {
  return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(cut.Begin),
                        all.begin() + static_cast<std::ptrdiff_t>(cut.End));
}
// Makes the TXT values at name exactly values: the others go, the new
// ones come, the kept ones stay as they are.
void ReplaceTXTSet(Store& store, const std::string& zone, const std::string& name,
                   const std::vector<std::string>& values, int ttl);
// A Link header value that names url as the next page.
std::string LinkNext(std::string_view url);

// Fills account zones: example.test (the one the tests use), other.test
// and fillers so that listings span several pages.
void SeedZones(Store& store);

// Registrar and hosting APIs (fakes_registrar_testing.cpp).
void SetUpAllInkl(Server& s);
void SetUpCoreNetworks(Server& s);
void SetUpDomeneshop(Server& s);
void SetUpEpik(Server& s);
void SetUpGleSYS(Server& s);
void SetUpNameDotCom(Server& s);
void SetUpNjalla(Server& s);
void SetUpSimply(Server& s);
void SetUpVersio(Server& s);
void SetUpHostingDE(Server& s);
void SetUpHTTPNet(Server& s);
void SetUpJoker(Server& s);
void SetUpLoopia(Server& s);
// Fakes with logins: every session ends at once (the next call with one
// is refused as expired), and how many logins there were.
void ExpireSessions(Server& s);
int Logins(Server& s);
// The Joker fake's zone text, and the zone set to text as if written.
std::string JokerZoneText(Server& s, std::string_view zone);
void SetJokerZoneText(Server& s, std::string_view zone, const std::string& text);
// The credentials of those fakes; nullopt for other codes.
std::optional<Credential> RegistrarCredential(std::string_view code, std::string_view root);

// Whole record sets and staged changes over REST (fakes_rest_testing.cpp).
void SetUpMittwald(Server& s);

// More registrar and hosting APIs (fakes_registrar_testing.cpp).
void SetUpYandex(Server& s);
void SetUpBeget(Server& s);
void SetUpAutoDNS(Server& s);
void SetUpGigahostNo(Server& s);
// The credentials of those fakes; nullopt for other codes.
std::optional<Credential> HostingCredential(std::string_view code, std::string_view root);

}  // namespace quorvane::acme::providers::fake

namespace quorvane::acme::providers::fake {

// Registrar APIs signed per request, JSON-RPC and XML-RPC
// (fakes_registrar_testing.cpp).
void SetUpWedos(Server& s);
void SetUpMetaname(Server& s);
void SetUpGandi(Server& s);
void SetUpRegRu(Server& s);
// Files of the test PKI: a client certificate, its key, and the key of
// another client.
struct ClientCertificateFiles {
  std::string Cert, Key, ForeignKey;
};
ClientCertificateFiles TestClientCertificate();
// The routes of fake over HTTPS on 127.0.0.1, as ServeTLS serves them, and
// asking clients for a certificate of the test PKI (one without is let in).
Result<std::unique_ptr<httpd::Server>> ServeTLSAskingForClientCertificates(Server& fake);
// The credentials of those fakes; nullopt for other codes.
std::optional<Credential> RPCRegistrarCredential(std::string_view code, std::string_view root);
// Fakes of a later round: panels (fakes_panels_testing.cpp) and
// identity-service clouds (fakes_identity_testing.cpp).
void SetUpISPConfigDDNS(Server& s);
void SetUpKeyHelp(Server& s);
void SetUpManageEngine(Server& s);
void SetUpBlueCatV2(Server& s);
void SetUpCloudRu(Server& s);
void SetUpVKCloud(Server& s);
void SetUpNicRu(Server& s);
void SetUpNameSurfer(Server& s);
// More APIs whose requests are signed (fakes_signed_testing.cpp).
void SetUpLightsail(Server& s);
void SetUpHuaweiCloud(Server& s);
void SetUpVolcengine(Server& s);
void SetUpBaiduCloud(Server& s);
void SetUpExoscale(Server& s);
void SetUpAliESA(Server& s);
// Constellix (fakes_signed_testing.cpp).
void SetUpConstellix(Server& s);
// Metaregistrar's REST API (fakes_registrar_testing.cpp); its credential
// comes with HostingCredential's.
void SetUpMetaregistrar(Server& s);

// Behind an identity service (fakes_identity_testing.cpp).
void SetUpCloudDNS(Server& s);
void SetUpHyperOne(Server& s);
// The credentials of the identity fakes added later (IdentityCredential
// asks them too); nullopt for other codes.
std::optional<Credential> IdentityCredentialOfLaterCodes(std::string_view code, const Server& fake,
                                                         std::string_view root);
// A HyperOne passport file holding the fake's key material (the good
// "private_key" or the unknown "other_private_key"); its path.
std::string HyperOnePassportForTest(const Server& fake, std::string_view material);
void SetUpNifcloud(Server& s);
void SetUpJDCloud(Server& s);
void SetUpUCloud(Server& s);

}  // namespace quorvane::acme::providers::fake
