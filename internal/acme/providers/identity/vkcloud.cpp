// VK Cloud's public DNS API with a token from its OpenStack Keystone v3
// (the account's e-mail and password in the users' domain, scoped to the
// project), both endpoints overridable for private clouds. The record
// model follows the provider's own resource reference (vk-cs
// "vkcs_publicdns_zone" and "vkcs_publicdns_record": a zone's uuid and
// name, TXT records with name, content and ttl). No page of the REST
// paths could be found; they are the public DNS API's collections as
// described to us: GET <endpoint>/v2/dns/ lists the zones ("uuid",
// "zone"), <endpoint>/v2/dns/<zone>/txt/ lists and creates TXT records,
// <endpoint>/v2/dns/<zone>/txt/<record> deletes one; X-Auth-Token
// carries the token.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/identity.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kVKDNS = "https://mcs.mail.ru/public-dns";
constexpr std::string_view kVKIdentity = "https://infra.mail.ru:35357/v3/";

PlainRecordsAPI VKCloudCalls(const std::string& dns, int ttl) {
  auto records = [dns](const ZoneRef& z) { return dns + "/v2/dns/" + URLEscape(z.ID) + "/txt/"; };
  return PlainRecordsAPI{
      .FindZone = [dns](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
        QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(dns + "/v2/dns/")));
        if (!j.is_array()) return api.Fail("find zone", "the answer is no list of zones: " + Shown(j));
        return ZoneFromListing(api, fqdn, j.get<std::vector<nlohmann::json>>(), "zone", "uuid");
      },
      .Create = [records, ttl](const ZoneRef& z, const std::string& rel, const std::string&, const std::string& value) {
        return JSONRequest("POST", records(z), {{"name", rel.empty() ? "@" : rel}, {"content", value}, {"ttl", ttl}});
      },
      .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                        const std::string&) -> Result<std::vector<nlohmann::json>> {
        QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
        if (!j.is_array()) return api.Fail("list records", "the answer is no list of records: " + Shown(j));
        // Each listed record is a TXT record of this collection.
        std::vector<nlohmann::json> out;
        for (auto r : j) {
          if (r.is_object()) r["type"] = "TXT";
          out.push_back(std::move(r));
        }
        return out;
      },
      .Fields = {.ID = "uuid", .Name = "name", .Type = "type", .Value = "content", .TTL = "ttl"},
      .FullNames = false,
      .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + URLEscape(id); },
  };
}

}  // namespace

DNSProviderFactory VKCloudFactory(const BuiltinOptions& options) {
  return MakeFactory("vkcloud", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    KeystoneProvider::Config c;
    c.Cred.Version = KeystoneVersion::V3;
    QV_ASSIGN_OR_RETURN(c.Cred.ProjectID, b.V.Require("VK_CLOUD_PROJECT_ID"));
    QV_ASSIGN_OR_RETURN(c.Cred.UserName, b.V.Require("VK_CLOUD_USERNAME"));
    QV_ASSIGN_OR_RETURN(c.Cred.Password, b.V.Require("VK_CLOUD_PASSWORD"));
    c.Cred.UserDomainName = b.V.Or("VK_CLOUD_DOMAIN_NAME", "users");
    QV_ASSIGN_OR_RETURN(c.Cred.URL, APIAddress(b, "VK_CLOUD_IDENTITY_ENDPOINT", "vkcloud-identity", kVKIdentity));
    QV_ASSIGN_OR_RETURN(c.Fixed, APIAddress(b, "VK_CLOUD_DNS_ENDPOINT", "vkcloud", kVKDNS));
    QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, "vkcloud", "VK_CLOUD", {.TTL = 60}));
    settings.Api.SetErrorText(OAuthErrorText);
    c.Change = PlainRecordsChange([ttl = settings.TTL](const std::string& dns) { return VKCloudCalls(dns, ttl); });
    return std::unique_ptr<DNSProvider>(std::make_unique<KeystoneProvider>(std::move(c), std::move(settings), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
