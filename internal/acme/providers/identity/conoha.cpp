// ConoHa (v2 cloud) DNS API v1 with a token from its Identity v2.0 (tenant
// id, API user and password), at the region's endpoints. Follows
// www.conoha.jp/docs/ ("identity-post_tokens", "paas-dns-list-domains",
// "paas-dns-list-records-in-a-domain", "paas-dns-create-record",
// "paas-dns-delete-a-record") and doc.conoha.jp/api-vps2/.

#include <nlohmann/json.hpp>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/conoha.h"
#include "acme/providers/identity.h"

namespace quorvane::acme::providers {

PlainRecordsAPI ConoHaCalls(std::string dns, int ttl, std::string_view id_key_view) {
  const std::string id_key(id_key_view);
  auto records = [dns](const ZoneRef& z) { return dns + "/v1/domains/" + URLEscape(z.ID) + "/records"; };
  return PlainRecordsAPI{
      .FindZone = [dns, id_key](const base::Context& ctx, const API& api, std::string_view fqdn) -> Result<ZoneRef> {
        QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "find zone", Get(dns + "/v1/domains")));
        QV_ASSIGN_OR_RETURN(auto zones, ArrayAt(api, "find zone", j, "domains", "domains"));
        return ZoneFromListing(api, fqdn, zones, "name", id_key);
      },
      .Create = [records, ttl](const ZoneRef& z, const std::string&, const std::string& fqdn, const std::string& value) {
        return JSONRequest("POST", records(z), {{"name", fqdn + "."}, {"type", "TXT"}, {"data", value}, {"ttl", ttl}});
      },
      .List = [records](const base::Context& ctx, const API& api, const ZoneRef& z,
                        const std::string&) -> Result<std::vector<nlohmann::json>> {
        QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, "list records", Get(records(z))));
        return ArrayAt(api, "list records", j, "records", "records");
      },
      .Fields = {.ID = id_key == "uuid" ? "uuid" : "id", .Value = "data"},
      .FullNames = true,
      .DeleteURL = [records](const ZoneRef& z, const std::string& id) { return records(z) + "/" + URLEscape(id); },
  };
}

Result<std::string> ConoHaRegion(const Vars& v, std::string_view var, std::string_view fallback) {
  std::string region = v.Or(var, fallback);
  for (char c : region) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return Error(std::string(var) + ": not a region name: " + BodySnippet(region));
    }
  }
  return region;
}

Result<std::unique_ptr<DNSProvider>> MakeConoHa(const Build& b, const ConoHaCloud& cloud) {
  const std::string p(cloud.Prefix);
  KeystoneProvider::Config c;
  c.Cred.Version = cloud.Version;
  QV_ASSIGN_OR_RETURN(c.Cred.ProjectID, b.V.Require(p + "_TENANT_ID"));
  std::string& user = cloud.Version == KeystoneVersion::V2 ? c.Cred.UserName : c.Cred.UserID;
  QV_ASSIGN_OR_RETURN(user, b.V.Require(p + std::string(cloud.UserVar)));
  QV_ASSIGN_OR_RETURN(c.Cred.Password, b.V.Require(p + "_API_PASSWORD"));
  QV_ASSIGN_OR_RETURN(std::string region, ConoHaRegion(b.V, p + "_REGION", cloud.Region));
  const std::string code(cloud.Code);
  const std::string version = cloud.Version == KeystoneVersion::V2 ? "/v2.0" : "/v3";
  c.Cred.URL = WithoutTrailingSlash(b.BaseURL(code + "-identity", "https://identity." + region + ".conoha.io" + version));
  c.Fixed = WithoutTrailingSlash(b.BaseURL(code, "https://dns-service." + region + ".conoha.io"));
  QV_ASSIGN_OR_RETURN(auto settings, ReadRESTSettings(b, code, p, {.TTL = 60, .MinTTL = 60}));
  settings.Api.SetErrorText(OAuthErrorText);
  c.Change = PlainRecordsChange(
      [ttl = settings.TTL, id_key = std::string(cloud.IDKey)](const std::string& dns) { return ConoHaCalls(dns, ttl, id_key); });
  return std::unique_ptr<DNSProvider>(std::make_unique<KeystoneProvider>(std::move(c), std::move(settings), b.Clock));
}

DNSProviderFactory ConoHaFactory(const BuiltinOptions& options) {
  return MakeFactory("conoha", options, [](const Build& b) {
    return MakeConoHa(b, {.Code = "conoha", .Prefix = "CONOHA", .Version = KeystoneVersion::V2,
                          .UserVar = "_API_USERNAME", .Region = "tyo1", .IDKey = "id"});
  });
}

}  // namespace quorvane::acme::providers
