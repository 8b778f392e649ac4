// Certificates issued by pebble through DNS-01, with the records written
// by the built-in rfc2136 (into bind9, TSIG-signed) and pdns (PowerDNS API)
// integrations; pebble validates against those servers. And the
// explanation of an order that fails because the challenge name is a
// CNAME into another zone.

#include <gtest/gtest.h>

#include <mutex>

#include "acme/acme.h"
#include "acme/dns_lookup.h"
#include "acme/providers/providers.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "peers/bind9.h"
#include "peers/pdns.h"
#include "peers/pebble.h"

namespace quorvane::acme {
namespace {

using i18n::testing::KeyOf;

std::vector<std::string> ArgsOf(const Error& err) {
  std::vector<std::string> out;
  if (const Error* loc = i18n::FirstLocalized(err)) {
    for (const auto& a : i18n::AsLocalized(*loc)->Args) {
      if (a.IsText()) out.push_back(i18n::ArgText(a));
    }
  }
  return out;
}

class DNS01IssuanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("pebble")) GTEST_SKIP() << "pebble is not installed (scripts/setup.sh installs it)";
    providers::RegisterBuiltins(registry_);
    options_.DNSProviders = &registry_;
    // The credential alone configures the provider.
    options_.Env = [](std::string_view) { return std::optional<std::string>(); };
  }

  void StartPebble(const std::string& dns_addr) {
    peers::PebbleOptions o;
    o.DNSServer = dns_addr;
    o.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    auto pebble = peers::Pebble::Start(o);
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
    options_.CAFile = pebble_->TLSCAFile();
    options_.DefaultResolvers = {dns_addr};
  }

  Request Order(std::vector<std::string> domains, std::string provider, std::map<std::string, std::string> env,
                const std::string& resolver) {
    Request r;
    r.CADirURL = pebble_->DirectoryURL();
    r.Email = "ops@example.test";
    r.Domains = std::move(domains);
    r.KeyType = "ec256";
    r.ChallengeType = std::string(kDNS01);
    r.DNSProvider = std::move(provider);
    r.DNSEnv = std::move(env);
    r.Resolvers = {resolver};
    return r;
  }

  std::vector<std::string> TXT(const std::string& server, const std::string& name) {
    DNSLookup lookup({server});
    auto v = lookup.TXTAt(base::Context::Background(), server, name);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : std::vector<std::string>{};
  }

  DNSProviderRegistry registry_;
  Options options_;
  std::unique_ptr<peers::Pebble> pebble_;
};

TEST_F(DNS01IssuanceTest, Bind9UpdatedOverRFC2136WithTSIG) {
  if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
  auto bind = peers::Bind9::Start({.Zone = "example.test"});
  ASSERT_TRUE(bind) << bind.error().Message();
  StartPebble((*bind)->Addr());
  auto req = Order({"www.example.test", "*.example.test"}, "rfc2136",
                   {{"DNSUPDATE_NAMESERVER", (*bind)->Addr()},
                    {"DNSUPDATE_TSIG_KEY", (*bind)->TSIGName()},
                    {"DNSUPDATE_TSIG_SECRET", (*bind)->TSIGSecret()},
                    {"DNSUPDATE_TSIG_ALGORITHM", (*bind)->TSIGAlgorithm()},
                    {"DNSUPDATE_POLLING_INTERVAL", "1"},
                    {"DNSUPDATE_PROPAGATION_TIMEOUT", "20"}},
                   (*bind)->Addr());
  auto cert = Obtain(base::Context::Background(), req, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Domain, "www.example.test");
  EXPECT_NE(cert->CertificatePEM.find("BEGIN CERTIFICATE"), std::string::npos);
  // The challenge records are gone again.
  EXPECT_TRUE(TXT((*bind)->Addr(), "_acme-challenge.www.example.test.").empty());
  EXPECT_TRUE(TXT((*bind)->Addr(), "_acme-challenge.example.test.").empty());
}

TEST_F(DNS01IssuanceTest, PowerDNSThroughItsAPI) {
  if (!peers::HaveProgram("pdns_server")) GTEST_SKIP() << "pdns-server is not installed";
  auto pdns = peers::PDNS::Start();
  ASSERT_TRUE(pdns) << pdns.error().Message();
  StartPebble((*pdns)->Addr());
  auto req = Order({"www.example.test", "*.example.test"}, "pdns",
                   {{"PDNS_API_URL", (*pdns)->APIURL()},
                    {"PDNS_API_KEY", (*pdns)->APIKey()},
                    {"PDNS_POLLING_INTERVAL", "1"},
                    {"PDNS_PROPAGATION_TIMEOUT", "20"}},
                   (*pdns)->Addr());
  auto cert = Obtain(base::Context::Background(), req, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Domain, "www.example.test");
  EXPECT_TRUE(TXT((*pdns)->Addr(), "_acme-challenge.www.example.test.").empty());
  EXPECT_TRUE(TXT((*pdns)->Addr(), "_acme-challenge.example.test.").empty());
}

// A provider that keeps one TXT value per name, as some DNS hosts do: it
// writes through rfc2136 into bind9, and a value written at a name that
// holds ours already replaces it. Every write and removal is logged.
class oneValueProvider final : public DNSProvider {
 public:
  oneValueProvider(std::unique_ptr<DNSProvider> inner, std::vector<std::string>& log, std::mutex& mu)
      : inner_(std::move(inner)), log_(log), mu_(mu) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override {
    if (auto it = held_.find(ch.FQDN); it != held_.end()) {
      QV_RETURN_IF_ERROR(inner_->CleanUp(ctx, it->second));
      Log("overwrite " + it->second.Value);
    }
    QV_RETURN_IF_ERROR(inner_->Present(ctx, ch));
    held_[ch.FQDN] = ch;
    Log("write " + ch.Value);
    return Ok();
  }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override {
    auto it = held_.find(ch.FQDN);
    if (it == held_.end() || it->second.Value != ch.Value) return Ok();
    QV_RETURN_IF_ERROR(inner_->CleanUp(ctx, ch));
    held_.erase(it);
    Log("remove " + ch.Value);
    return Ok();
  }
  PropagationTiming Timing() const override { return inner_->Timing(); }

 private:
  void Log(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::unique_ptr<DNSProvider> inner_;
  std::map<std::string, DNSChallenge> held_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

class DNS01OneValueTest : public DNS01IssuanceTest {
 protected:
  void SetUp() override {
    DNS01IssuanceTest::SetUp();
    if (IsSkipped()) return;
    if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
    auto bind = peers::Bind9::Start({.Zone = "example.test"});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = std::move(*bind);
    const DNSProviderFactory* rfc2136 = registry_.Find("rfc2136");
    ASSERT_NE(rfc2136, nullptr);
    registry_.Register({.Code = "onevalue", .Variables = rfc2136->Variables,
                        .New = [this, make = rfc2136->New](const DNSSettings& settings)
                            -> Result<std::unique_ptr<DNSProvider>> {
                          QV_ASSIGN_OR_RETURN(auto inner, make(settings));
                          return std::unique_ptr<DNSProvider>(
                              std::make_unique<oneValueProvider>(std::move(inner), log_, mu_));
                        }});
    StartPebble(bind_->Addr());
  }

  std::map<std::string, std::string> Credential(std::string_view sequence) const {
    std::map<std::string, std::string> c{{"DNSUPDATE_NAMESERVER", bind_->Addr()},
                                         {"DNSUPDATE_TSIG_KEY", bind_->TSIGName()},
                                         {"DNSUPDATE_TSIG_SECRET", bind_->TSIGSecret()},
                                         {"DNSUPDATE_POLLING_INTERVAL", "1"},
                                         {"DNSUPDATE_PROPAGATION_TIMEOUT", "3"}};
    if (!sequence.empty()) c.emplace("DNSUPDATE_SEQUENCE_INTERVAL", std::string(sequence));
    return c;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::unique_ptr<peers::Bind9> bind_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// The apex and its wildcard share one challenge name.
TEST_F(DNS01OneValueTest, ApexAndWildcardSucceedOneAtATime) {
  auto req = Order({"example.test", "*.example.test"}, "onevalue", Credential("1"), bind_->Addr());
  auto cert = Obtain(base::Context::Background(), req, options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto log = Log();
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  // The second value was written only after the first was removed.
  EXPECT_TRUE(log[0].starts_with("write ")) << log[0];
  EXPECT_EQ(log[1], "remove " + log[0].substr(6));
  EXPECT_TRUE(log[2].starts_with("write ")) << log[2];
  EXPECT_NE(log[2], log[0]);
  EXPECT_EQ(log[3], "remove " + log[2].substr(6));
  EXPECT_TRUE(TXT(bind_->Addr(), "_acme-challenge.example.test.").empty());
}

TEST_F(DNS01OneValueTest, ApexAndWildcardTogetherFailClearly) {
  auto req = Order({"example.test", "*.example.test"}, "onevalue", Credential(""), bind_->Addr());
  auto got = Obtain(base::Context::Background(), req, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain") << got.error().Message();
  EXPECT_NE(got.error().Message().find("not visible"), std::string::npos) << got.error().Message();
  auto log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("overwrite ")) << ::testing::PrintToString(log);
  EXPECT_TRUE(TXT(bind_->Addr(), "_acme-challenge.example.test.").empty());
}

// Everyone resolves through PowerDNS, which serves both zones and the
// CNAMEs; the credential updates bind9, which holds example.test only.
class DNS01CNAMETest : public DNS01IssuanceTest {
 protected:
  void SetUp() override {
    DNS01IssuanceTest::SetUp();
    if (IsSkipped()) return;
    if (!peers::HaveProgram("named") || !peers::HaveProgram("pdns_server")) GTEST_SKIP() << "bind9 or pdns missing";
    auto bind = peers::Bind9::Start({.Zone = "example.test"});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = std::move(*bind);
    auto pdns = peers::PDNS::Start(
        {.Zones = {{.Name = "example.test",
                    .Records = {{"_acme-challenge.away", "CNAME", "60", "_acme-challenge.away.other.test."},
                                {"_acme-challenge.near", "CNAME", "60", "acme-near.example.test."}}},
                   {.Name = "other.test", .Records = {}}}});
    ASSERT_TRUE(pdns) << pdns.error().Message();
    pdns_ = std::move(*pdns);
    StartPebble(pdns_->Addr());
  }

  std::map<std::string, std::string> Credential() const {
    return {{"DNSUPDATE_NAMESERVER", bind_->Addr()},
            {"DNSUPDATE_TSIG_KEY", bind_->TSIGName()},
            {"DNSUPDATE_TSIG_SECRET", bind_->TSIGSecret()},
            {"DNSUPDATE_POLLING_INTERVAL", "1"},
            {"DNSUPDATE_PROPAGATION_TIMEOUT", "2"}};
  }

  std::unique_ptr<peers::Bind9> bind_;
  std::unique_ptr<peers::PDNS> pdns_;
};

TEST_F(DNS01CNAMETest, CNAMEIntoAnotherZoneIsExplained) {
  auto req = Order({"*.away.example.test", "away.example.test"}, "rfc2136", Credential(), pdns_->Addr());
  auto got = Obtain(base::Context::Background(), req, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain_cname") << got.error().Message();
  EXPECT_EQ(ArgsOf(got.error()), (std::vector<std::string>{"_acme-challenge.away.example.test",
                                                           "_acme-challenge.away.other.test", "other.test"}));
}

TEST_F(DNS01CNAMETest, CNAMEInsideTheZoneIsAPlainFailure) {
  auto req = Order({"near.example.test"}, "rfc2136", Credential(), pdns_->Addr());
  auto got = Obtain(base::Context::Background(), req, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain") << got.error().Message();
  // The provider followed the CNAME and wrote where it ends.
  EXPECT_TRUE(TXT(bind_->Addr(), "acme-near.example.test.").empty());
}

TEST_F(DNS01IssuanceTest, RetiredProviderAndMissingVariablesAreNamed) {
  StartPebble("127.0.0.1:1");
  const struct {
    std::string_view name, provider;
    std::map<std::string, std::string> env;
    std::string_view detail;
  } kCases[] = {
      {.name = "retired code", .provider = "cloudxns", .env = {{"CLOUDXNS_API_KEY", "k"}},
       .detail = "the DNS provider \"cloudxns\" can no longer be used"},
      {.name = "missing token", .provider = "hetzner", .env = {{"HETZNER_TTL", "60"}}, .detail = "HETZNER_API_TOKEN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = Order({"www.example.test"}, std::string(c.provider), c.env, "127.0.0.1:1");
    auto got = Obtain(base::Context::Background(), req, options_);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), "err.acme.dns_provider") << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.detail), std::string::npos) << got.error().Message();
    auto checked = CheckDNSProvider(c.provider, c.env, options_);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().Message().find(c.detail), std::string::npos) << checked.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::acme
