// The rfc2136 and pdns integrations against real name servers on loopback:
// records appear and go as a DNS question to the server shows.

#include <gtest/gtest.h>

#include <algorithm>

#include "acme/dns_lookup.h"
#include "acme/providers/providers.h"
#include "peers/bind9.h"
#include "peers/pdns.h"

namespace quorvane::acme {
namespace {

Result<std::unique_ptr<DNSProvider>> Make(std::string_view code, const DNSSettings& settings) {
  DNSProviderRegistry registry;
  providers::RegisterBuiltins(registry);
  // Only the given values: nothing comes from this process's environment.
  return registry.New(code, settings, [](std::string_view) { return std::optional<std::string>(); });
}

DNSChallenge Challenge(std::string fqdn, std::string value) {
  return DNSChallenge{.Domain = "", .Token = "t", .KeyAuth = "t.k", .FQDN = std::move(fqdn), .Value = std::move(value),
                      .DNS = nullptr};
}

// The TXT values at name as server answers them, sorted.
std::vector<std::string> TXTAt(const std::string& server, const std::string& name) {
  DNSLookup lookup({server});
  auto v = lookup.TXTAt(base::Context::Background(), server, name);
  EXPECT_TRUE(v) << v.error().Message();
  if (!v) return {};
  std::sort(v->begin(), v->end());
  return *v;
}

class RFC2136Bind9Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed (scripts/setup.sh installs it)";
    auto b = peers::Bind9::Start({.Zone = "example.test",
                                  .ExtraRecords = "_acme-challenge.www IN TXT \"keep-me\"\n"});
    ASSERT_TRUE(b) << b.error().Message();
    bind_ = std::move(*b);
  }

  DNSSettings Settings() const {
    return {{"DNSUPDATE_NAMESERVER", bind_->Addr()},
            {"DNSUPDATE_TSIG_KEY", bind_->TSIGName()},
            {"DNSUPDATE_TSIG_SECRET", bind_->TSIGSecret()},
            {"DNSUPDATE_TSIG_ALGORITHM", bind_->TSIGAlgorithm()}};
  }

  std::vector<std::string> TXT(const std::string& name) const { return TXTAt(bind_->Addr(), name); }

  std::unique_ptr<peers::Bind9> bind_;
};

TEST_F(RFC2136Bind9Test, AddsAndRemovesOneValueBesideOthers) {
  auto p = Make("rfc2136", Settings());
  ASSERT_TRUE(p) << p.error().Message();
  const auto ctx = base::Context::Background();
  const std::string name = "_acme-challenge.www.example.test.";
  ASSERT_TRUE((*p)->Present(ctx, Challenge(name, "value-one")));
  ASSERT_TRUE((*p)->Present(ctx, Challenge(name, "value-two")));
  EXPECT_EQ(TXT(name), (std::vector<std::string>{"keep-me", "value-one", "value-two"}));
  ASSERT_TRUE((*p)->CleanUp(ctx, Challenge(name, "value-one")));
  EXPECT_EQ(TXT(name), (std::vector<std::string>{"keep-me", "value-two"}));
  ASSERT_TRUE((*p)->CleanUp(ctx, Challenge(name, "value-two")));
  EXPECT_EQ(TXT(name), std::vector<std::string>{"keep-me"});

  // A name of its own, deep in the zone, through the key file.
  auto file = Make("rfc2136", {{"DNSUPDATE_NAMESERVER", bind_->Addr()}, {"DNSUPDATE_TSIG_FILE", bind_->TSIGKeyFile()}});
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Present(ctx, Challenge("_acme-challenge.a.b.example.test.", "deep")));
  EXPECT_EQ(TXT("_acme-challenge.a.b.example.test."), std::vector<std::string>{"deep"});
  ASSERT_TRUE((*file)->CleanUp(ctx, Challenge("_acme-challenge.a.b.example.test.", "deep")));
  EXPECT_TRUE(TXT("_acme-challenge.a.b.example.test.").empty());
}

TEST_F(RFC2136Bind9Test, RefusedUpdatesSayWhy) {
  const struct {
    std::string_view name;
    DNSSettings change;
    bool drop_key;
    std::string_view shows;
  } kCases[] = {
      {.name = "wrong secret", .change = {{"DNSUPDATE_TSIG_SECRET", "d3Jvbmctc2VjcmV0LXZhbHVlLXdyb25n"}},
       .drop_key = false, .shows = "does not accept the key"},
      {.name = "unknown key", .change = {{"DNSUPDATE_TSIG_KEY", "someone-else"}}, .drop_key = false,
       .shows = "does not accept the key"},
      {.name = "unsigned", .change = {}, .drop_key = true, .shows = "REFUSED"},
      {.name = "zone of another server", .change = {{"DNSUPDATE_ZONES", "example.test"}}, .drop_key = false,
       .shows = "DNSUPDATE_ZONES"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DNSSettings s = Settings();
    for (const auto& [k, v] : c.change) s[k] = v;
    if (c.drop_key) {
      s.erase("DNSUPDATE_TSIG_KEY");
      s.erase("DNSUPDATE_TSIG_SECRET");
    }
    auto p = Make("rfc2136", s);
    ASSERT_TRUE(p) << p.error().Message();
    std::string fqdn = c.name == "zone of another server" ? "_acme-challenge.www.other.test."
                                                           : "_acme-challenge.www.example.test.";
    auto r = (*p)->Present(base::Context::Background(), Challenge(fqdn, "value"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.shows), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find(bind_->TSIGSecret()), std::string::npos);
  }
  EXPECT_EQ(TXT("_acme-challenge.www.example.test."), std::vector<std::string>{"keep-me"});
}

class PDNSProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("pdns_server")) GTEST_SKIP() << "pdns-server is not installed (scripts/setup.sh installs it)";
    auto p = peers::PDNS::Start({.Zones = {{.Name = "example.test",
                                            .Records = {{"_acme-challenge.www", "TXT", "60", "\"keep-me\""}}},
                                           {.Name = "sub.example.test", .Records = {}}}});
    ASSERT_TRUE(p) << p.error().Message();
    pdns_ = std::move(*p);
  }

  std::vector<std::string> TXT(const std::string& name) const { return TXTAt(pdns_->Addr(), name); }

  std::unique_ptr<peers::PDNS> pdns_;
};

TEST_F(PDNSProviderTest, WritesIntoTheClosestZoneAndKeepsOtherValues) {
  auto p = Make("pdns", {{"PDNS_API_URL", pdns_->APIURL()}, {"PDNS_API_KEY", pdns_->APIKey()}});
  ASSERT_TRUE(p) << p.error().Message();
  const auto ctx = base::Context::Background();
  const std::string name = "_acme-challenge.www.example.test.";
  ASSERT_TRUE((*p)->Present(ctx, Challenge(name, "value-one")));
  ASSERT_TRUE((*p)->Present(ctx, Challenge(name, "value-two")));
  EXPECT_EQ(TXT(name), (std::vector<std::string>{"keep-me", "value-one", "value-two"}));
  ASSERT_TRUE((*p)->CleanUp(ctx, Challenge(name, "value-one")));
  ASSERT_TRUE((*p)->CleanUp(ctx, Challenge(name, "value-two")));
  EXPECT_EQ(TXT(name), std::vector<std::string>{"keep-me"});

  // The name lies in the sub zone, not in its parent.
  const std::string deep = "_acme-challenge.x.sub.example.test.";
  ASSERT_TRUE((*p)->Present(ctx, Challenge(deep, "in-sub")));
  EXPECT_EQ(TXT(deep), std::vector<std::string>{"in-sub"});
  ASSERT_TRUE((*p)->CleanUp(ctx, Challenge(deep, "in-sub")));
  EXPECT_TRUE(TXT(deep).empty());
}

TEST_F(PDNSProviderTest, WrongKeyAndUnknownZoneFailClearly) {
  auto wrong = Make("pdns", {{"PDNS_API_URL", pdns_->APIURL()}, {"PDNS_API_KEY", "not-the-key"}});
  ASSERT_TRUE(wrong);
  auto r = (*wrong)->Present(base::Context::Background(), Challenge("_acme-challenge.www.example.test.", "v"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("401"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("not-the-key"), std::string::npos);

  auto p = Make("pdns", {{"PDNS_API_URL", pdns_->APIURL()}, {"PDNS_API_KEY", pdns_->APIKey()}});
  auto other = (*p)->Present(base::Context::Background(), Challenge("_acme-challenge.www.other.test.", "v"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("no zone"), std::string::npos) << other.error().Message();
}

}  // namespace
}  // namespace quorvane::acme
