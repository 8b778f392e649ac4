#include "scheduler/renewer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "acme/http_challenge_server.h"
#include "agentchallenge/broker.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "store/audit_repo.h"
#include "i18n/message.h"
#include "localca/issuer.h"
#include "scheduler/renew_testing.h"
#include "store/store_testing.h"
#include "webroot/webroot.h"

namespace quorvane::scheduler {
namespace {

std::string KeyOf(const Error& err) {
  const auto* loc = i18n::AsLocalized(err);
  return loc ? loc->Key : "(not localised) " + err.Message();
}

std::vector<std::string> ArgsOf(const Error& err) {
  std::vector<std::string> out;
  if (const auto* loc = i18n::AsLocalized(err)) {
    for (const auto& a : loc->Args) out.push_back(a.String());
  }
  return out;
}

// What the fake CA saw of one order.
struct SeenOrder {
  acme::Request Req;  // secrets and solver copied out below
  std::string EABHMAC, AccountKeyPEM;
  std::string Solver;  // "agent", "webroot", "shared", "other" or "none"
  std::string AgentWebroot;
};

class RenewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaf_ = localca::NewRoot(clock_, {.Name = "leaf.example.test", .Years = 1}).value();
    renewer_.WithObtainForTest([this](const base::Context& ctx, const acme::Request& req) { return Obtain(ctx, req); });
  }

  Result<acme::Certificate> Obtain(const base::Context& ctx, const acme::Request& req) {
    SeenOrder seen;
    seen.Req.CADirURL = req.CADirURL;
    seen.Req.Email = req.Email;
    seen.Req.Domains = req.Domains;
    seen.Req.KeyType = req.KeyType;
    seen.Req.ChallengeType = req.ChallengeType;
    seen.Req.DNSProvider = req.DNSProvider;
    seen.Req.DNSEnv = req.DNSEnv;
    seen.Req.Resolvers = req.Resolvers;
    seen.Req.HTTPIface = req.HTTPIface;
    seen.Req.HTTPPort = req.HTTPPort;
    seen.Req.TLSIface = req.TLSIface;
    seen.Req.TLSPort = req.TLSPort;
    seen.Req.EABKID = req.EABKID;
    seen.EABHMAC = std::string(req.EABHMAC.View());
    seen.AccountKeyPEM = std::string(req.AccountKeyPEM.View());
    seen.Solver = SolverKind(ctx, req.HTTPProvider, seen.AgentWebroot);
    if (during_) during_();
    seen_.push_back(std::move(seen));
    if (fail_) return *fail_;
    return acme::Certificate{.Domain = req.Domains.empty() ? "" : req.Domains[0],
                             .CertificatePEM = cert_pem_.value_or(leaf_.CertPEM + "chain"),
                             .PrivateKeyPEM = base::Secret(std::string("new private key")),
                             .IssuerPEM = "chain",
                             .AccountKeyPEM = base::Secret(account_key_)};
  }

  // Which solver the order got; an agent's is driven through the broker
  // as its agent would, to learn the web root it was bound to.
  std::string SolverKind(const base::Context& ctx, acme::HTTPSolver* s, std::string& agent_webroot) {
    if (s == nullptr) return "none";
    if (s == &shared_) return "shared";
    if (dynamic_cast<webroot::Provider*>(s) != nullptr) return "webroot";
    if (dynamic_cast<agentchallenge::Provider*>(s) == nullptr) return "other";
    std::thread present([&] { (void)s->Present(ctx, "a.example.test", "tok", "ka"); });
    auto [poll, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));  // a safety net only
    auto jobs = broker_.Next(poll, "agent-7");
    cancel();
    if (!jobs.empty()) {
      agent_webroot = jobs[0].Webroot;
      broker_.Complete("agent-7", jobs[0].ID, "");
    }
    present.join();
    return jobs.empty() ? "agent (another agent)" : "agent";
  }

  store::Certificate Create(store::Certificate c) {
    auto created = certs_.Create(ctx_, c);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return c;
  }

  store::Certificate ACMERecord(std::string cn = "www.example.test") {
    return Create({.CommonName = std::move(cn), .ChallengeType = "dns-01", .CADirURL = "https://ca.example.test/dir",
                   .AccountEmail = "ops@example.test", .DNSProvider = "rfc2136"});
  }

  store::DNSCredential Credential(std::string name, std::string provider, std::string_view secrets) {
    store::DNSCredential c{.Name = std::move(name), .Provider = std::move(provider),
                           .SecretsEnc = cipher_.Encrypt(secrets).value()};
    EXPECT_TRUE(creds_.Create(ctx_, c).has_value());
    return c;
  }

  store::Material Material(const std::string& id) { return certs_.GetMaterial(ctx_, id).value(); }

  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  store::testing::TestDB db_;
  const base::Context& ctx_ = db_.ctx();
  crypto::Cipher cipher_ = store::testing::TestCipher();
  store::CertificateRepo certs_{db_.db(), &cipher_, clock_};
  store::AccountRepo accounts_{db_.db(), clock_};
  store::DNSCredentialRepo creds_{db_.db(), clock_};
  store::LocalCARepo cas_{db_.db(), clock_};
  localca::Issuer issuer_{&cas_, &cipher_, clock_};
  agentchallenge::Broker broker_{std::chrono::seconds(120)};
  acme::HTTPChallengeServer shared_{"127.0.0.1", "1"};
  Renewer renewer_{accounts_, certs_, cipher_};

  localca::Issued leaf_;
  std::vector<SeenOrder> seen_;
  std::optional<Error> fail_;
  std::optional<std::string> cert_pem_;
  std::string account_key_ = "-----BEGIN EC PRIVATE KEY-----\naccount\n-----END EC PRIVATE KEY-----\n";
  std::function<void()> during_;
};

TEST_F(RenewerTest, InternalCertificateIsIssuedByTheLocalCAAndStored) {
  auto cas = testing::StoredIssuingCA(ctx_, cas_, cipher_, clock_).value();
  const store::LocalCA& ca = cas.Issuing;
  renewer_.WithLocalCA(&issuer_);
  store::Certificate c = Create({.CommonName = "app.internal.test", .SANs = {"api.internal.test"},
                                 .KeyType = "ec256", .Source = "internal", .LocalCAID = ca.ID, .ValidityDays = 30,
                                 .Purpose = "tls-server"});

  auto renewed = renewer_.Renew(ctx_, c);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  EXPECT_TRUE(seen_.empty());
  store::Material m = Material(c.ID);
  auto leaf = localca::ParseCert(m.CertificatePEM).value();
  EXPECT_EQ(renewed->NotAfter, ossl::NotAfter(*leaf));
  EXPECT_EQ(renewed->NotAfter, clock_.Now() + std::chrono::days(30));
  EXPECT_EQ(m.ChainPEM, ca.CertificatePEM + cas.Root.CertificatePEM);
  auto key = cipher_.Decrypt(m.PrivateKeyEnc).value();
  EXPECT_NE(key.View().find("PRIVATE KEY"), std::string_view::npos);
  EXPECT_EQ(cas_.IssuedFor(ctx_, c.ID).value().size(), 1u);
}

TEST_F(RenewerTest, InternalCertificateWithoutLocalCAFailsAndStoresNothing) {
  store::Certificate c = Create({.CommonName = "app.internal.test", .Source = "internal"});
  auto renewed = renewer_.Renew(ctx_, c);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(KeyOf(renewed.error()), "err.localca.off");
  EXPECT_EQ(Material(c.ID).CertificatePEM, "");
}

TEST_F(RenewerTest, OrderIsFilledFromTheRecordAndItsMaterialStored) {
  renewer_.WithResolvers({"127.0.0.1:5353"});
  store::Certificate c = Create({.CommonName = "WWW.Example.Test.", .SANs = {"*.example.test", "a.example.test", "x.test"},
                                 .KeyType = "ec384", .ChallengeType = "tls-alpn-01", .AccountEmail = "ops@example.test",
                                 .DNSProvider = "rfc2136", .HTTPIface = "127.0.0.2", .HTTPPort = "8080",
                                 .TLSIface = "127.0.0.3", .TLSPort = "8443", .EABKID = "kid-1",
                                 .EABHMAC = "hmac-key"});
  auto renewed = renewer_.Renew(ctx_, c);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  ASSERT_EQ(seen_.size(), 1u);
  const acme::Request& r = seen_[0].Req;
  EXPECT_EQ(r.CADirURL, "");
  EXPECT_EQ(r.Email, "ops@example.test");
  // Names under the wildcard fold into it.
  EXPECT_EQ(r.Domains, (std::vector<std::string>{"*.example.test", "x.test"}));
  EXPECT_EQ(r.KeyType, "ec384");
  EXPECT_EQ(r.ChallengeType, "tls-alpn-01");
  EXPECT_EQ(r.DNSProvider, "rfc2136");
  EXPECT_EQ(r.Resolvers, std::vector<std::string>{"127.0.0.1:5353"});
  EXPECT_EQ(r.HTTPIface, "127.0.0.2");
  EXPECT_EQ(r.HTTPPort, "8080");
  EXPECT_EQ(r.TLSIface, "127.0.0.3");
  EXPECT_EQ(r.TLSPort, "8443");
  EXPECT_EQ(r.EABKID, "kid-1");
  EXPECT_EQ(seen_[0].EABHMAC, "hmac-key");
  EXPECT_EQ(seen_[0].AccountKeyPEM, "");
  EXPECT_EQ(seen_[0].Solver, "none");

  EXPECT_EQ(renewed->NotAfter, ossl::NotAfter(*leaf_.Cert));
  store::Material m = Material(c.ID);
  EXPECT_EQ(m.CertificatePEM, leaf_.CertPEM + "chain");
  EXPECT_EQ(m.ChainPEM, "chain");
  EXPECT_EQ(cipher_.Decrypt(m.PrivateKeyEnc).value().View(), "new private key");
}

TEST_F(RenewerTest, HTTPSolverChoice) {
  const struct {
    std::string_view name;
    std::string challenge, agent, webroot;
    bool broker, shared;
    std::string want;  // solver kind, or the catalogue key of the error
    std::string want_agent_webroot;
  } kCases[] = {
      {.name = "agent first, even with web root and shared listener", .challenge = "http-01", .agent = "agent-7",
       .webroot = "/srv/www", .broker = true, .shared = true, .want = "agent", .want_agent_webroot = "/srv/www"},
      {.name = "agent without web root", .challenge = "http-01", .agent = "agent-7", .broker = true, .shared = true,
       .want = "agent"},
      {.name = "agent without broker", .challenge = "http-01", .agent = "agent-7", .webroot = "/srv/www",
       .shared = true, .want = "err.renew.agent_http"},
      {.name = "web root before the shared listener", .challenge = "http-01", .webroot = "/srv/www", .broker = true,
       .shared = true, .want = "webroot"},
      {.name = "shared listener", .challenge = "http-01", .broker = true, .shared = true, .want = "shared"},
      {.name = "no listener: the client's own", .challenge = "http-01", .want = "none"},
      {.name = "other challenge types get none", .challenge = "dns-01", .agent = "agent-7", .webroot = "/srv/www",
       .broker = true, .shared = true, .want = "none"},
      {.name = "the type is compared exactly", .challenge = "HTTP-01", .webroot = "/srv/www", .shared = true,
       .want = "none"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    seen_.clear();
    Renewer r{accounts_, certs_, cipher_};
    r.WithObtainForTest([this](const base::Context& ctx, const acme::Request& req) { return Obtain(ctx, req); });
    if (k.broker) r.WithAgentChallenges(&broker_);
    if (k.shared) r.WithHTTPSolver(&shared_);
    store::Certificate c = Create({.CommonName = "h.example.test", .ChallengeType = k.challenge,
                                   .HTTPWebroot = k.webroot, .HTTPAgentID = k.agent});
    auto renewed = r.Renew(ctx_, c);
    if (k.want.starts_with("err.")) {
      ASSERT_FALSE(renewed.has_value());
      EXPECT_EQ(KeyOf(renewed.error()), k.want);
      EXPECT_EQ(ArgsOf(renewed.error()), std::vector<std::string>{k.agent});
      EXPECT_TRUE(seen_.empty());
      continue;
    }
    ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].Solver, k.want);
    EXPECT_EQ(seen_[0].AgentWebroot, k.want_agent_webroot);
  }
}

TEST_F(RenewerTest, WebRootSolverWritesIntoTheRecordsWebRoot) {
  base::TempDir root = base::TempDir::Make("renewer-webroot").value();
  renewer_.WithObtainForTest([&](const base::Context& ctx, const acme::Request& req) -> Result<acme::Certificate> {
    QV_RETURN_IF_ERROR(req.HTTPProvider->Present(ctx, "w.example.test", "tok-1", "key-auth"));
    auto file = base::ReadFile(root.Path() / ".well-known" / "acme-challenge" / "tok-1");
    EXPECT_EQ(file.value_or("(missing)"), "key-auth");
    QV_RETURN_IF_ERROR(req.HTTPProvider->CleanUp(ctx, "w.example.test", "tok-1", "key-auth"));
    return Obtain(ctx, req);
  });
  store::Certificate c = Create({.CommonName = "w.example.test", .ChallengeType = "http-01",
                                 .HTTPWebroot = root.Path().string()});
  auto renewed = renewer_.Renew(ctx_, c);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(root.Path() / ".well-known" / "acme-challenge" / "tok-1"));
}

TEST_F(RenewerTest, DNSCredentials) {
  const struct {
    std::string_view name;
    std::function<void(store::Certificate&)> setup;
    bool management = true;
    std::map<std::string, std::string> want_env;
    std::string want_err;  // catalogue key, or the start of a plain message
    std::vector<std::string> want_args;
  } kCases[] = {
      {.name = "assigned credential, also for http-01",
       .setup = [&](store::Certificate& c) {
         c.ChallengeType = "http-01";
         c.DNSCredentialID = Credential("assigned", "hetzner", R"({"HETZNER_API_KEY":"k1"})").ID;
       },
       .want_env = {{"HETZNER_API_KEY", "k1"}}},
      {.name = "assigned credential that no longer exists",
       .setup = [](store::Certificate& c) {
         c.ChallengeType = "http-01";
         c.DNSCredentialID = "deadbeef";
       },
       .want_err = "err.renew.cred_gone",
       .want_args = {"deadbeef"}},
      {.name = "the one credential of the provider, in any letter case",
       .setup = [&](store::Certificate&) {
         Credential("other provider", "cloudflare", R"({"CF_DNS_API_TOKEN":"x"})");
         Credential("bind", "RFC2136", R"({"RFC2136_NAMESERVER":"127.0.0.1:53"})");
       },
       .want_env = {{"RFC2136_NAMESERVER", "127.0.0.1:53"}}},
      {.name = "several credentials of the provider",
       .setup = [&](store::Certificate&) {
         Credential("b-bind", "RFC2136", "{}");
         Credential("a-bind", "rfc2136", "{}");
       },
       .want_err = "err.renew.several_creds",
       .want_args = {"rfc2136", "a-bind, b-bind"}},
      {.name = "no credential of the provider: the server's environment", .setup = [&](store::Certificate&) {
         Credential("other provider", "cloudflare", "{}");
       }},
      {.name = "no provider and no credential", .setup = [](store::Certificate& c) { c.DNSProvider = ""; }},
      {.name = "without the credential store nothing is looked up",
       .setup = [](store::Certificate& c) { c.DNSCredentialID = "deadbeef"; },
       .management = false},
      {.name = "secrets that are no JSON object",
       .setup = [&](store::Certificate&) { Credential("bind", "rfc2136", R"(["a"])"); },
       .want_err = "decode dns credentials: "},
      {.name = "a secret value that is no text",
       .setup = [&](store::Certificate&) { Credential("bind", "rfc2136", R"({"RFC2136_TSIG_KEY":1})"); },
       .want_err = "decode dns credentials: "},
      {.name = "secrets sealed under another key",
       .setup = [&](store::Certificate&) {
         store::DNSCredential c{.Name = "bind", .Provider = "rfc2136",
                                .SecretsEnc = store::testing::TestCipher('x').Encrypt("{}").value()};
         ASSERT_TRUE(creds_.Create(ctx_, c).has_value());
       },
       .want_err = "decrypt dns credentials: "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    seen_.clear();
    db_.MustExec("DELETE FROM dns_credentials");
    store::Certificate c = ACMERecord();
    k.setup(c);
    Renewer r{accounts_, certs_, cipher_};
    r.WithObtainForTest([this](const base::Context& ctx, const acme::Request& req) { return Obtain(ctx, req); });
    if (k.management) r.WithManagement(&creds_);
    auto renewed = r.Renew(ctx_, c);
    if (!k.want_err.empty()) {
      ASSERT_FALSE(renewed.has_value());
      if (k.want_err.starts_with("err.")) {
        EXPECT_EQ(KeyOf(renewed.error()), k.want_err);
        EXPECT_EQ(ArgsOf(renewed.error()), k.want_args);
      } else {
        EXPECT_TRUE(renewed.error().Message().starts_with(k.want_err)) << renewed.error().Message();
      }
      EXPECT_TRUE(seen_.empty());
      continue;
    }
    ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].Req.DNSEnv, k.want_env);
  }
}

TEST_F(RenewerTest, CredentialListFailureIsLocalised) {
  renewer_.WithManagement(&creds_);
  store::Certificate c = ACMERecord();
  db_.MustExec("DROP TABLE dns_credentials");
  auto renewed = renewer_.Renew(ctx_, c);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(KeyOf(renewed.error()), "err.cred.list_dns");
  EXPECT_TRUE(renewed.error().Message().starts_with("list dns credentials: ")) << renewed.error().Message();
}

TEST_F(RenewerTest, AccountKeyIsKeptPerDirectoryAndEmail) {
  store::Certificate c = ACMERecord();
  ASSERT_TRUE(renewer_.Renew(ctx_, c).has_value());
  EXPECT_EQ(seen_[0].AccountKeyPEM, "");
  auto stored = accounts_.Get(ctx_, c.CADirURL, c.AccountEmail).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(cipher_.Decrypt(*stored).value().View(), account_key_);

  // The next order for the pair reuses it; a key the client had to replace overwrites it.
  account_key_ = "-----BEGIN EC PRIVATE KEY-----\nreplaced\n-----END EC PRIVATE KEY-----\n";
  ASSERT_TRUE(renewer_.Renew(ctx_, ACMERecord("b.example.test")).has_value());
  EXPECT_NE(seen_[1].AccountKeyPEM.find("account"), std::string::npos);
  EXPECT_EQ(cipher_.Decrypt(*accounts_.Get(ctx_, c.CADirURL, c.AccountEmail).value()).value().View(), account_key_);

  // Another e-mail is another account; so is the empty directory URL.
  store::Certificate other = ACMERecord("c.example.test");
  other.CADirURL = "";
  ASSERT_TRUE(renewer_.Renew(ctx_, other).has_value());
  EXPECT_EQ(seen_[2].AccountKeyPEM, "");
  EXPECT_EQ(accounts_.List(ctx_).value().size(), 2u);
}

TEST_F(RenewerTest, UnreadableAccountKeyFailsBeforeTheOrder) {
  store::Certificate c = ACMERecord();
  ASSERT_TRUE(accounts_.Upsert(ctx_, c.CADirURL, c.AccountEmail, "not sealed").has_value());
  auto renewed = renewer_.Renew(ctx_, c);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_TRUE(renewed.error().Message().starts_with("decrypt account key: ")) << renewed.error().Message();
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RenewerTest, FailuresLeaveTheStoredMaterialAsItWas) {
  const struct {
    std::string_view name;
    std::optional<Error> order_error;
    std::optional<std::string> cert_pem;
    std::string want;  // catalogue key, or the whole plain message
  } kCases[] = {
      {.name = "order error passes through unchanged",
       .order_error = i18n::Wrap(Error("urn:ietf:params:acme:error:rejectedIdentifier"), "err.acme.obtain"),
       .want = "err.acme.obtain"},
      {.name = "certificate without PEM", .cert_pem = "garbage", .want = "parse certificate expiry: no PEM block found"},
      {.name = "certificate that does not parse",
       .cert_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       .want = "parse certificate expiry: "},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    store::Certificate c = ACMERecord();
    store::Material old{.CertificatePEM = "old cert", .ChainPEM = "old chain", .PrivateKeyEnc = "old key"};
    ASSERT_TRUE(certs_.StoreMaterial(ctx_, c.ID, old).has_value());
    fail_ = k.order_error;
    cert_pem_ = k.cert_pem;
    auto renewed = renewer_.Renew(ctx_, c);
    ASSERT_FALSE(renewed.has_value());
    if (k.want.starts_with("err.")) {
      EXPECT_EQ(KeyOf(renewed.error()), k.want);
      EXPECT_EQ(renewed.error().Message(),
                "obtain certificate: urn:ietf:params:acme:error:rejectedIdentifier");
    } else {
      EXPECT_TRUE(renewed.error().Message().starts_with(k.want)) << renewed.error().Message();
    }
    store::Material m = Material(c.ID);
    EXPECT_EQ(m.CertificatePEM, "old cert");
    EXPECT_EQ(m.ChainPEM, "old chain");
    EXPECT_EQ(m.PrivateKeyEnc, "old key");
  }
}

TEST_F(RenewerTest, ResolversChangedDuringAnOrderApplyToTheNext) {
  renewer_.WithResolvers({"127.0.0.1:53"});
  during_ = [this] { renewer_.SetResolvers({"127.0.0.9:53", "127.0.0.10:53"}); };
  ASSERT_TRUE(renewer_.Renew(ctx_, ACMERecord()).has_value());
  during_ = [this] { renewer_.SetResolvers({}); };
  ASSERT_TRUE(renewer_.Renew(ctx_, ACMERecord("b.example.test")).has_value());
  during_ = nullptr;
  ASSERT_TRUE(renewer_.Renew(ctx_, ACMERecord("c.example.test")).has_value());
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].Req.Resolvers, std::vector<std::string>{"127.0.0.1:53"});
  EXPECT_EQ(seen_[1].Req.Resolvers, (std::vector<std::string>{"127.0.0.9:53", "127.0.0.10:53"}));
  EXPECT_TRUE(seen_[2].Req.Resolvers.empty());
}

// A CA whose registration of the account for ops@example.test answers only
// when told (or when the order is cancelled), blocking its thread meanwhile
// as any request to the CA does. Every other order succeeds at once.
class SlowAccountRegistration {
 public:
  // Both are read at each order, so they may be set after construction.
  SlowAccountRegistration(const std::string& account_key, const std::string& cert_pem)
      : key_(account_key), cert_pem_(cert_pem) {}

  Result<acme::Certificate> Obtain(const base::Context& ctx, const acme::Request& req) {
    if (req.Email == "ops@example.test") {
      auto cancelled = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      if (req.AccountKeyPEM.Empty()) {
        ++registrations_;
        registering_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return answered_ || ctx.Done(); });
        if (ctx.Done()) return *ctx.Err();
        if (req.OnAccount) req.OnAccount(base::Secret(key_));
      } else if (req.AccountKeyPEM.View() == key_) {
        ++with_key_;
      }
    }
    return acme::Certificate{.CertificatePEM = cert_pem_, .PrivateKeyPEM = base::Secret(std::string("key")),
                             .AccountKeyPEM = base::Secret(key_)};
  }

  bool Registering() {
    std::lock_guard lock(mu_);
    return registering_;
  }
  void Answer() {
    std::lock_guard lock(mu_);
    answered_ = true;
    cv_.notify_all();
  }
  // Orders that registered, and orders that came with the registered key.
  std::pair<int, int> Counts() {
    std::lock_guard lock(mu_);
    return {registrations_, with_key_};
  }

 private:
  const std::string& key_;
  const std::string& cert_pem_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool registering_ = false, answered_ = false;
  int registrations_ = 0, with_key_ = 0;
};

class RenewerFlightTest : public RenewerTest {
 protected:
  static constexpr int kOrders = 2 * kMaxConcurrentRenewals;

  void SetUp() override {
    RenewerTest::SetUp();
    renewer_.WithObtainForTest(
        [this](const base::Context& ctx, const acme::Request& req) { return ca_.Obtain(ctx, req); });
    for (int i = 0; i < kOrders; ++i) waiting_.push_back(ACMERecord("a" + std::to_string(i) + ".example.test"));
  }

  // The pass has begun every order, and one of them registers.
  Scheduler& Launch() {
    Scheduler& sched = loop_.Start(
        {.Certs = &certs_,
         .Audit = &audit_,
         .Logger = logging::New("error", "text"),
         .Renew = [this](const base::Context& c, const store::Certificate& cert) { return renewer_.Renew(c, cert); }},
        clock_);
    EXPECT_TRUE(base::testing::Eventually([&] { return ca_.Registering(); }, "one order registers the account"));
    return sched;
  }

  store::Certificate Row(const store::Certificate& c) { return certs_.Get(ctx_, c.ID).value(); }

  SlowAccountRegistration ca_{account_key_, leaf_.CertPEM};
  store::AuditRepo audit_{db_.db(), clock_};
  std::vector<store::Certificate> waiting_;
  testing::SchedulerThread loop_;
};

// The registering order holds its thread; the orders that wait for its
// account hold none, so other renewals go on meanwhile.
TEST_F(RenewerFlightTest, OrdersWaitingForTheirAccountHoldNoThread) {
  Scheduler& sched = Launch();
  store::Certificate other = Create({.CommonName = "other.example.test", .ChallengeType = "dns-01",
                                     .CADirURL = "https://ca.example.test/dir", .AccountEmail = "dev@example.test"});
  sched.Wake();
  bool other_renewed = base::testing::Eventually([&] { return Row(other).Status == store::kStatusActive; },
                                                 "the other account's order is renewed while the registration lasts");
  ca_.Answer();
  EXPECT_TRUE(other_renewed);
  ASSERT_TRUE(base::testing::Eventually([&] { return sched.Status().Renewing == 0; }, "every renewal has ended"));
  for (const auto& c : waiting_) EXPECT_EQ(Row(c).Status, store::kStatusActive) << c.CommonName;
  EXPECT_EQ(ca_.Counts(), std::make_pair(1, kOrders - 1));
}

// Stopping ends the waiting orders with the registration: no failure is
// recorded and the rows stay due for the next start.
TEST_F(RenewerFlightTest, StopEndsOrdersWaitingForTheirAccount) {
  Scheduler& sched = Launch();
  loop_.Stop();
  EXPECT_EQ(sched.Status().Renewing, 0);
  EXPECT_TRUE(audit_.List(ctx_, 10).value().empty());
  for (const auto& c : waiting_) {
    store::Certificate row = Row(c);
    EXPECT_EQ(row.Status, store::kStatusPending) << c.CommonName;
    EXPECT_EQ(row.RetryCount, 0) << c.CommonName;
  }
  EXPECT_FALSE(accounts_.Get(ctx_, waiting_[0].CADirURL, waiting_[0].AccountEmail).value().has_value());
}

}  // namespace
}  // namespace quorvane::scheduler
