#pragma once

// The factory of each integration; included by acme/providers/*.cpp only.

#include <optional>
#include <string_view>

#include "acme/dns_provider.h"
#include "acme/providers/providers.h"

namespace quorvane::acme::providers {

DNSProviderFactory ACMEDNSFactory(const BuiltinOptions& options);
DNSProviderFactory AxelnameFactory(const BuiltinOptions& options);
DNSProviderFactory AzureDNSFactory(const BuiltinOptions& options);
// The azuredns integration under the older code "azure", from that code's variables.
DNSProviderFactory AzureAliasFactory(const BuiltinOptions& options);
DNSProviderFactory BookMyNameFactory(const BuiltinOptions& options);
DNSProviderFactory AnexiaFactory(const BuiltinOptions& options);
DNSProviderFactory AzionFactory(const BuiltinOptions& options);
DNSProviderFactory BinaryLaneFactory(const BuiltinOptions& options);
DNSProviderFactory CheckdomainFactory(const BuiltinOptions& options);
DNSProviderFactory CivoFactory(const BuiltinOptions& options);
DNSProviderFactory CloudflareFactory(const BuiltinOptions& options);
DNSProviderFactory ClouDNSFactory(const BuiltinOptions& options);
DNSProviderFactory DDnssFactory(const BuiltinOptions& options);
DNSProviderFactory DeSECFactory(const BuiltinOptions& options);
DNSProviderFactory DigitalOceanFactory(const BuiltinOptions& options);
DNSProviderFactory DNSExitFactory(const BuiltinOptions& options);
DNSProviderFactory DNSHomeDeFactory(const BuiltinOptions& options);
DNSProviderFactory DoDeFactory(const BuiltinOptions& options);
DNSProviderFactory DreamHostFactory(const BuiltinOptions& options);
DNSProviderFactory DuckDNSFactory(const BuiltinOptions& options);
DNSProviderFactory DynDnsFreeFactory(const BuiltinOptions& options);
DNSProviderFactory DynuFactory(const BuiltinOptions& options);
DNSProviderFactory ExecFactory(const BuiltinOptions& options);
DNSProviderFactory FreeMyIPFactory(const BuiltinOptions& options);
DNSProviderFactory CzechiaFactory(const BuiltinOptions& options);
DNSProviderFactory DNSimpleFactory(const BuiltinOptions& options);
DNSProviderFactory F5XCFactory(const BuiltinOptions& options);
DNSProviderFactory GandiV5Factory(const BuiltinOptions& options);
DNSProviderFactory GCloudFactory(const BuiltinOptions& options);
DNSProviderFactory GoDaddyFactory(const BuiltinOptions& options);
DNSProviderFactory HetznerFactory(const BuiltinOptions& options);
DNSProviderFactory HostingerFactory(const BuiltinOptions& options);
DNSProviderFactory HosttechFactory(const BuiltinOptions& options);
DNSProviderFactory HTTPReqFactory(const BuiltinOptions& options);
DNSProviderFactory HurricaneFactory(const BuiltinOptions& options);
DNSProviderFactory InternetBSFactory(const BuiltinOptions& options);
DNSProviderFactory INWXFactory(const BuiltinOptions& options);
DNSProviderFactory IonosFactory(const BuiltinOptions& options);
DNSProviderFactory IPv64Factory(const BuiltinOptions& options);
DNSProviderFactory InfomaniakFactory(const BuiltinOptions& options);
DNSProviderFactory IonosCloudFactory(const BuiltinOptions& options);
DNSProviderFactory LiaraFactory(const BuiltinOptions& options);
DNSProviderFactory LinodeFactory(const BuiltinOptions& options);
DNSProviderFactory ManualFactory(const BuiltinOptions& options);
DNSProviderFactory MyAddrFactory(const BuiltinOptions& options);
DNSProviderFactory MyDNSJPFactory(const BuiltinOptions& options);
DNSProviderFactory NamecheapFactory(const BuiltinOptions& options);
DNSProviderFactory NamesiloFactory(const BuiltinOptions& options);
DNSProviderFactory NetcupFactory(const BuiltinOptions& options);
DNSProviderFactory NetlifyFactory(const BuiltinOptions& options);
DNSProviderFactory NetnodFactory(const BuiltinOptions& options);
DNSProviderFactory NodionFactory(const BuiltinOptions& options);
DNSProviderFactory OneCloudRuFactory(const BuiltinOptions& options);
DNSProviderFactory OnlineNetFactory(const BuiltinOptions& options);
DNSProviderFactory OVHFactory(const BuiltinOptions& options);
DNSProviderFactory PDNSFactory(const BuiltinOptions& options);
DNSProviderFactory RcodeZeroFactory(const BuiltinOptions& options);
DNSProviderFactory RFC2136Factory(const BuiltinOptions& options);
DNSProviderFactory RimuHostingFactory(const BuiltinOptions& options);
DNSProviderFactory Route53Factory(const BuiltinOptions& options);
DNSProviderFactory SafeDNSFactory(const BuiltinOptions& options);
DNSProviderFactory ScalewayFactory(const BuiltinOptions& options);
DNSProviderFactory SelfHostDeFactory(const BuiltinOptions& options);
DNSProviderFactory SonicFactory(const BuiltinOptions& options);
DNSProviderFactory SyseFactory(const BuiltinOptions& options);
DNSProviderFactory TodayNICFactory(const BuiltinOptions& options);
DNSProviderFactory VultrFactory(const BuiltinOptions& options);
DNSProviderFactory ZoneEditFactory(const BuiltinOptions& options);
DNSProviderFactory ZonomiFactory(const BuiltinOptions& options);
DNSProviderFactory TimewebCloudFactory(const BuiltinOptions& options);
DNSProviderFactory VariomediaFactory(const BuiltinOptions& options);
DNSProviderFactory VercelFactory(const BuiltinOptions& options);
DNSProviderFactory Yandex360Factory(const BuiltinOptions& options);
// Behind an identity service: Keystone, OAuth 2.0 or self-signed tokens.
DNSProviderFactory ConoHaFactory(const BuiltinOptions& options);
DNSProviderFactory ConoHaV3Factory(const BuiltinOptions& options);
DNSProviderFactory DesignateFactory(const BuiltinOptions& options);
DNSProviderFactory MythicBeastsFactory(const BuiltinOptions& options);
DNSProviderFactory OTCFactory(const BuiltinOptions& options);
DNSProviderFactory RackspaceFactory(const BuiltinOptions& options);
DNSProviderFactory SelectelFactory(const BuiltinOptions& options);
DNSProviderFactory SelectelV2Factory(const BuiltinOptions& options);
DNSProviderFactory UltraDNSFactory(const BuiltinOptions& options);
DNSProviderFactory VscaleFactory(const BuiltinOptions& options);
DNSProviderFactory YandexCloudFactory(const BuiltinOptions& options);

// Key headers, basic auth or keys in the body.
DNSProviderFactory BunnyFactory(const BuiltinOptions& options);
DNSProviderFactory EdgeCenterFactory(const BuiltinOptions& options);
DNSProviderFactory GcoreFactory(const BuiltinOptions& options);
DNSProviderFactory LeasewebFactory(const BuiltinOptions& options);
DNSProviderFactory ShellrentFactory(const BuiltinOptions& options);
DNSProviderFactory DerakFactory(const BuiltinOptions& options);
DNSProviderFactory WebnamesCAFactory(const BuiltinOptions& options);
DNSProviderFactory HostingNLFactory(const BuiltinOptions& options);
DNSProviderFactory OcteniumFactory(const BuiltinOptions& options);
DNSProviderFactory RainyunFactory(const BuiltinOptions& options);
DNSProviderFactory UnitedDomainsFactory(const BuiltinOptions& options);
DNSProviderFactory AlwaysdataFactory(const BuiltinOptions& options);
DNSProviderFactory LiquidWebFactory(const BuiltinOptions& options);
DNSProviderFactory SpaceshipFactory(const BuiltinOptions& options);
DNSProviderFactory ArvanCloudFactory(const BuiltinOptions& options);
DNSProviderFactory EasyDNSFactory(const BuiltinOptions& options);
DNSProviderFactory IBMCloudFactory(const BuiltinOptions& options);
DNSProviderFactory LimaCityFactory(const BuiltinOptions& options);
DNSProviderFactory LuaDNSFactory(const BuiltinOptions& options);
DNSProviderFactory NeodigitFactory(const BuiltinOptions& options);
DNSProviderFactory RegfishFactory(const BuiltinOptions& options);
DNSProviderFactory VirtualnameFactory(const BuiltinOptions& options);
DNSProviderFactory ZoneeeFactory(const BuiltinOptions& options);
DNSProviderFactory MijnHostFactory(const BuiltinOptions& options);
DNSProviderFactory NS1Factory(const BuiltinOptions& options);
DNSProviderFactory PorkbunFactory(const BuiltinOptions& options);
DNSProviderFactory SakuraCloudFactory(const BuiltinOptions& options);
DNSProviderFactory ServercowFactory(const BuiltinOptions& options);
DNSProviderFactory TechnitiumFactory(const BuiltinOptions& options);
DNSProviderFactory InfobloxFactory(const BuiltinOptions& options);
DNSProviderFactory PleskFactory(const BuiltinOptions& options);
DNSProviderFactory VinylDNSFactory(const BuiltinOptions& options);
DNSProviderFactory MailInABoxFactory(const BuiltinOptions& options);
DNSProviderFactory DirectAdminFactory(const BuiltinOptions& options);
DNSProviderFactory VegaDNSFactory(const BuiltinOptions& options);
DNSProviderFactory EfficientIPFactory(const BuiltinOptions& options);
DNSProviderFactory ISPConfigFactory(const BuiltinOptions& options);
DNSProviderFactory CPanelFactory(const BuiltinOptions& options);
DNSProviderFactory BlueCatFactory(const BuiltinOptions& options);
DNSProviderFactory BindmanFactory(const BuiltinOptions& options);
DNSProviderFactory GravityFactory(const BuiltinOptions& options);

// The factory of a retired code (refuses construction, saying why) or of an
// alias; nullopt for every other code.
std::optional<DNSProviderFactory> RetiredOrAliasFactory(std::string_view code, const BuiltinOptions& options);

// Signed-request integrations.
DNSProviderFactory Active24Factory(const BuiltinOptions& options);
DNSProviderFactory AliDNSFactory(const BuiltinOptions& options);
DNSProviderFactory DNSMadeEasyFactory(const BuiltinOptions& options);
DNSProviderFactory EdgeDNSFactory(const BuiltinOptions& options);
DNSProviderFactory NearlyFreeSpeechFactory(const BuiltinOptions& options);
DNSProviderFactory OracleCloudFactory(const BuiltinOptions& options);
DNSProviderFactory EdgeOneFactory(const BuiltinOptions& options);
DNSProviderFactory TencentCloudFactory(const BuiltinOptions& options);
DNSProviderFactory TransIPFactory(const BuiltinOptions& options);
DNSProviderFactory WebsupportFactory(const BuiltinOptions& options);
// Registrar and hosting APIs: XML-RPC, JSON bodies with the key inside.
DNSProviderFactory AllInklFactory(const BuiltinOptions& options);
DNSProviderFactory CoreNetworksFactory(const BuiltinOptions& options);
DNSProviderFactory DomeneshopFactory(const BuiltinOptions& options);
DNSProviderFactory EpikFactory(const BuiltinOptions& options);
DNSProviderFactory GleSYSFactory(const BuiltinOptions& options);
DNSProviderFactory NameDotComFactory(const BuiltinOptions& options);
DNSProviderFactory NjallaFactory(const BuiltinOptions& options);
DNSProviderFactory SimplyFactory(const BuiltinOptions& options);
DNSProviderFactory VersioFactory(const BuiltinOptions& options);
DNSProviderFactory HostingDEFactory(const BuiltinOptions& options);
DNSProviderFactory HTTPNetFactory(const BuiltinOptions& options);
DNSProviderFactory JokerFactory(const BuiltinOptions& options);
DNSProviderFactory LoopiaFactory(const BuiltinOptions& options);
// Registrar APIs signed per request, JSON-RPC and XML-RPC.
DNSProviderFactory WedosFactory(const BuiltinOptions& options);
DNSProviderFactory MetanameFactory(const BuiltinOptions& options);
DNSProviderFactory GandiFactory(const BuiltinOptions& options);
DNSProviderFactory RegRuFactory(const BuiltinOptions& options);

// Whole record sets and staged changes over REST.
DNSProviderFactory MittwaldFactory(const BuiltinOptions& options);

// More registrar and hosting APIs.
DNSProviderFactory YandexFactory(const BuiltinOptions& options);
DNSProviderFactory BegetFactory(const BuiltinOptions& options);
DNSProviderFactory AutoDNSFactory(const BuiltinOptions& options);
DNSProviderFactory GigahostNoFactory(const BuiltinOptions& options);

// Panels, identity-service clouds and IPAM servers of a later round.
DNSProviderFactory ISPConfigDDNSFactory(const BuiltinOptions& options);
DNSProviderFactory KeyHelpFactory(const BuiltinOptions& options);
DNSProviderFactory ManageEngineFactory(const BuiltinOptions& options);
DNSProviderFactory BlueCatV2Factory(const BuiltinOptions& options);
DNSProviderFactory CloudRuFactory(const BuiltinOptions& options);
DNSProviderFactory VKCloudFactory(const BuiltinOptions& options);
DNSProviderFactory NicRuFactory(const BuiltinOptions& options);
DNSProviderFactory NameSurferFactory(const BuiltinOptions& options);

// Signed-request integrations, second group.
DNSProviderFactory LightsailFactory(const BuiltinOptions& options);
DNSProviderFactory HuaweiCloudFactory(const BuiltinOptions& options);
DNSProviderFactory VolcengineFactory(const BuiltinOptions& options);
DNSProviderFactory BaiduCloudFactory(const BuiltinOptions& options);
DNSProviderFactory ExoscaleFactory(const BuiltinOptions& options);
DNSProviderFactory AliESAFactory(const BuiltinOptions& options);
DNSProviderFactory CloudDNSFactory(const BuiltinOptions& options);
DNSProviderFactory HyperOneFactory(const BuiltinOptions& options);

// Signed-request integrations: Constellix.
DNSProviderFactory ConstellixFactory(const BuiltinOptions& options);

// Registrar APIs, a further group.
DNSProviderFactory MetaregistrarFactory(const BuiltinOptions& options);

// Signed-request integrations, third group.
DNSProviderFactory NifcloudFactory(const BuiltinOptions& options);
DNSProviderFactory JDCloudFactory(const BuiltinOptions& options);
DNSProviderFactory UCloudFactory(const BuiltinOptions& options);

}  // namespace quorvane::acme::providers
