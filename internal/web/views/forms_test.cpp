#include "web/views/forms.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "acme/acme.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using testing::kBadUTF8;
using testing::kLong;

TEST(CertFormValuesTest, Action) {
  EXPECT_EQ(CertFormValues{}.action(), "/certificates");
  EXPECT_EQ((CertFormValues{.ID = "c42"}).action(), "/certificates/c42/edit");
}

TEST(CertFormValuesTest, WildcardNames) {
  const struct {
    std::string_view name;
    std::string common_name;
    std::vector<std::string> sans;
    std::string want_cn, want_sans;
    bool wildcard;
  } kCases[] = {
      {.name = "wildcard drops its base name", .common_name = "*.example.test",
       .sans = {"example.test", "other.test"}, .want_cn = "example.test", .want_sans = "other.test",
       .wildcard = true},
      {.name = "plain name keeps every further name", .common_name = "example.test",
       .sans = {"example.test", "www.example.test"}, .want_cn = "example.test",
       .want_sans = "example.test, www.example.test", .wildcard = false},
      {.name = "wildcard alone", .common_name = "*.example.test", .sans = {}, .want_cn = "example.test",
       .want_sans = "", .wildcard = true},
      {.name = "star without dot is no wildcard", .common_name = "*example.test", .sans = {},
       .want_cn = "*example.test", .want_sans = "", .wildcard = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = FormNamesOf(c.common_name, c.sans);
    EXPECT_EQ(got.CommonName, c.want_cn);
    EXPECT_EQ(got.SANs, c.want_sans);
    EXPECT_EQ(got.Wildcard, c.wildcard);
  }
}

TEST(CertFormValuesTest, PrefillJSON) {
  auto names = FormNamesOf("*.example.test", {"example.test", "other.test"});
  CertFormValues v{.ID = "c1", .Title = "*.example.test", .CommonName = names.CommonName, .SANs = names.SANs,
                   .Wildcard = names.Wildcard, .KeyType = "ec256", .Challenge = "dns-01", .CA = "production",
                   .AccountEmail = "ops@example.test", .DNSProvider = "hetzner", .DNSCredentialID = "project",
                   .HTTPWebroot = "", .HTTPAgentID = "", .EABKID = "kid", .ProjectID = "p1"};
  EXPECT_EQ(v.JSON(),
            R"({"common_name":"example.test","sans":"other.test","wildcard":true,"key_type":"ec256",)"
            R"("challenge":"dns-01","ca":"production","account_email":"ops@example.test","dns_provider":"hetzner",)"
            R"("dns_credential_id":"project","http_webroot":"","http_agent_id":"","eab_kid":"kid","project_id":"p1"})");
}

TEST(DeployPresetTest, JSONLeavesOutWhatTheScriptMustNotSee) {
  DeployPreset scan{.Type = "nginx", .AgentID = "a1", .Config = {{"reload", "true"}, {"cert_path", "/etc/x.pem"}},
                    .FromScan = true, .UntrustedMsg = "[{\"k\":\"x\"}]", .UntrustedReason = "owner"};
  EXPECT_EQ(scan.JSON(), R"({"type":"nginx","agent":"a1","config":{"cert_path":"/etc/x.pem","reload":"true"}})");
  DeployPreset server{.Type = "file", .Server = true};
  EXPECT_EQ(server.JSON(), R"({"type":"file","agent":"","server":true,"config":{}})");
}

TEST(CAGroupTest, CountsNonCACertificates) {
  CAGroup g{.Rows = {{.IsCA = true}, {.IsCA = true}, {}, {}, {}}};
  EXPECT_EQ(g.Certs(), 3);
  EXPECT_EQ(CAGroup{}.Certs(), 0);
}

TEST(WizardDataTest, SelfOnlyForOne) {
  const struct {
    std::string_view name, self;
    bool want;
  } kCases[] = {
      {"one", "1", true}, {"true", "true", false}, {"yes", "yes", false}, {"empty", "", false}, {"01", "01", false},
      {"one with blank", "1 ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> query = {
        {"common_name", "shop.example.test"}, {"self", std::string(c.self)}, {"project", "p1"},
        {"sans", "a.test"}, {"agent", "ag1"}, {"preset", "app=1&scan=2"}};
    auto w = WizardFromQuery([&](std::string_view k) {
      auto it = query.find(k);
      return it == query.end() ? std::string() : it->second;
    });
    EXPECT_EQ(w.Self, c.want);
    EXPECT_EQ(w.CommonName, "shop.example.test");
    EXPECT_EQ(w.ProjectID, "p1");
    EXPECT_EQ(w.SANs, "a.test");
    EXPECT_EQ(w.AgentID, "ag1");
    EXPECT_EQ(w.Preset, "app=1&scan=2");
  }
}

TEST(CertKeyTypesTest, TheCodesTheACMELayerAccepts) {
  auto got = certKeyTypes();
  EXPECT_EQ(got, std::vector<std::string>(acme::KeyTypes.begin(), acme::KeyTypes.end()));
  got.push_back("changed");
  EXPECT_EQ(certKeyTypes().size(), 4u);
}

// Hostile or damaged values in every text field give the fallbacks and well-formed JSON.
TEST(HostileInputTest, IslandsAndMethodsNeverThrow) {
  for (const std::string& bad : {kBadUTF8, kLong, std::string("\"</script><!--\u2028")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    CertFormValues v{.ID = bad, .Title = bad, .CommonName = bad, .SANs = bad, .KeyType = bad, .Challenge = bad,
                     .CA = bad, .AccountEmail = bad, .DNSProvider = bad, .DNSCredentialID = bad,
                     .HTTPWebroot = bad, .HTTPAgentID = bad, .EABKID = bad, .ProjectID = bad};
    DeployPreset p{.Type = bad, .AgentID = bad, .Config = {{bad, bad}}, .UntrustedMsg = bad};
    std::string json_v, json_p;
    ASSERT_NO_THROW(json_v = v.JSON());
    ASSERT_NO_THROW(json_p = p.JSON());
    auto parsed_v = nlohmann::json::parse(json_v, nullptr, false);
    auto parsed_p = nlohmann::json::parse(json_p, nullptr, false);
    ASSERT_FALSE(parsed_v.is_discarded());
    ASSERT_FALSE(parsed_p.is_discarded());
    EXPECT_EQ(parsed_v.size(), 13u);
    if (bad == kBadUTF8) {
      EXPECT_NE(parsed_v["sans"].get<std::string>().find("\ufffd"), std::string::npos);
    }
    EXPECT_EQ(v.action(), "/certificates/" + bad + "/edit");
    auto names = FormNamesOf(bad, {bad, bad});
    EXPECT_EQ(names.CommonName, bad);
  }
}

}  // namespace
}  // namespace quorvane::web::views
