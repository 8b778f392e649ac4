// Azure DNS (public and private zones) through Azure Resource Manager,
// signed in as a service principal (client secret or certificate) or a
// managed identity.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "acme/providers/oauth.h"
#include "acme/providers/signing.h"
#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

struct azureCloud {
  std::string_view Name, Login, Management;
};
constexpr azureCloud kAzureClouds[] = {
    {"public", "https://login.microsoftonline.com", "https://management.azure.com"},
    {"china", "https://login.chinacloudapi.cn", "https://management.chinacloudapi.cn"},
    {"usgovernment", "https://login.microsoftonline.us", "https://management.usgovcloudapi.net"},
};
constexpr std::string_view kAzureMetadata = "http://169.254.169.254";

class azureProvider final : public DNSProvider {
 public:
  struct Config {
    std::string Code = "azuredns";
    std::string Login, Management, Metadata;
    std::string TenantID, ClientID, ClientSecret, CertificatePEM;
    bool ManagedIdentity = false;
    std::chrono::seconds MSITimeout{2};
    std::string Subscription, ResourceGroup, ZoneName;
    bool Private = false;
    int TTL = 60;
    PropagationTiming Timing;
  };

  azureProvider(Config c, const base::Clock& clock)
      : c_(std::move(c)), clock_(clock), api_(c_.Code, std::chrono::seconds(30)) {
    api_.SetErrorText(OAuthErrorText);
  }

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, true); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Change(ctx, ch, false); }
  PropagationTiming Timing() const override { return c_.Timing; }

 private:
  struct zoneRef {
    std::string ResourceGroup, Name;
  };

  std::string_view ZoneType() const { return c_.Private ? "privateDnsZones" : "dnsZones"; }
  std::string_view APIVersion() const { return c_.Private ? "2018-09-01" : "2018-05-01"; }

  Result<std::string> Token(const base::Context& ctx) {
    if (Fresh(token_, clock_)) return token_.Value;
    std::string scope = c_.Management + "/.default";
    if (c_.ManagedIdentity) {
      // The instance metadata service of the machine answers for its identity.
      httpc::Request req = Get(c_.Metadata + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                               URLEscape(c_.Management + "/") +
                               (c_.ClientID.empty() ? "" : "&client_id=" + URLEscape(c_.ClientID)));
      req.Header.emplace_back("Metadata", "true");
      API msi(c_.Code, c_.MSITimeout);
      QV_ASSIGN_OR_RETURN(auto j, msi.JSON(ctx, "sign in with the managed identity", std::move(req)));
      BearerToken t{StringAt(j, "access_token"), clock_.Now() + std::chrono::minutes(5)};
      if (t.Value.empty()) return api_.Fail("sign in with the managed identity", "no access token");
      token_ = std::move(t);
      return token_.Value;
    }
    std::string url = c_.Login + "/" + URLEscape(c_.TenantID) + "/oauth2/v2.0/token";
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "client_credentials"}, {"client_id", c_.ClientID}, {"scope", scope}};
    if (!c_.CertificatePEM.empty()) {
      QV_ASSIGN_OR_RETURN(std::string x5t, CertificateThumbprint(c_.CertificatePEM));
      QV_ASSIGN_OR_RETURN(std::string jti, base::RandomBytes(16));
      long long now = base::ToUnix(clock_.Now());
      nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"x5t", x5t}};
      nlohmann::json claims = {{"aud", url}, {"iss", c_.ClientID}, {"sub", c_.ClientID},
                               {"jti", Hex(jti)}, {"nbf", now}, {"exp", now + 600}};
      QV_ASSIGN_OR_RETURN(std::string jwt, RS256JWT(header.dump(), claims.dump(), c_.CertificatePEM));
      form.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
      form.emplace_back("client_assertion", jwt);
    } else {
      form.emplace_back("client_secret", c_.ClientSecret);
    }
    QV_ASSIGN_OR_RETURN(token_, FetchToken(ctx, api_, "sign in", url, form, clock_));
    return token_.Value;
  }

  Result<nlohmann::json> ARM(const base::Context& ctx, std::string_view step, httpc::Request req, bool allow_404,
                             bool* not_found) {
    QV_ASSIGN_OR_RETURN(std::string token, Token(ctx));
    req.Header.emplace_back("Authorization", "Bearer " + token);
    QV_ASSIGN_OR_RETURN(httpc::Response res, api_.Send(ctx, step, std::move(req)));
    if (allow_404 && res.Status == 404) {
      *not_found = true;
      return nlohmann::json();
    }
    if (res.Status < 200 || res.Status > 299) return api_.StatusError(step, res);
    if (base::TrimSpace(res.Body).empty()) return nlohmann::json::object();
    return ParseJSON(c_.Code, step, res.Body);
  }

  Result<zoneRef> FindZone(const base::Context& ctx, std::string_view fqdn) {
    if (!c_.ZoneName.empty() && !c_.ResourceGroup.empty()) return zoneRef{c_.ResourceGroup, Dotless(c_.ZoneName)};
    std::string url = c_.Management + "/subscriptions/" + URLEscape(c_.Subscription) +
                      (c_.ResourceGroup.empty() ? "" : "/resourceGroups/" + URLEscape(c_.ResourceGroup)) +
                      "/providers/Microsoft.Network/" + std::string(ZoneType()) + "?api-version=" +
                      std::string(APIVersion());
    std::vector<zoneRef> zones;
    for (int page = 0; !url.empty(); page++) {
      if (page >= kMaxPages) return api_.Fail("list zones", "too many pages");
      bool nf = false;
      QV_ASSIGN_OR_RETURN(auto j, ARM(ctx, "list zones", Get(url), false, &nf));
      if (!j.contains("value") || !j["value"].is_array()) return api_.Fail("list zones", "no zone list");
      for (const auto& z : j["value"]) {
        // ".../resourceGroups/<group>/providers/..." names the zone's group.
        std::string id = StringAt(z, "id");
        std::string group = c_.ResourceGroup;
        std::string lower = base::ToLowerASCII(id);
        if (auto at = lower.find("/resourcegroups/"); at != std::string::npos) {
          auto start = at + 16;
          group = id.substr(start, id.find('/', start) - start);
        }
        zones.push_back({group, Dotless(StringAt(z, "name"))});
      }
      url = StringAt(j, "nextLink");
      if (!url.starts_with(c_.Management + "/")) url.clear();
    }
    std::vector<std::string> names;
    for (const auto& z : zones) names.push_back(z.Name);
    auto best = c_.ZoneName.empty() ? LongestZone(fqdn, names) : std::optional<std::string>(Dotless(c_.ZoneName));
    for (const auto& z : zones) {
      if (best && z.Name == *best) return z;
    }
    return api_.Fail("find zone", "no zone of this subscription holds " + Dotless(fqdn));
  }

  Result<void> Change(const base::Context& ctx, const DNSChallenge& ch, bool add) {
    const std::string step = add ? "add TXT record" : "remove TXT record";
    QV_ASSIGN_OR_RETURN(zoneRef zone, FindZone(ctx, ch.FQDN));
    std::string rel = RelativeName(Dotless(ch.FQDN), zone.Name);
    std::string url = c_.Management + "/subscriptions/" + URLEscape(c_.Subscription) + "/resourceGroups/" +
                      URLEscape(zone.ResourceGroup) + "/providers/Microsoft.Network/" + std::string(ZoneType()) + "/" +
                      URLEscape(zone.Name) + "/TXT/" + URLEscape(rel.empty() ? "@" : rel) +
                      "?api-version=" + std::string(APIVersion());
    const char* ttl_key = c_.Private ? "ttl" : "TTL";
    const char* records_key = c_.Private ? "txtRecords" : "TXTRecords";

    bool not_found = false;
    QV_ASSIGN_OR_RETURN(auto current, ARM(ctx, "read TXT records", Get(url), true, &not_found));
    std::vector<std::string> values;
    int ttl = c_.TTL;
    if (!not_found && current.contains("properties") && current["properties"].is_object()) {
      const auto& props = current["properties"];
      if (props.contains(ttl_key) && props[ttl_key].is_number_integer()) ttl = props[ttl_key].get<int>();
      if (props.contains(records_key) && props[records_key].is_array()) {
        for (const auto& r : props[records_key]) {
          std::string joined;
          if (r.contains("value") && r["value"].is_array()) {
            for (const auto& part : r["value"]) {
              if (part.is_string()) joined += part.get<std::string>();
            }
          }
          values.push_back(joined);
        }
      }
    }
    auto it = std::find(values.begin(), values.end(), ch.Value);
    if (add == (it != values.end())) return Ok();
    if (add) {
      values.push_back(ch.Value);
    } else {
      values.erase(it);
    }
    if (values.empty()) {
      httpc::Request del;
      del.Method = "DELETE";
      del.URL = url;
      bool gone = false;
      QV_RETURN_IF_ERROR(ARM(ctx, step, std::move(del), true, &gone));
      return Ok();
    }
    nlohmann::json records = nlohmann::json::array();
    for (const auto& v : values) records.push_back({{"value", {v}}});
    nlohmann::json body = {{"properties", {{ttl_key, ttl}, {records_key, records}}}};
    bool nf = false;
    QV_RETURN_IF_ERROR(ARM(ctx, step, JSONRequest("PUT", url, body), false, &nf));
    return Ok();
  }

  Config c_;
  const base::Clock& clock_;
  API api_;
  BearerToken token_;
};

// The cloud named by AZURE_ENVIRONMENT (public when unset).
Result<const azureCloud*> AzureCloudOf(const Vars& vars) {
  std::string env = base::ToLowerASCII(vars.Or("AZURE_ENVIRONMENT", "public"));
  // Microsoft: "Microsoft Cloud Germany was closed on October 29th, 2021."
  if (env == "german") {
    return Error("AZURE_ENVIRONMENT: the Azure Germany cloud (german) was closed on 29 October 2021; its zones "
                 "now live in the public cloud, so use public");
  }
  for (const auto& k : kAzureClouds) {
    if (env == k.Name) return &k;
  }
  return Error("AZURE_ENVIRONMENT: must be public, usgovernment or china, not " + base::Quote(env));
}

}  // namespace

DNSProviderFactory AzureDNSFactory(const BuiltinOptions& options) {
  return MakeFactory("azuredns", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    azureProvider::Config c;
    QV_ASSIGN_OR_RETURN(const azureCloud* cloud, AzureCloudOf(b.V));
    c.Login = b.BaseURL("azuredns", cloud->Login);
    c.Management = b.BaseURL("azuredns", cloud->Management);
    c.Metadata = b.BaseURL("azuredns", kAzureMetadata);
    if (b.V.Get("AZURE_SERVICEDISCOVERY_FILTER")) {
      return Error("AZURE_SERVICEDISCOVERY_FILTER: zone discovery through Resource Graph is not supported; "
                   "set AZURE_RESOURCE_GROUP or AZURE_ZONE_NAME instead");
    }
    std::string method = base::ToLowerASCII(b.V.Or("AZURE_AUTH_METHOD", ""));
    c.ClientID = b.V.Or("AZURE_CLIENT_ID", "");
    if (method == "msi") {
      c.ManagedIdentity = true;
      QV_ASSIGN_OR_RETURN(c.MSITimeout, b.V.Seconds("AZURE_AUTH_MSI_TIMEOUT", 2));
      if (c.MSITimeout.count() == 0) c.MSITimeout = std::chrono::seconds(2);
    } else if (method.empty() || method == "env") {
      QV_ASSIGN_OR_RETURN(c.ClientID, b.V.Require("AZURE_CLIENT_ID"));
      QV_ASSIGN_OR_RETURN(c.TenantID, b.V.Require("AZURE_TENANT_ID"));
      if (auto path = b.V.Get("AZURE_CLIENT_CERTIFICATE_PATH")) {
        QV_ASSIGN_OR_RETURN(c.CertificatePEM, ReadVariableFile("AZURE_CLIENT_CERTIFICATE_PATH", *path));
      } else {
        auto secret = b.V.Get("AZURE_CLIENT_SECRET");
        if (!secret) return MissingVariables({"AZURE_CLIENT_SECRET", "AZURE_CLIENT_CERTIFICATE_PATH"});
        c.ClientSecret = *secret;
      }
    } else {
      return Error("AZURE_AUTH_METHOD: " + base::Quote(method) +
                   " is not supported; use env (client secret or certificate) or msi");
    }
    QV_ASSIGN_OR_RETURN(c.Subscription, b.V.Require("AZURE_SUBSCRIPTION_ID"));
    c.ResourceGroup = b.V.Or("AZURE_RESOURCE_GROUP", "");
    c.ZoneName = b.V.Or("AZURE_ZONE_NAME", "");
    QV_ASSIGN_OR_RETURN(c.Private, b.V.Bool("AZURE_PRIVATE_ZONE", false));
    QV_ASSIGN_OR_RETURN(c.TTL, b.V.Int("AZURE_TTL", 60));
    QV_ASSIGN_OR_RETURN(c.Timing, TimingOf(b.V, "AZURE", 120, 2));
    return std::unique_ptr<DNSProvider>(std::make_unique<azureProvider>(std::move(c), b.Clock));
  });
}

DNSProviderFactory AzureAliasFactory(const BuiltinOptions& options) {
  return MakeFactory("azure", options, [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
    azureProvider::Config c;
    c.Code = "azure";
    QV_ASSIGN_OR_RETURN(const azureCloud* cloud, AzureCloudOf(b.V));
    c.Login = b.BaseURL("azure", cloud->Login);
    c.Management = b.BaseURL("azure", cloud->Management);
    c.Metadata = b.V.Or("AZURE_METADATA_ENDPOINT", b.BaseURL("azure", kAzureMetadata));
    while (c.Metadata.ends_with('/')) c.Metadata.pop_back();
    if (auto parts = SplitURL(c.Metadata); !parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
      return Error("AZURE_METADATA_ENDPOINT: not an http or https address: " + base::Quote(c.Metadata));
    }
    c.ClientID = b.V.Or("AZURE_CLIENT_ID", "");
    // Without client credentials the machine's managed identity signs in,
    // through the instance metadata service.
    if (b.V.Get("AZURE_CLIENT_SECRET") || b.V.Get("AZURE_TENANT_ID")) {
      QV_ASSIGN_OR_RETURN(c.ClientID, b.V.Require("AZURE_CLIENT_ID"));
      QV_ASSIGN_OR_RETURN(c.TenantID, b.V.Require("AZURE_TENANT_ID"));
      QV_ASSIGN_OR_RETURN(c.ClientSecret, b.V.Require("AZURE_CLIENT_SECRET"));
    } else {
      c.ManagedIdentity = true;
    }
    QV_ASSIGN_OR_RETURN(c.Subscription, b.V.Require("AZURE_SUBSCRIPTION_ID"));
    QV_ASSIGN_OR_RETURN(c.ResourceGroup, b.V.Require("AZURE_RESOURCE_GROUP"));
    c.ZoneName = b.V.Or("AZURE_ZONE_NAME", "");
    QV_ASSIGN_OR_RETURN(c.Private, b.V.Bool("AZURE_PRIVATE_ZONE", false));
    QV_ASSIGN_OR_RETURN(c.TTL, b.V.Int("AZURE_TTL", 60));
    QV_ASSIGN_OR_RETURN(c.Timing, TimingOf(b.V, "AZURE", 120, 2));
    return std::unique_ptr<DNSProvider>(std::make_unique<azureProvider>(std::move(c), b.Clock));
  });
}

}  // namespace quorvane::acme::providers
