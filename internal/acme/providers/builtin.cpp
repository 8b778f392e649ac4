#include "acme/providers/providers.h"

#include <algorithm>
#include <map>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/strings.h"
#include "dns/dns.h"

namespace quorvane::acme::providers {
namespace {

using FactoryFunc = DNSProviderFactory (*)(const BuiltinOptions&);

const std::map<std::string_view, FactoryFunc>& Integrations() {
  static const std::map<std::string_view, FactoryFunc> m = {
      {"acme-dns", ACMEDNSFactory},   {"azuredns", AzureDNSFactory}, {"cloudflare", CloudflareFactory},
      {"axelname", AxelnameFactory},
      {"bookmyname", BookMyNameFactory},
      {"cloudns", ClouDNSFactory},
      {"ddnss", DDnssFactory},
      {"desec", DeSECFactory},        {"digitalocean", DigitalOceanFactory},
      {"dnsexit", DNSExitFactory},
      {"dnshomede", DNSHomeDeFactory},
      {"dode", DoDeFactory},
      {"dreamhost", DreamHostFactory},
      {"duckdns", DuckDNSFactory},
      {"dyndnsfree", DynDnsFreeFactory},
      {"dynu", DynuFactory},
      {"exec", ExecFactory},          {"gcloud", GCloudFactory},     {"godaddy", GoDaddyFactory},
      {"freemyip", FreeMyIPFactory},
      {"hetzner", HetznerFactory},    {"httpreq", HTTPReqFactory},   {"inwx", INWXFactory},
      {"hurricane", HurricaneFactory},
      {"internetbs", InternetBSFactory},
      {"anexia", AnexiaFactory},
      {"azion", AzionFactory},
      {"binarylane", BinaryLaneFactory},
      {"checkdomain", CheckdomainFactory},
      {"civo", CivoFactory},
      {"czechia", CzechiaFactory},
      {"dnsimple", DNSimpleFactory},
      {"f5xc", F5XCFactory},
      {"gandiv5", GandiV5Factory},
      {"hostinger", HostingerFactory},
      {"hosttech", HosttechFactory},
      {"ionos", IonosFactory},        {"linode", LinodeFactory},     {"manual", ManualFactory},
      {"ipv64", IPv64Factory},
      {"myaddr", MyAddrFactory},
      {"mydnsjp", MyDNSJPFactory},
      {"namecheap", NamecheapFactory}, {"netcup", NetcupFactory},    {"ovh", OVHFactory},
      {"namesilo", NamesiloFactory},
      {"pdns", PDNSFactory},          {"rfc2136", RFC2136Factory},   {"route53", Route53Factory},
      {"rimuhosting", RimuHostingFactory},
      {"scaleway", ScalewayFactory},  {"vultr", VultrFactory},
      {"selfhostde", SelfHostDeFactory},
      {"sonic", SonicFactory},
      {"syse", SyseFactory},
      {"todaynic", TodayNICFactory},
      {"zoneedit", ZoneEditFactory},
      {"zonomi", ZonomiFactory},
      {"infomaniak", InfomaniakFactory},
      {"ionoscloud", IonosCloudFactory},
      {"liara", LiaraFactory},
      {"netlify", NetlifyFactory},
      {"onecloudru", OneCloudRuFactory},
      {"onlinenet", OnlineNetFactory},
      {"netnod", NetnodFactory},
      {"nodion", NodionFactory},
      {"rcodezero", RcodeZeroFactory},
      {"safedns", SafeDNSFactory},
      {"timewebcloud", TimewebCloudFactory},
      {"variomedia", VariomediaFactory},
      {"vercel", VercelFactory},
      {"yandex360", Yandex360Factory},
      {"active24", Active24Factory},
      {"alidns", AliDNSFactory},
      {"dnsmadeeasy", DNSMadeEasyFactory},
      {"edgedns", EdgeDNSFactory},
      {"nearlyfreespeech", NearlyFreeSpeechFactory},
      {"oraclecloud", OracleCloudFactory},
      {"edgeone", EdgeOneFactory},
      {"tencentcloud", TencentCloudFactory},
      {"transip", TransIPFactory},
      {"websupport", WebsupportFactory},
      {"conoha", ConoHaFactory},
      {"conohav3", ConoHaV3Factory},
      {"designate", DesignateFactory},
      {"mythicbeasts", MythicBeastsFactory},
      {"otc", OTCFactory},
      {"rackspace", RackspaceFactory},
      {"selectel", SelectelFactory},
      {"selectelv2", SelectelV2Factory},
      {"ultradns", UltraDNSFactory},
      {"vscale", VscaleFactory},
      {"yandexcloud", YandexCloudFactory},
      {"bunny", BunnyFactory},
      {"mijnhost", MijnHostFactory},
      {"ns1", NS1Factory},
      {"porkbun", PorkbunFactory},
      {"sakuracloud", SakuraCloudFactory},
      {"servercow", ServercowFactory},
      {"edgecenter", EdgeCenterFactory},
      {"gcore", GcoreFactory},
      {"leaseweb", LeasewebFactory},
      {"shellrent", ShellrentFactory},
      {"derak", DerakFactory},
      {"webnamesca", WebnamesCAFactory},
      {"hostingnl", HostingNLFactory},
      {"octenium", OcteniumFactory},
      {"rainyun", RainyunFactory},
      {"uniteddomains", UnitedDomainsFactory},
      {"alwaysdata", AlwaysdataFactory},
      {"liquidweb", LiquidWebFactory},
      {"spaceship", SpaceshipFactory},
      {"arvancloud", ArvanCloudFactory},
      {"easydns", EasyDNSFactory},
      {"ibmcloud", IBMCloudFactory},
      {"limacity", LimaCityFactory},
      {"luadns", LuaDNSFactory},
      {"neodigit", NeodigitFactory},
      {"regfish", RegfishFactory},
      {"virtualname", VirtualnameFactory},
      {"zoneee", ZoneeeFactory},
      {"hostingde", HostingDEFactory},
      {"allinkl", AllInklFactory},
      {"corenetworks", CoreNetworksFactory},
      {"domeneshop", DomeneshopFactory},
      {"epik", EpikFactory},
      {"glesys", GleSYSFactory},
      {"namedotcom", NameDotComFactory},
      {"njalla", NjallaFactory},
      {"simply", SimplyFactory},
      {"versio", VersioFactory},
      {"httpnet", HTTPNetFactory},
      {"joker", JokerFactory},
      {"loopia", LoopiaFactory},
      {"technitium", TechnitiumFactory},
      {"infoblox", InfobloxFactory},
      {"plesk", PleskFactory},
      {"vinyldns", VinylDNSFactory},
      {"mailinabox", MailInABoxFactory},
      {"directadmin", DirectAdminFactory},
      {"vegadns", VegaDNSFactory},
      {"efficientip", EfficientIPFactory},
      {"ispconfig", ISPConfigFactory},
      {"cpanel", CPanelFactory},
      {"bluecat", BlueCatFactory},
      {"bindman", BindmanFactory},
      {"gravity", GravityFactory},
      {"mittwald", MittwaldFactory},
      {"yandex", YandexFactory},
      {"beget", BegetFactory},
      {"autodns", AutoDNSFactory},
      {"gigahostno", GigahostNoFactory},
      {"wedos", WedosFactory},
      {"metaname", MetanameFactory},
      {"gandi", GandiFactory},
      {"regru", RegRuFactory},
      {"ispconfigddns", ISPConfigDDNSFactory},
      {"keyhelp", KeyHelpFactory},
      {"manageengine", ManageEngineFactory},
      {"bluecatv2", BlueCatV2Factory},
      {"cloudru", CloudRuFactory},
      {"vkcloud", VKCloudFactory},
      {"nicru", NicRuFactory},
      {"namesurfer", NameSurferFactory},
      {"lightsail", LightsailFactory},
      {"huaweicloud", HuaweiCloudFactory},
      {"volcengine", VolcengineFactory},
      {"baiducloud", BaiduCloudFactory},
      {"exoscale", ExoscaleFactory},
      {"aliesa", AliESAFactory},
      {"constellix", ConstellixFactory},
      {"metaregistrar", MetaregistrarFactory},
      {"clouddns", CloudDNSFactory},
      {"hyperone", HyperOneFactory},
      {"nifcloud", NifcloudFactory},
      {"jdcloud", JDCloudFactory},
      {"ucloud", UCloudFactory},
  };
  return m;
}

// A catalogue provider that this program cannot drive yet: it still
// declares the catalogue's variables, so a credential for it is checked the
// same way, and construction fails naming the code.
DNSProviderFactory WithoutIntegration(const std::string& code, const BuiltinOptions& options) {
  return MakeFactory(code, options, [code](const Build&) -> Result<std::unique_ptr<DNSProvider>> {
    return Error("the DNS provider " + base::Quote(code) +
                 " is in the catalogue, but this version has no integration for it yet; choose another provider, "
                 "or drive it through the exec or httpreq provider");
  });
}

std::vector<std::string> CatalogueCodes() {
  std::vector<std::string> codes;
  for (const auto& p : dns::All()) codes.push_back(p.Code);
  std::sort(codes.begin(), codes.end());
  return codes;
}

}  // namespace

std::vector<DNSProviderFactory> BuiltinProviders(const BuiltinOptions& options) {
  std::vector<DNSProviderFactory> out;
  for (const auto& code : CatalogueCodes()) {
    if (auto it = Integrations().find(code); it != Integrations().end()) {
      out.push_back(it->second(options));
    } else if (auto retired = RetiredOrAliasFactory(code, options)) {
      out.push_back(std::move(*retired));
    } else {
      out.push_back(WithoutIntegration(code, options));
    }
  }
  return out;
}

void RegisterBuiltins(DNSProviderRegistry& registry, const BuiltinOptions& options) {
  for (auto& f : BuiltinProviders(options)) registry.Register(std::move(f));
}

std::vector<std::string> CodesWithIntegration() {
  std::vector<std::string> out;
  for (const auto& [code, make] : Integrations()) out.emplace_back(code);
  return out;
}

std::vector<std::string> CodesWithoutIntegration() {
  std::vector<std::string> out;
  for (const auto& code : CatalogueCodes()) {
    if (!Integrations().contains(code) && !RetiredOrAliasFactory(code, {})) out.push_back(code);
  }
  return out;
}

}  // namespace quorvane::acme::providers
