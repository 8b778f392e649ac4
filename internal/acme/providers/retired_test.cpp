// How the catalogue's codes divide among integrations, retired codes with
// their reasons, aliases and codes still without integration; and the
// azure alias against the Azure DNS fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "acme/acme.h"
#include "acme/providers/fakes_testing.h"
#include "acme/providers/providers.h"
#include "acme/providers/table_testing.h"
#include "base/timefmt.h"
#include "dns/dns.h"

namespace quorvane::acme::providers {
namespace {

// Variables of codes the catalogue lists without fields, that their
// integration reads all the same (the external program's settings).
const std::map<std::string, std::set<std::string>>& UnlistedButDocumented() {
  static const std::map<std::string, std::set<std::string>> m = {
      {"exec", {"EXEC_PATH", "EXEC_MODE", "EXEC_POLLING_INTERVAL", "EXEC_PROPAGATION_TIMEOUT",
                "EXEC_SEQUENCE_INTERVAL"}},
  };
  return m;
}

// What is wrong with the three code lists and the factories, measured
// against the catalogue; empty when every code is exactly one of
// integration, retired/alias or without integration, and every factory
// declares all credential variables of its code and no name the catalogue
// lacks.
std::vector<std::string> PartitionProblems(const std::vector<std::string>& with,
                                           const std::vector<std::string>& retired,
                                           const std::vector<std::string>& without,
                                           const std::vector<DNSProviderFactory>& factories) {
  std::vector<std::string> problems;
  std::map<std::string, int> seen;
  for (const auto* list : {&with, &retired, &without}) {
    for (const auto& code : *list) seen[code]++;
  }
  for (const auto& p : dns::All()) {
    int n = seen[p.Code];
    if (n != 1) problems.push_back(p.Code + ": in " + std::to_string(n) + " of the three lists");
    seen.erase(p.Code);
  }
  for (const auto& [code, n] : seen) problems.push_back(code + ": listed, but not in the catalogue");
  for (const auto& f : factories) {
    auto p = dns::Get(f.Code);
    if (!p) {
      problems.push_back(f.Code + ": a factory for a code the catalogue lacks");
      continue;
    }
    std::set<std::string> listed;
    for (const auto& field : p->Fields) {
      listed.insert(field.EnvVar);
      if (field.Required && std::find(f.Variables.begin(), f.Variables.end(), field.EnvVar) == f.Variables.end()) {
        problems.push_back(f.Code + ": does not declare its credential variable " + field.EnvVar);
      }
    }
    auto extra = UnlistedButDocumented().find(f.Code);
    for (const auto& name : f.Variables) {
      if (listed.contains(name)) continue;
      if (extra != UnlistedButDocumented().end() && extra->second.contains(name)) continue;
      problems.push_back(f.Code + ": declares " + name + ", which the catalogue lacks");
    }
  }
  return problems;
}

TEST(CodePartitionTest, EveryCatalogueCodeIsExactlyOneKind) {
  auto factories = BuiltinProviders();
  auto problems = PartitionProblems(CodesWithIntegration(), RetiredCodes(), CodesWithoutIntegration(), factories);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);

  // The check itself notices a stray name and a code counted twice.
  for (auto& f : factories) {
    if (f.Code == "hetzner") f.Variables.push_back("HETZNER_SHADOW_TOKEN");
  }
  auto without = CodesWithoutIntegration();
  without.push_back("dyn");
  auto doctored = PartitionProblems(CodesWithIntegration(), RetiredCodes(), without, factories);
  EXPECT_EQ(doctored, (std::vector<std::string>{"dyn: in 2 of the three lists",
                                                "hetzner: declares HETZNER_SHADOW_TOKEN, which the catalogue lacks"}));
}

TEST(RetiredCodesTest, RefuseConstructionAndTheCheckWithTheirReason) {
  const struct {
    std::string_view name, code;
    DNSSettings settings;
    std::string_view reason, instead;
  } kCases[] = {
      {.name = "google domains", .code = "googledomains", .settings = {{"GOOGLE_DOMAINS_ACCESS_TOKEN", "t"}},
       .reason = "Squarespace", .instead = "gcloud"},
      {.name = "cloudxns", .code = "cloudxns", .settings = {{"CLOUDXNS_API_KEY", "k"}, {"CLOUDXNS_SECRET_KEY", "s"}},
       .reason = "shut down", .instead = "another DNS host"},
      {.name = "dyn", .code = "dyn", .settings = {{"DYN_CUSTOMER_NAME", "c"}, {"DYN_USER_NAME", "u"}},
       .reason = "retired", .instead = "choose oraclecloud"},
      {.name = "dnspod", .code = "dnspod", .settings = {{"DNSPOD_API_KEY", "1,t"}}, .reason = "API 3.0",
       .instead = "choose tencentcloud"},
      {.name = "iwantmyname", .code = "iwantmyname", .settings = {}, .reason = "no DNS record API",
       .instead = "name servers"},
      {.name = "brandit", .code = "brandit", .settings = {{"BRANDIT_API_KEY", "k"}}, .reason = "Abion",
       .instead = "another DNS host"},
  };
  ASSERT_EQ(RetiredCodes().size(), std::size(kCases) + 1) << "each retired code has its row; azure is an alias";
  DNSProviderRegistry registry;
  RegisterBuiltins(registry);
  Options options;
  options.DNSProviders = &registry;
  options.Env = [](std::string_view) { return std::optional<std::string>(); };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string head = "the DNS provider \"" + std::string(c.code) + "\" can no longer be used: ";
    auto built = registry.New(c.code, c.settings, options.Env);
    ASSERT_FALSE(built);
    const std::string& msg = built.error().Message();
    EXPECT_TRUE(msg.starts_with(head)) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    EXPECT_NE(msg.find("; "), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.instead), std::string::npos) << msg;
    for (const auto& [name, value] : c.settings) EXPECT_EQ(msg.find("=" + value), std::string::npos);
    auto checked = CheckDNSProvider(c.code, c.settings, options);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(), msg);
  }
}

using tabletest::kName;

class AzureAliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arm_ = fake::Server::Start("azuredns", clock_);
    metadata_ = fake::Server::Start("azuredns", clock_);
    ASSERT_TRUE(arm_ && metadata_);
    options_.BaseURLForTest["azure"] = arm_->Root();
    options_.Clock = &clock_;
  }

  Result<std::unique_ptr<DNSProvider>> Make(const DNSSettings& settings) const {
    for (auto& f : BuiltinProviders(options_)) {
      if (f.Code == "azure") return f.New(settings);
    }
    return Error("no factory");
  }

  static DNSChallenge Challenge(std::string value) {
    return DNSChallenge{.Domain = "www.example.test", .Token = "t", .KeyAuth = "t.k",
                        .FQDN = std::string(kName) + ".", .Value = std::move(value), .DNS = nullptr};
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  std::unique_ptr<fake::Server> arm_, metadata_;
  BuiltinOptions options_;
};

TEST_F(AzureAliasTest, IssuesRecordsByClientSecretAndByMetadataToken) {
  const struct {
    std::string_view name;
    DNSSettings settings;
    bool through_metadata;
  } kCases[] = {
      {.name = "client secret",
       .settings = {{"AZURE_CLIENT_ID", "client-1"}, {"AZURE_CLIENT_SECRET", "good-azuredns"},
                    {"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_SUBSCRIPTION_ID", "sub-1"},
                    {"AZURE_RESOURCE_GROUP", "rg-dns"}, {"AZURE_ENVIRONMENT", "public"}},
       .through_metadata = false},
      {.name = "metadata token",
       .settings = {{"AZURE_SUBSCRIPTION_ID", "sub-1"}, {"AZURE_RESOURCE_GROUP", "rg-dns"}},
       .through_metadata = true},
  };
  const auto ctx = base::Context::Background();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DNSSettings settings = c.settings;
    settings["AZURE_METADATA_ENDPOINT"] = metadata_->Root() + "/";
    int metadata_before = metadata_->Requests();
    auto p = Make(settings);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(metadata_->Requests(), metadata_before) << "construction makes no request";
    arm_->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    auto present = (*p)->Present(ctx, Challenge("dmFsdWU"));
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(arm_->Data().TXT(kName), (std::vector<std::string>{"dmFsdWU", "keep-me"}));
    auto clean = (*p)->CleanUp(ctx, Challenge("dmFsdWU"));
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(arm_->Data().TXT(kName), std::vector<std::string>{"keep-me"});
    EXPECT_EQ(metadata_->Requests() > metadata_before, c.through_metadata);
    arm_->Data().Remove(kName, "TXT");
  }
}

TEST_F(AzureAliasTest, ClosedCloudsAndIncompleteCredentialsFailClearly) {
  const struct {
    std::string_view name;
    DNSSettings settings;
    std::string_view shows;
  } kCases[] = {
      {.name = "german cloud",
       .settings = {{"AZURE_ENVIRONMENT", "German"}, {"AZURE_SUBSCRIPTION_ID", "s"}, {"AZURE_RESOURCE_GROUP", "g"}},
       .shows = "AZURE_ENVIRONMENT: the Azure Germany cloud (german) was closed"},
      {.name = "unknown cloud", .settings = {{"AZURE_ENVIRONMENT", "mars"}}, .shows = "AZURE_ENVIRONMENT"},
      {.name = "secret without tenant",
       .settings = {{"AZURE_CLIENT_ID", "c"}, {"AZURE_CLIENT_SECRET", "s3cr3t"}, {"AZURE_SUBSCRIPTION_ID", "s"}},
       .shows = "AZURE_TENANT_ID"},
      {.name = "no resource group", .settings = {{"AZURE_SUBSCRIPTION_ID", "s"}}, .shows = "AZURE_RESOURCE_GROUP"},
      {.name = "metadata address",
       .settings = {{"AZURE_SUBSCRIPTION_ID", "s"}, {"AZURE_RESOURCE_GROUP", "g"},
                    {"AZURE_METADATA_ENDPOINT", "file:///etc/passwd"}},
       .shows = "AZURE_METADATA_ENDPOINT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = Make(c.settings);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(c.shows), std::string::npos) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("s3cr3t"), std::string::npos) << p.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::acme::providers
