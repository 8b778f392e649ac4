#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "base/strings.h"
#include "httpd/request.h"

namespace quorvane::acme::providers::fake {

void Store::AddZone(std::string id, std::string name) {
  std::lock_guard lock(mu_);
  zones_.push_back({std::move(id), std::move(name)});
}

std::vector<Zone> Store::Zones() const {
  std::lock_guard lock(mu_);
  return zones_;
}

std::optional<Zone> Store::ZoneByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& z : zones_) {
    if (z.ID == id) return z;
  }
  return std::nullopt;
}

std::optional<Zone> Store::ZoneByName(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& z : zones_) {
    if (base::EqualFoldASCII(z.Name, name)) return z;
  }
  return std::nullopt;
}

std::optional<Zone> Store::ZoneOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::string n = base::ToLowerASCII(name);
  if (n.ends_with('.')) n.pop_back();
  std::optional<Zone> best;
  for (const auto& z : zones_) {
    bool in = n == z.Name || (n.size() > z.Name.size() && n.ends_with("." + z.Name));
    if (in && (!best || z.Name.size() > best->Name.size())) best = z;
  }
  return best;
}

void Store::OnTXTChange(std::function<void(const TXTChange&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void Store::Notify(const std::vector<TXTChange>& changes) const {
  std::function<void(const TXTChange&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (!hook) return;
  for (const auto& c : changes) hook(c);
}

std::string Store::Add(Record r) {
  std::vector<TXTChange> changed;
  {
    std::lock_guard lock(mu_);
    if (r.ID.empty()) r.ID = id_prefix_ + std::to_string(next_++);
    records_.push_back(r);
    changes_++;
    if (r.Type == "TXT") changed.push_back({r.Name, r.Value, true});
  }
  Notify(changed);
  return r.ID;
}

void Store::SetIDPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  id_prefix_ = std::move(prefix);
}

std::vector<Record> Store::Records(std::string_view zone) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (zone.empty() || r.Zone == zone) out.push_back(r);
  }
  return out;
}

std::vector<Record> Store::At(std::string_view name, std::string_view type) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (base::EqualFoldASCII(r.Name, name) && r.Type == type) out.push_back(r);
  }
  return out;
}

namespace {

// Takes the records that match out of records; the TXT ones are noted.
std::size_t TakeOut(std::vector<Record>& records, const std::function<bool(const Record&)>& match,
                    std::vector<TXTChange>& changed) {
  std::size_t n = 0;
  std::erase_if(records, [&](const Record& r) {
    if (!match(r)) return false;
    if (r.Type == "TXT") changed.push_back({r.Name, r.Value, false});
    n++;
    return true;
  });
  return n;
}

}  // namespace

bool Store::RemoveID(std::string_view id) {
  std::vector<TXTChange> changed;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = TakeOut(records_, [&](const Record& r) { return r.ID == id; }, changed);
    if (n > 0) changes_++;
  }
  Notify(changed);
  return n > 0;
}

int Store::Remove(std::string_view name, std::string_view type, std::string_view value) {
  std::vector<TXTChange> changed;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = TakeOut(records_, [&](const Record& r) {
      return base::EqualFoldASCII(r.Name, name) && r.Type == type && (value.empty() || r.Value == value);
    }, changed);
    if (n > 0) changes_++;
  }
  Notify(changed);
  return static_cast<int>(n);
}

std::vector<std::string> Store::TXT(std::string_view name) const {
  std::string n(name);
  if (n.ends_with('.')) n.pop_back();
  std::vector<std::string> out;
  for (const auto& r : At(n, "TXT")) out.push_back(r.Value);
  std::sort(out.begin(), out.end());
  return out;
}

int Store::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

nlohmann::json BodyJSON(httpd::Request& req) {
  auto b = req.ReadAllBody();
  return nlohmann::json::parse(b ? *b : std::string(), nullptr, false);
}

std::string Str(const nlohmann::json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

int Int(const nlohmann::json& j, const char* key, int fallback) {
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<int>() : fallback;
}

bool IsQuoted(const std::string& v) { return v.size() >= 2 && v.front() == '"' && v.back() == '"'; }
std::string Unquote(const std::string& v) { return IsQuoted(v) ? v.substr(1, v.size() - 2) : v; }

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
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

std::string FullName(const std::string& rel, const std::string& zone) {
  return rel.empty() || rel == "@" ? zone : rel + "." + zone;
}

bool InZoneName(const std::string& name, const std::string& zone) {
  return name == zone || name.ends_with("." + zone);
}

std::string RelOf(const std::string& name, const std::string& zone) {
  if (name == zone) return "";
  return name.substr(0, name.size() - zone.size() - 1);
}

void ReplyJSON(httpd::Response& res, int status, std::string_view json_text) {
  res.Header().Set("Content-Type", "application/json");
  res.WriteHeader(status);
  res.Write(json_text);
}

PageCut Paginate(httpd::Request& req, std::size_t n, Paging style, std::size_t size, const PageParams& params) {
  auto number = [&](std::string_view key, std::size_t fallback) {
    auto v = base::ParseInt(req.Query().Get(key));
    return v && *v >= 0 ? static_cast<std::size_t>(*v) : fallback;
  };
  PageCut cut;
  cut.Size = std::max<std::size_t>(1, std::min(size, number(style == Paging::OffsetLimit ? params.Limit : params.Size,
                                                            size)));
  cut.Pages = n == 0 ? 1 : (n + cut.Size - 1) / cut.Size;
  switch (style) {
    case Paging::PageNumber:
      cut.Page = std::max<std::size_t>(1, number(params.Page, 1));
      cut.Begin = (cut.Page - 1) * cut.Size;
      break;
    case Paging::OffsetLimit:
      cut.Begin = number(params.Offset, 0);
      break;
    case Paging::Cursor:
      cut.Begin = number(params.Cursor, 0);
      break;
  }
  cut.Begin = std::min(cut.Begin, n);
  cut.End = std::min(n, cut.Begin + cut.Size);
  if (style != Paging::PageNumber) cut.Page = cut.Begin / cut.Size + 1;
  if (cut.End < n) cut.Next = std::to_string(style == Paging::PageNumber ? cut.Page + 1 : cut.End);
  return cut;
}

void ReplaceTXTSet(Store& store, const std::string& zone, const std::string& name,
                   const std::vector<std::string>& values, int ttl) {
  auto had = store.TXT(name);
  for (const auto& v : had) {
    if (std::find(values.begin(), values.end(), v) == values.end()) store.Remove(name, "TXT", v);
  }
  for (const auto& v : values) {
    if (std::find(had.begin(), had.end(), v) == had.end()) store.Add({"", zone, name, "TXT", v, ttl, ""});
  }
}

std::string LinkNext(std::string_view url) { return "<" + std::string(url) + ">; rel=\"next\""; }

void SeedZones(Store& store) {
  // Fillers sort before example.test so that it sits on a later page.
  store.AddZone("11", "alpha.test");
  store.AddZone("12", "bravo.test");
  store.AddZone("13", "charlie.test");
  store.AddZone("21", "example.test");
  store.AddZone("22", "other.test");
}

namespace {

const std::map<std::string_view, void (*)(Server&)>& SetUps() {
  static const std::map<std::string_view, void (*)(Server&)> kSetUps = {
      {"hetzner", SetUpHetzner},   {"cloudflare", SetUpCloudflare}, {"digitalocean", SetUpDigitalOcean},
      {"desec", SetUpDeSEC},       {"vultr", SetUpVultr},           {"linode", SetUpLinode},
      {"scaleway", SetUpScaleway}, {"godaddy", SetUpGoDaddy},       {"ionos", SetUpIonos},
      {"route53", SetUpRoute53},   {"azuredns", SetUpAzureDNS},     {"gcloud", SetUpGCloud},
      {"inwx", SetUpINWX},         {"netcup", SetUpNetcup},         {"ovh", SetUpOVH},
      {"namecheap", SetUpNamecheap},
      {"axelname", SetUpAxelname},
      {"bookmyname", SetUpBookMyName},
      {"cloudns", SetUpClouDNS},
      {"ddnss", SetUpDDnss},
      {"dnsexit", SetUpDNSExit},
      {"dnshomede", SetUpDNSHomeDe},
      {"dode", SetUpDoDe},
      {"dreamhost", SetUpDreamHost},
      {"duckdns", SetUpDuckDNS},
      {"dyndnsfree", SetUpDynDnsFree},
      {"dynu", SetUpDynu},
      {"freemyip", SetUpFreeMyIP},
      {"hurricane", SetUpHurricane},
      {"internetbs", SetUpInternetBS},
      {"ipv64", SetUpIPv64},
      {"myaddr", SetUpMyAddr},
      {"mydnsjp", SetUpMyDNSJP},
      {"namesilo", SetUpNamesilo},
      {"rimuhosting", SetUpRimuHosting},
      {"selfhostde", SetUpSelfHostDe},
      {"sonic", SetUpSonic},
      {"syse", SetUpSyse},
      {"todaynic", SetUpTodayNIC},
      {"zoneedit", SetUpZoneEdit},
      {"zonomi", SetUpZonomi},
      {"anexia", SetUpAnexia},
      {"azion", SetUpAzion},
      {"binarylane", SetUpBinaryLane},
      {"checkdomain", SetUpCheckDomain},
      {"civo", SetUpCivo},
      {"czechia", SetUpCzechia},
      {"dnsimple", SetUpDNSimple},
      {"f5xc", SetUpF5XC},
      {"gandiv5", SetUpGandiV5},
      {"hostinger", SetUpHostinger},
      {"hosttech", SetUpHosttech},
      {"infomaniak", SetUpInfomaniak},
      {"ionoscloud", SetUpIonosCloud},
      {"liara", SetUpLiara},
      {"netlify", SetUpNetlify},
      {"netnod", SetUpNetnod},
      {"nodion", SetUpNodion},
      {"onecloudru", SetUpOneCloudRu},
      {"onlinenet", SetUpOnlineNet},
      {"rcodezero", SetUpRcodeZero},
      {"safedns", SetUpSafeDNS},
      {"timewebcloud", SetUpTimewebCloud},
      {"variomedia", SetUpVariomedia},
      {"vercel", SetUpVercel},
      {"yandex360", SetUpYandex360},
      {"active24", SetUpActive24},
      {"alidns", SetUpAliDNS},
      {"dnsmadeeasy", SetUpDNSMadeEasy},
      {"edgedns", SetUpEdgeDNS},
      {"nearlyfreespeech", SetUpNearlyFreeSpeech},
      {"oraclecloud", SetUpOracleCloud},
      {"edgeone", SetUpEdgeOne},
      {"tencentcloud", SetUpTencentCloud},
      {"transip", SetUpTransIP},
      {"websupport", SetUpWebsupport},
      {"conoha", SetUpConoHa},
      {"conohav3", SetUpConoHaV3},
      {"designate", SetUpDesignate},
      {"mythicbeasts", SetUpMythicBeasts},
      {"otc", SetUpOTC},
      {"rackspace", SetUpRackspace},
      {"selectel", SetUpSelectel},
      {"selectelv2", SetUpSelectelV2},
      {"ultradns", SetUpUltraDNS},
      {"vscale", SetUpVscale},
      {"yandexcloud", SetUpYandexCloud},
      {"bunny", SetUpBunny},
      {"mijnhost", SetUpMijnHost},
      {"ns1", SetUpNS1},
      {"porkbun", SetUpPorkbun},
      {"sakuracloud", SetUpSakuraCloud},
      {"servercow", SetUpServercow},
      {"edgecenter", SetUpGcore},
      {"gcore", SetUpGcore},
      {"leaseweb", SetUpLeaseweb},
      {"shellrent", SetUpShellrent},
      {"derak", SetUpDerak},
      {"webnamesca", SetUpWebnamesCA},
      {"hostingnl", SetUpHostingNL},
      {"octenium", SetUpOctenium},
      {"rainyun", SetUpRainyun},
      {"uniteddomains", SetUpUnitedDomains},
      {"alwaysdata", SetUpAlwaysdata},
      {"liquidweb", SetUpLiquidWeb},
      {"spaceship", SetUpSpaceship},
      {"arvancloud", SetUpArvanCloud},
      {"easydns", SetUpEasyDNS},
      {"ibmcloud", SetUpIBMCloud},
      {"limacity", SetUpLimaCity},
      {"luadns", SetUpLuaDNS},
      {"neodigit", SetUpTCPanel},
      {"regfish", SetUpRegfish},
      {"virtualname", SetUpTCPanel},
      {"zoneee", SetUpZoneee},
      {"hostingde", SetUpHostingDE},
      {"allinkl", SetUpAllInkl},
      {"corenetworks", SetUpCoreNetworks},
      {"domeneshop", SetUpDomeneshop},
      {"epik", SetUpEpik},
      {"glesys", SetUpGleSYS},
      {"namedotcom", SetUpNameDotCom},
      {"njalla", SetUpNjalla},
      {"simply", SetUpSimply},
      {"versio", SetUpVersio},
      {"httpnet", SetUpHTTPNet},
      {"joker", SetUpJoker},
      {"loopia", SetUpLoopia},
      {"technitium", SetUpTechnitium},
      {"infoblox", SetUpInfoblox},
      {"plesk", SetUpPlesk},
      {"vinyldns", SetUpVinylDNS},
      {"mailinabox", SetUpMailInABox},
      {"directadmin", SetUpDirectAdmin},
      {"vegadns", SetUpVegaDNS},
      {"efficientip", SetUpEfficientIP},
      {"ispconfig", SetUpISPConfig},
      {"cpanel", SetUpCPanel},
      {"bluecat", SetUpBlueCat},
      {"bindman", SetUpBindman},
      {"gravity", SetUpGravity},
      {"mittwald", SetUpMittwald},
      {"yandex", SetUpYandex},
      {"beget", SetUpBeget},
      {"autodns", SetUpAutoDNS},
      {"gigahostno", SetUpGigahostNo},
      {"wedos", SetUpWedos},
      {"metaname", SetUpMetaname},
      {"gandi", SetUpGandi},
      {"regru", SetUpRegRu},
      {"ispconfigddns", SetUpISPConfigDDNS},
      {"keyhelp", SetUpKeyHelp},
      {"manageengine", SetUpManageEngine},
      {"bluecatv2", SetUpBlueCatV2},
      {"cloudru", SetUpCloudRu},
      {"vkcloud", SetUpVKCloud},
      {"nicru", SetUpNicRu},
      {"namesurfer", SetUpNameSurfer},
      {"lightsail", SetUpLightsail},
      {"huaweicloud", SetUpHuaweiCloud},
      {"volcengine", SetUpVolcengine},
      {"baiducloud", SetUpBaiduCloud},
      {"exoscale", SetUpExoscale},
      {"aliesa", SetUpAliESA},
      {"constellix", SetUpConstellix},
      {"metaregistrar", SetUpMetaregistrar},
      {"clouddns", SetUpCloudDNS},
      {"hyperone", SetUpHyperOne},
      {"nifcloud", SetUpNifcloud},
      {"jdcloud", SetUpJDCloud},
      {"ucloud", SetUpUCloud},
  };
  return kSetUps;
}

}  // namespace

std::vector<std::string> Codes() {
  std::vector<std::string> out;
  for (const auto& [code, setup] : SetUps()) out.emplace_back(code);
  return out;
}

std::unique_ptr<Server> Server::Start(std::string_view code, const base::Clock& clock) {
  std::unique_ptr<Server> s(new Server(clock));
  SeedZones(s->store_);
  auto it = SetUps().find(code);
  if (it == SetUps().end()) return nullptr;
  Server* self = s.get();
  // Routes are complete before serving; answers that name the fake's own
  // address read Root() when they run.
  it->second(*s);
  httpd::Handler routes = s->router_.AsHandler();
  auto listened = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = [self, routes](httpd::Request& req,
                                                                                         httpd::Response& res) {
    std::optional<fault> f;
    {
      std::lock_guard lock(self->mu_);
      self->requests_++;
      f = self->fault_;
    }
    if (f && f->When && !f->When(req)) f.reset();
    if (f) {
      if (!f->RetryAfter.empty()) res.Header().Set("Retry-After", f->RetryAfter);
      res.Header().Set("Content-Type", f->ContentType);
      res.WriteHeader(f->Status);
      res.Write(f->Body);
      return;
    }
    routes(req, res);
  }});
  if (!listened) return nullptr;
  s->server_ = std::move(*listened);
  s->root_ = "http://" + s->server_->Addr();
  return s;
}

Server::~Server() { server_.reset(); }

void Server::SetFault(int status, std::string content_type, std::string body, std::string retry_after) {
  std::lock_guard lock(mu_);
  fault_ = fault{status, std::move(content_type), std::move(body), std::move(retry_after), {}};
}

void Server::SetFaultWhen(std::function<bool(httpd::Request&)> when, int status, std::string content_type,
                          std::string body) {
  std::lock_guard lock(mu_);
  fault_ = fault{status, std::move(content_type), std::move(body), "", std::move(when)};
}

void Server::ClearFault() {
  std::lock_guard lock(mu_);
  fault_.reset();
}

int Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string Server::Material(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : material_) {
    if (k == name) return v;
  }
  return "";
}

void Server::SetMaterial(std::string name, std::string value) {
  std::lock_guard lock(mu_);
  material_.emplace_back(std::move(name), std::move(value));
}

}  // namespace quorvane::acme::providers::fake
