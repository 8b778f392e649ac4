#include "dns/dns.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::dns {
namespace {

bool HasSecretWord(const std::string& name) {
  for (const char* w : {"KEY", "SECRET", "TOKEN", "PASS", "CREDENTIAL"}) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

TEST(CatalogueTest, AllSortsByDisplayNameInByteOrder) {
  auto all = All();
  ASSERT_EQ(all.size(), 195u);
  for (std::size_t i = 1; i < all.size(); i++) {
    EXPECT_LT(all[i - 1].Name, all[i].Name) << "at " << i;
  }
  // Capitals and digits sort before every small letter.
  std::size_t allinkl = 0;
  for (std::size_t i = 0; i < all.size(); i++) {
    if (all[i].Name == "all-inkl") allinkl = i;
  }
  for (std::size_t i = 0; i < all.size(); i++) {
    char c = all[i].Name[0];
    bool upper_or_digit = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    EXPECT_EQ(upper_or_digit, i < allinkl) << all[i].Name;
  }
  EXPECT_EQ(all.front().Name, "1cloud");
  EXPECT_EQ(all.back().Name, "西部数码");
}

TEST(CatalogueTest, CodesAndNamesAreUniqueAndWellFormed) {
  std::set<std::string> codes, names;
  for (const auto& p : All()) {
    SCOPED_TRACE(p.Code);
    EXPECT_TRUE(codes.insert(p.Code).second);
    EXPECT_TRUE(names.insert(p.Name).second);
    for (char c : p.Code) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    // Providers without a web site of their own (exec, httpreq, manual) have none.
    EXPECT_TRUE(p.URL.empty() || p.URL.starts_with("https://") || p.URL.starts_with("http://")) << p.URL;
    // "v" and three dotted numbers.
    ASSERT_TRUE(p.Since.starts_with("v"));
    int dots = 0;
    for (char c : p.Since.substr(1)) {
      if (c == '.') dots++;
      else EXPECT_TRUE(c >= '0' && c <= '9');
    }
    EXPECT_EQ(dots, 2);
  }
}

TEST(CatalogueTest, RequiredFieldsComeFirstAndOnlyTheyAreSecret) {
  for (const auto& p : All()) {
    SCOPED_TRACE(p.Code);
    bool optional_seen = false;
    std::set<std::string> seen;
    for (const auto& f : p.Fields) {
      SCOPED_TRACE(f.EnvVar);
      EXPECT_TRUE(seen.insert(f.EnvVar).second) << "listed twice";
      EXPECT_FALSE(f.Label.empty());
      if (!f.Required) optional_seen = true;
      EXPECT_FALSE(f.Required && optional_seen) << "required field after an optional one";
      EXPECT_EQ(f.Secret, f.Required && HasSecretWord(f.EnvVar));
    }
  }
}

TEST(CatalogueTest, GetMatchesCodesExactly) {
  const struct {
    std::string_view name, code;
    bool found;
  } kCases[] = {
      {.name = "known", .code = "hetzner", .found = true},
      {.name = "capital letter", .code = "Hetzner", .found = false},
      {.name = "unknown", .code = "no-such-provider", .found = false},
      {.name = "empty", .code = "", .found = false},
      {.name = "trailing blank", .code = "hetzner ", .found = false},
      {.name = "first in stored order", .code = "acme-dns", .found = true},
      {.name = "last in stored order", .code = "zonomi", .found = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = Get(c.code);
    ASSERT_EQ(p.has_value(), c.found);
    if (p) {
      EXPECT_EQ(p->Code, c.code);
    }
  }
}

TEST(CatalogueTest, CredentialFieldCounts) {
  const struct {
    std::string_view code;
    std::size_t want;
  } kCases[] = {
      {"hetzner", 1}, {"cloudflare", 8}, {"rfc2136", 0}, {"manual", 0}, {"exec", 0},
      {"hyperone", 0}, {"route53", 9}, {"designate", 9}, {"acme-dns", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    auto p = Get(c.code);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->CredentialFields().size(), c.want);
  }
  EXPECT_TRUE(Get("exec")->Fields.empty());
  EXPECT_TRUE(Get("manual")->Fields.empty());
  EXPECT_FALSE(Get("rfc2136")->Fields.empty());
  EXPECT_FALSE(Get("hyperone")->Fields.empty());
}

TEST(CatalogueTest, NotableSecretFlags) {
  const struct {
    std::string_view name, code, var;
    bool secret;
  } kCases[] = {
      {.name = "credential pairs", .code = "dnshomede", .var = "DNSHOMEDE_CREDENTIALS", .secret = true},
      {.name = "credential pairs", .code = "syse", .var = "SYSE_CREDENTIALS", .secret = true},
      {.name = "credential id", .code = "designate", .var = "OS_APPLICATION_CREDENTIAL_ID", .secret = true},
      {.name = "credential name", .code = "designate", .var = "OS_APPLICATION_CREDENTIAL_NAME", .secret = true},
      {.name = "key file path", .code = "oraclecloud", .var = "OCI_PRIVATE_KEY_PATH", .secret = true},
      {.name = "service address", .code = "acme-dns", .var = "ACME_DNS_API_BASE", .secret = false},
      {.name = "storage path", .code = "acme-dns", .var = "ACME_DNS_STORAGE_PATH", .secret = false},
      {.name = "storage server", .code = "acme-dns", .var = "ACME_DNS_STORAGE_BASE_URL", .secret = false},
      {.name = "optional secret word", .code = "rfc2136", .var = "DNSUPDATE_TSIG_SECRET", .secret = false},
      {.name = "lower-case alias", .code = "oraclecloud", .var = "TF_VAR_region", .secret = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.var));
    auto p = Get(c.code);
    ASSERT_TRUE(p);
    auto it = std::find_if(p->Fields.begin(), p->Fields.end(), [&](const Field& f) { return f.EnvVar == c.var; });
    ASSERT_NE(it, p->Fields.end());
    EXPECT_EQ(it->Secret, c.secret);
  }
}

TEST(CatalogueTest, ChangingACopyLeavesTheCatalogue) {
  auto first = All();
  first[0].Name = "changed";
  first[0].Fields.clear();
  first.pop_back();
  auto second = All();
  ASSERT_EQ(second.size(), 195u);
  EXPECT_NE(second[0].Name, "changed");
  EXPECT_EQ(second, All());

  auto p = Get("hetzner");
  p->Fields[0].Label = "changed";
  EXPECT_EQ(Get("hetzner")->Fields[0].Label, "API token");
}

// The providers the certificate form offers first, field by field.
struct WantField {
  std::string EnvVar;
  std::string Label;  // empty: not compared
  bool Required, Secret;
};
struct WantProvider {
  std::string_view Code;
  std::vector<WantField> Fields;
};

std::string Poll(int s) { return "Time between DNS propagation check in seconds (Default: " + std::to_string(s) + ")"; }
std::string Prop(int s) { return "Maximum waiting time for DNS propagation in seconds (Default: " + std::to_string(s) + ")"; }
std::string TTL(int s) {
  return "The TTL of the TXT record used for the DNS challenge in seconds (Default: " + std::to_string(s) + ")";
}
std::string HTTP(int s) { return "API request timeout in seconds (Default: " + std::to_string(s) + ")"; }

TEST(CatalogueTest, FirstOfferedProvidersHaveExactlyTheirFields) {
  const std::vector<WantProvider> kWant = {
      {"hetzner",
       {{"HETZNER_API_TOKEN", "API token", true, true},
        {"HETZNER_POLLING_INTERVAL", Poll(2), false, false},
        {"HETZNER_PROPAGATION_TIMEOUT", Prop(60), false, false},
        {"HETZNER_TTL", TTL(120), false, false},
        {"HETZNER_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"cloudflare",
       {{"CF_API_EMAIL", "Account email", true, false},
        {"CF_API_KEY", "API key", true, true},
        {"CF_DNS_API_TOKEN", "API token with DNS:Edit permission (since v3.1.0)", true, true},
        {"CF_ZONE_API_TOKEN", "API token with Zone:Read permission (since v3.1.0)", true, true},
        {"CLOUDFLARE_EMAIL", "Alias to CF_API_EMAIL", true, false},
        {"CLOUDFLARE_API_KEY", "Alias to CF_API_KEY", true, true},
        {"CLOUDFLARE_DNS_API_TOKEN", "Alias to CF_DNS_API_TOKEN", true, true},
        {"CLOUDFLARE_ZONE_API_TOKEN", "Alias to CF_ZONE_API_TOKEN", true, true},
        {"CLOUDFLARE_POLLING_INTERVAL", Poll(2), false, false},
        {"CLOUDFLARE_PROPAGATION_TIMEOUT", Prop(120), false, false},
        {"CLOUDFLARE_TTL", TTL(120), false, false},
        {"CLOUDFLARE_HTTP_TIMEOUT", "API request timeout in seconds", false, false},
        {"CLOUDFLARE_BASE_URL", "", false, false}}},
      {"route53",
       {{"AWS_ACCESS_KEY_ID", "", true, true},
        {"AWS_SECRET_ACCESS_KEY", "", true, true},
        {"AWS_REGION", "", true, false},
        {"AWS_HOSTED_ZONE_ID", "Override the hosted zone ID.", true, false},
        {"AWS_PROFILE", "", true, false},
        {"AWS_SDK_LOAD_CONFIG", "", true, false},
        {"AWS_ASSUME_ROLE_ARN", "", true, false},
        {"AWS_EXTERNAL_ID", "", true, false},
        {"AWS_WAIT_FOR_RECORD_SETS_CHANGED", "Wait for changes to be INSYNC (it can be unstable)", true, false},
        {"AWS_PRIVATE_ZONE", "", false, false},
        {"AWS_SHARED_CREDENTIALS_FILE", "", false, false},
        {"AWS_MAX_RETRIES", "", false, false},
        {"AWS_POLLING_INTERVAL", Poll(4), false, false},
        {"AWS_PROPAGATION_TIMEOUT", Prop(120), false, false},
        {"AWS_TTL", TTL(10), false, false}}},
      {"azuredns",
       {{"AZURE_CLIENT_ID", "Client ID", true, false},
        {"AZURE_CLIENT_SECRET", "Client secret", true, true},
        {"AZURE_TENANT_ID", "Tenant ID", true, false},
        {"AZURE_CLIENT_CERTIFICATE_PATH", "Client certificate path", true, false},
        {"AZURE_ENVIRONMENT", "", false, false},
        {"AZURE_SUBSCRIPTION_ID", "", false, false},
        {"AZURE_RESOURCE_GROUP", "", false, false},
        {"AZURE_SERVICEDISCOVERY_FILTER", "", false, false},
        {"AZURE_PRIVATE_ZONE", "", false, false},
        {"AZURE_ZONE_NAME", "", false, false},
        {"AZURE_AUTH_METHOD", "", false, false},
        {"AZURE_AUTH_MSI_TIMEOUT", "", false, false},
        {"AZURE_TTL", TTL(60), false, false},
        {"AZURE_POLLING_INTERVAL", Poll(2), false, false},
        {"AZURE_PROPAGATION_TIMEOUT", Prop(120), false, false}}},
      {"gcloud",
       {{"GCE_PROJECT", "Project name (by default, the project name is auto-detected by using the metadata service)",
         true, false},
        {"GCE_SERVICE_ACCOUNT_FILE", "Account file path", true, false},
        {"GCE_SERVICE_ACCOUNT", "Account", true, false},
        {"GCE_ALLOW_PRIVATE_ZONE", "", false, false},
        {"GCE_ZONE_ID", "", false, false},
        {"GCE_IMPERSONATE_SERVICE_ACCOUNT", "", false, false},
        {"GCE_POLLING_INTERVAL", Poll(5), false, false},
        {"GCE_PROPAGATION_TIMEOUT", Prop(180), false, false},
        {"GCE_TTL", TTL(120), false, false}}},
      {"digitalocean",
       {{"DO_AUTH_TOKEN", "Authentication token", true, true},
        {"DO_API_URL", "", false, false},
        {"DO_POLLING_INTERVAL", Poll(5), false, false},
        {"DO_PROPAGATION_TIMEOUT", Prop(60), false, false},
        {"DO_TTL", TTL(30), false, false},
        {"DO_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"desec",
       {{"DESEC_TOKEN", "Domain token", true, true},
        {"DESEC_POLLING_INTERVAL", Poll(4), false, false},
        {"DESEC_PROPAGATION_TIMEOUT", Prop(120), false, false},
        {"DESEC_TTL", TTL(3600), false, false},
        {"DESEC_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"inwx",
       {{"INWX_USERNAME", "Username", true, false},
        {"INWX_PASSWORD", "Password", true, true},
        {"INWX_SHARED_SECRET", "", false, false},
        {"INWX_POLLING_INTERVAL", Poll(2), false, false},
        {"INWX_PROPAGATION_TIMEOUT", Prop(360), false, false},
        {"INWX_TTL", TTL(300), false, false},
        {"INWX_SANDBOX", "", false, false}}},
      {"netcup",
       {{"NETCUP_CUSTOMER_NUMBER", "Customer number", true, false},
        {"NETCUP_API_KEY", "API key", true, true},
        {"NETCUP_API_PASSWORD", "API password", true, true},
        {"NETCUP_POLLING_INTERVAL", Poll(30), false, false},
        {"NETCUP_PROPAGATION_TIMEOUT", Prop(900), false, false},
        {"NETCUP_HTTP_TIMEOUT", HTTP(10), false, false}}},
      {"godaddy",
       {{"GODADDY_API_KEY", "API key", true, true},
        {"GODADDY_API_SECRET", "API secret", true, true},
        {"GODADDY_POLLING_INTERVAL", Poll(2), false, false},
        {"GODADDY_PROPAGATION_TIMEOUT", Prop(120), false, false},
        {"GODADDY_TTL", TTL(600), false, false},
        {"GODADDY_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"ionos",
       {{"IONOS_API_KEY", "", true, true},
        {"IONOS_POLLING_INTERVAL", Poll(2), false, false},
        {"IONOS_PROPAGATION_TIMEOUT", Prop(900), false, false},
        {"IONOS_TTL", TTL(300), false, false},
        {"IONOS_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"ovh",
       {{"OVH_ENDPOINT", "Endpoint URL (ovh-eu or ovh-ca)", true, false},
        {"OVH_APPLICATION_KEY", "Application key (Application Key authentication)", true, true},
        {"OVH_APPLICATION_SECRET", "Application secret (Application Key authentication)", true, true},
        {"OVH_CONSUMER_KEY", "Consumer key (Application Key authentication)", true, true},
        {"OVH_CLIENT_ID", "Client ID (OAuth2)", true, false},
        {"OVH_CLIENT_SECRET", "Client secret (OAuth2)", true, true},
        {"OVH_ACCESS_TOKEN", "Access token", true, true},
        {"OVH_POLLING_INTERVAL", Poll(2), false, false},
        {"OVH_PROPAGATION_TIMEOUT", Prop(60), false, false},
        {"OVH_TTL", TTL(120), false, false},
        {"OVH_HTTP_TIMEOUT", HTTP(180), false, false}}},
      {"namecheap",
       {{"NAMECHEAP_API_USER", "API user", true, false},
        {"NAMECHEAP_API_KEY", "API key", true, true},
        {"NAMECHEAP_POLLING_INTERVAL", Poll(15), false, false},
        {"NAMECHEAP_PROPAGATION_TIMEOUT", Prop(3600), false, false},
        {"NAMECHEAP_TTL", TTL(120), false, false},
        {"NAMECHEAP_HTTP_TIMEOUT", HTTP(60), false, false},
        {"NAMECHEAP_SANDBOX", "", false, false}}},
      {"vultr",
       {{"VULTR_API_KEY", "API key", true, true},
        {"VULTR_POLLING_INTERVAL", Poll(2), false, false},
        {"VULTR_PROPAGATION_TIMEOUT", Prop(60), false, false},
        {"VULTR_TTL", TTL(120), false, false},
        {"VULTR_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"linode",
       {{"LINODE_TOKEN", "API token", true, true},
        {"LINODE_POLLING_INTERVAL", Poll(15), false, false},
        {"LINODE_PROPAGATION_TIMEOUT", Prop(120), false, false},
        {"LINODE_TTL", TTL(300), false, false},
        {"LINODE_HTTP_TIMEOUT", HTTP(30), false, false}}},
      {"scaleway",
       {{"SCW_SECRET_KEY", "Secret key", true, true},
        {"SCW_PROJECT_ID", "Project to use (optional)", true, false},
        {"SCW_ACCESS_KEY", "", false, false},
        {"SCW_POLLING_INTERVAL", Poll(10), false, false},
        {"SCW_PROPAGATION_TIMEOUT", Prop(120), false, false},
        {"SCW_TTL", TTL(60), false, false},
        {"SCW_HTTP_TIMEOUT", HTTP(30), false, false}}},
  };
  ASSERT_EQ(kWant.size(), 16u);
  for (const auto& want : kWant) {
    SCOPED_TRACE(want.Code);
    auto p = Get(want.Code);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Fields.size(), want.Fields.size());
    for (std::size_t i = 0; i < want.Fields.size(); i++) {
      const auto& w = want.Fields[i];
      const auto& f = p->Fields[i];
      SCOPED_TRACE(w.EnvVar);
      EXPECT_EQ(f.EnvVar, w.EnvVar);
      if (!w.Label.empty()) {
        EXPECT_EQ(f.Label, w.Label);
      }
      EXPECT_EQ(f.Required, w.Required);
      EXPECT_EQ(f.Secret, w.Secret);
    }
  }
}

// The waiting time is longer than the time between looks, or the check
// would give up before its first repeat.
TEST(CatalogueTest, DNSHomeDeWaitsLongerThanItPolls) {
  auto p = Get("dnshomede");
  ASSERT_TRUE(p);
  std::map<std::string, std::string> labels;
  for (const auto& f : p->Fields) labels[f.EnvVar] = f.Label;
  EXPECT_EQ(labels["DNSHOMEDE_POLLING_INTERVAL"], Poll(2));
  EXPECT_EQ(labels["DNSHOMEDE_PROPAGATION_TIMEOUT"], Prop(1200));
}

TEST(CatalogueTest, RouteFiftyThreeLabelsNameTheUnsupportedFileVariants) {
  auto p = Get("route53");
  ASSERT_TRUE(p);
  for (const auto& f : p->CredentialFields()) {
    SCOPED_TRACE(f.EnvVar);
    bool noted = f.Label.find("_FILE is not supported") != std::string::npos;
    bool has_note = f.EnvVar != "AWS_HOSTED_ZONE_ID" && f.EnvVar != "AWS_WAIT_FOR_RECORD_SETS_CHANGED";
    EXPECT_EQ(noted, has_note);
    bool points_to_shared = f.Label.find("AWS_SHARED_CREDENTIALS_FILE") != std::string::npos;
    EXPECT_EQ(points_to_shared, f.EnvVar == "AWS_ACCESS_KEY_ID" || f.EnvVar == "AWS_SECRET_ACCESS_KEY");
  }
  auto ionos = Get("ionos");
  const auto& label = ionos->Fields[0].Label;
  EXPECT_TRUE(label.starts_with("API key"));
  EXPECT_NE(label.find("<prefix>.<secret>"), std::string::npos);
  EXPECT_NE(label.find("developer.hosting.ionos.com"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::dns
