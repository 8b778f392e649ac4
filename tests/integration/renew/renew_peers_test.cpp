#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "acme/http_challenge_server.h"
#include "acme/transport.h"
#include "agentchallenge/broker.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "issuance_testing.h"
#include "localca/keys.h"
#include "peers/http_client.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "scheduler/renew_testing.h"
#include "webroot/webroot.h"

namespace quorvane::renewtest {
namespace {

using std::chrono::minutes;

std::string KeyOf(const std::string& encoded) {
  auto text = i18n::DecodeText(encoded);
  return text.Empty() ? "" : text.Msgs()[0].Key;
}

base::Time NowToTheSecond() { return base::FromUnix(base::ToUnix(base::RealClock::Get().Now())); }

// Checks what a finished issuance left: the row, its material, history and audit.
void ExpectIssued(Issuance& iss, const store::Certificate& before, const std::string& event) {
  const base::Context ctx = base::Context::Background();
  store::Certificate row = iss.Settled(before.ID);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.RetryCount, 0);
  EXPECT_EQ(row.LastError, "");
  store::Material m = iss.Certs().GetMaterial(ctx, before.ID).value();
  auto leaf = localca::ParseCert(m.CertificatePEM);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  EXPECT_EQ(row.NotAfter, ossl::NotAfter(**leaf));
  for (const auto& name : before.Domains()) {
    EXPECT_EQ(X509_check_host(leaf->get(), name.data(), name.size(), 0, nullptr), 1) << name;
  }
  auto key = localca::ParseKey(iss.Cipher().Decrypt(m.PrivateKeyEnc).value().View());
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(ossl::SamePublicKey(**key, *X509_get0_pubkey(leaf->get())));
  EXPECT_FALSE(m.ChainPEM.empty());

  // The newest entry is the issuance, but for expiry warnings: a short-lived
  // certificate is in the first warning stage at once, and the pass that
  // renews it may warn about it at the same moment.
  auto hist = iss.History().ListByCertificate(ctx, before.ID).value();
  std::erase_if(hist, [](const store::HistoryEntry& h) { return h.Event == store::kEventExpiring; });
  ASSERT_FALSE(hist.empty());
  EXPECT_EQ(hist[0].Event, event);
  EXPECT_EQ(hist[0].Detail, "valid until " + base::FormatRFC3339(row.NotAfter));
  EXPECT_EQ(hist[0].NotAfter, row.NotAfter);
  bool audited = false;
  auto audit = iss.Audit().List(ctx, 100).value();
  for (const auto& a : audit) {
    audited |= a.Action == "certificate." + event && a.Target == before.CommonName && a.Actor == "scheduler";
  }
  EXPECT_TRUE(audited);
}

// The local CA: no outside peer, openssl checks the chain.
class LocalCARenewTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{NowToTheSecond()};
  store::testing::TestDB db_;
  Issuance iss_{db_.db(), clock_};
};

TEST_F(LocalCARenewTest, SavedCertificateBecomesActiveAndVerifies) {
  if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  const base::Context ctx = base::Context::Background();
  auto cas = scheduler::testing::StoredIssuingCA(ctx, iss_.CAs(), iss_.Cipher(), clock_).value();
  store::Certificate c{.CommonName = "app.internal.test", .SANs = {"api.internal.test"}, .KeyType = "ec256",
                       .Source = "internal", .LocalCAID = cas.Issuing.ID, .ValidityDays = 30,
                       .Purpose = "tls-server"};
  ASSERT_TRUE(iss_.Certs().Create(ctx, c).has_value());

  iss_.RunOrWake();
  auto first = iss_.WaitOutcome(c.ID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Trigger, "issued");
  ExpectIssued(iss_, c, "issued");
  EXPECT_EQ(iss_.Settled(c.ID).NotAfter, clock_.Now() + std::chrono::days(30));

  base::TempDir dir = base::TempDir::Make("renew-localca").value();
  store::Material m = iss_.Certs().GetMaterial(ctx, c.ID).value();
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / "root.pem", cas.Root.CertificatePEM, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / "chain.pem", m.ChainPEM, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / "leaf.pem", m.CertificatePEM, base::FileMode::OwnerOnly));
  auto verified = peers::RunTool({"openssl", "verify", "-attime", std::to_string(base::ToUnix(clock_.Now())),
                                  "-purpose", "sslserver", "-CAfile", (dir.Path() / "root.pem").string(),
                                  "-untrusted", (dir.Path() / "chain.pem").string(),
                                  (dir.Path() / "leaf.pem").string()});
  EXPECT_TRUE(verified) << verified.error().Message();

  // Asked to renew again: a new leaf, entered in the register, event "renewed".
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(iss_.Certs().RequestRenew(ctx, c.ID).value());
  iss_.RunOrWake();
  auto second = iss_.WaitOutcome(c.ID, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Trigger, "renewed");
  ExpectIssued(iss_, c, "renewed");
  EXPECT_NE(iss_.Certs().GetMaterial(ctx, c.ID).value().CertificatePEM, m.CertificatePEM);
  EXPECT_EQ(iss_.CAs().IssuedFor(ctx, c.ID).value().size(), 2u);
}

TEST_F(LocalCARenewTest, FailingCAMovesTheCertificateToErrorWithBackoff) {
  const base::Context ctx = base::Context::Background();
  auto cas = scheduler::testing::StoredIssuingCA(ctx, iss_.CAs(), iss_.Cipher(), clock_).value();
  // A CA whose key is kept elsewhere cannot sign.
  ASSERT_TRUE(iss_.CAs().SetKey(ctx, cas.Issuing.ID, "", true).has_value());
  store::Certificate c{.CommonName = "app.internal.test", .Source = "internal", .LocalCAID = cas.Issuing.ID,
                       .ValidityDays = 30, .Purpose = "tls-server"};
  ASSERT_TRUE(iss_.Certs().Create(ctx, c).has_value());

  iss_.RunOrWake();
  auto notice = iss_.WaitOutcome(c.ID);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Trigger, "renew_failed");
  store::Certificate row = iss_.Settled(c.ID);
  EXPECT_EQ(row.Status, "error");
  EXPECT_EQ(row.RetryCount, 1);
  EXPECT_EQ(row.NextAttemptAt, clock_.Now() + minutes(5));
  EXPECT_EQ(KeyOf(row.LastErrorMsg), "err.localca.no_key");
  EXPECT_EQ(iss_.Certs().GetMaterial(ctx, c.ID).value().CertificatePEM, "");
}

// ACME against pebble, one pebble per test: its HTTP-01 port is fixed per process.
class ACMERenewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("pebble") || !peers::HaveProgram("pebble-challtestsrv")) {
      GTEST_SKIP() << "pebble is not installed (scripts/setup.sh installs it)";
    }
    auto dns = peers::ChallTestSrv::Start();
    ASSERT_TRUE(dns) << dns.error().Message();
    dns_ = std::move(*dns);
  }

  void StartPebble(int http01_port) {
    auto pebble = peers::Pebble::Start(
        {.DNSServer = dns_->DNSAddr(), .HTTP01Port = http01_port, .Env = {{"PEBBLE_AUTHZREUSE", "0"}}});
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
    iss_.Renewer().WithACMEOptions({.CAFile = pebble_->TLSCAFile()});
  }

  void StartNginx() {
    if (!peers::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    base::TempDir tls = base::TempDir::Make("renew-nginx-tls").value();
    auto self = peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                                "-keyout", (tls.Path() / "k.pem").string(), "-out", (tls.Path() / "c.pem").string()});
    ASSERT_TRUE(self) << self.error().Message();
    auto nginx = peers::Nginx::Start({.CertFile = tls.Path() / "c.pem", .KeyFile = tls.Path() / "k.pem"});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
  }

  store::Certificate Create(store::Certificate c) {
    c.CADirURL = pebble_->DirectoryURL();
    c.AccountEmail = "ops@example.test";
    c.ChallengeType = "http-01";
    auto created = iss_.Certs().Create(base::Context::Background(), c);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return c;
  }

  base::FakeClock clock_{NowToTheSecond()};
  store::testing::TestDB db_;
  Issuance iss_{db_.db(), clock_};
  std::unique_ptr<peers::ChallTestSrv> dns_;
  std::unique_ptr<peers::Pebble> pebble_;
  std::unique_ptr<peers::Nginx> nginx_;
};

TEST_F(ACMERenewTest, SharedListenerAnswersAndTheAccountIsKept) {
  int port = peers::FreePort();
  StartPebble(port);
  acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(port));
  iss_.Renewer().WithHTTPSolver(&listener);
  store::Certificate c = Create({.CommonName = "shared.example.test", .SANs = {"www.shared.example.test"}});

  iss_.RunOrWake();
  auto first = iss_.WaitOutcome(c.ID);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Trigger, "issued") << iss_.Settled(c.ID).LastError;
  ExpectIssued(iss_, c, "issued");
  const base::Context ctx = base::Context::Background();
  auto accounts = iss_.Accounts().List(ctx).value();
  ASSERT_EQ(accounts.size(), 1u);
  std::string key = iss_.Accounts().Get(ctx, c.CADirURL, c.AccountEmail).value().value();

  // Renewing reuses the account: the stored key stays the one of the first order.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(iss_.Certs().RequestRenew(ctx, c.ID).value());
  iss_.RunOrWake();
  auto second = iss_.WaitOutcome(c.ID, 1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Trigger, "renewed") << iss_.Settled(c.ID).LastError;
  ExpectIssued(iss_, c, "renewed");
  EXPECT_EQ(iss_.Cipher().Decrypt(iss_.Accounts().Get(ctx, c.CADirURL, c.AccountEmail).value().value()).value(),
            iss_.Cipher().Decrypt(key).value());
}

TEST_F(ACMERenewTest, WebRootServedByNginx) {
  StartNginx();
  if (!nginx_) return;
  StartPebble(nginx_->HTTPPort());
  store::Certificate c = Create({.CommonName = "webroot.example.test", .HTTPWebroot = nginx_->WebRoot().string()});

  iss_.RunOrWake();
  auto notice = iss_.WaitOutcome(c.ID);
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->Trigger, "issued") << iss_.Settled(c.ID).LastError;
  ExpectIssued(iss_, c, "issued");
  // The challenge files are cleaned up; the folders stay for the next order.
  EXPECT_TRUE(std::filesystem::exists(nginx_->ChallengeDir()));
  EXPECT_TRUE(std::filesystem::is_empty(nginx_->ChallengeDir()));
}

TEST_F(ACMERenewTest, AgentPlacesTheFileThroughTheBroker) {
  StartNginx();
  if (!nginx_) return;
  StartPebble(nginx_->HTTPPort());
  agentchallenge::Broker broker(std::chrono::seconds(120));
  iss_.Renewer().WithAgentChallenges(&broker);
  // A shared listener is there too; the agent still comes first.
  acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(peers::FreePort()));
  iss_.Renewer().WithHTTPSolver(&listener);

  // The agent on the web server's host: long polls, writes, reports.
  auto [agent_ctx, stop_agent] = base::WithCancel(base::Context::Background());
  std::atomic<int> jobs_done{0};
  std::thread agent([&, actx = agent_ctx] {
    while (!actx.Done()) {
      for (const auto& job : broker.Next(actx, "agent-1")) {
        auto done = job.Action == agentchallenge::kPresent ? webroot::Write(job.Webroot, job.Token, job.KeyAuth)
                                                            : webroot::Remove(job.Webroot, job.Token);
        broker.Complete("agent-1", job.ID, done ? "" : done.error().Message());
        ++jobs_done;
      }
    }
  });
  store::Certificate c = Create({.CommonName = "agent.example.test", .HTTPWebroot = nginx_->WebRoot().string(),
                                 .HTTPAgentID = "agent-1"});

  iss_.RunOrWake();
  auto notice = iss_.WaitOutcome(c.ID);
  stop_agent();
  agent.join();
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->Trigger, "issued") << iss_.Settled(c.ID).LastError;
  ExpectIssued(iss_, c, "issued");
  EXPECT_EQ(jobs_done.load(), 2);  // one present, one cleanup
  EXPECT_TRUE(std::filesystem::is_empty(nginx_->ChallengeDir()));
}

TEST_F(ACMERenewTest, UnansweredChallengeMovesTheCertificateToErrorWithBackoff) {
  StartPebble(peers::FreePort());
  // The shared listener holds another port than the one pebble validates on.
  acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(peers::FreePort()));
  iss_.Renewer().WithHTTPSolver(&listener);
  store::Certificate c = Create({.CommonName = "nobody.example.test"});
  const base::Context ctx = base::Context::Background();
  store::Material old{.CertificatePEM = "old cert", .ChainPEM = "old chain", .PrivateKeyEnc = "old key"};
  ASSERT_TRUE(iss_.Certs().StoreMaterial(ctx, c.ID, old).has_value());

  iss_.RunOrWake();
  auto notice = iss_.WaitOutcome(c.ID);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Trigger, "renew_failed");
  EXPECT_NE(notice->Detail.find("obtain certificate: "), std::string::npos) << notice->Detail;
  store::Certificate row = iss_.Settled(c.ID);
  EXPECT_EQ(row.Status, "error");
  EXPECT_EQ(row.RetryCount, 1);
  EXPECT_EQ(row.NextAttemptAt, clock_.Now() + minutes(5));
  EXPECT_EQ(KeyOf(row.LastErrorMsg), "err.acme.obtain");
  auto hist = iss_.History().ListByCertificate(ctx, c.ID).value();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Event, "renew_failed");
  EXPECT_EQ(iss_.Certs().GetMaterial(ctx, c.ID).value().CertificatePEM, "old cert");
}

// Counts the account requests (registrations and look-ups: both go to the
// directory's newAccount URL, which pebble serves at /sign-me-up) and hands
// pebble one request at a time, as its handlers deadlock when they overlap.
class AccountCounter final : public acme::Transport {
 public:
  explicit AccountCounter(std::unique_ptr<acme::Transport> inner) : inner_(std::move(inner)) {}
  Result<acme::HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                std::string_view body, std::string_view content_type) override {
    std::lock_guard lock(mu_);
    if (method == "POST" && url.ends_with("/sign-me-up")) ++accounts_;
    return inner_->Do(ctx, method, url, body, content_type);
  }
  acme::SessionCache* Sessions() override { return inner_->Sessions(); }
  int Accounts() {
    std::lock_guard lock(mu_);
    return accounts_;
  }

 private:
  std::unique_ptr<acme::Transport> inner_;
  std::mutex mu_;
  int accounts_ = 0;
};

// A first start with many certificates and no account: the batch renews at
// once and makes one account at the CA, which all its orders use.
TEST_F(ACMERenewTest, ConcurrentFirstOrdersRegisterOneAccount) {
  int port = peers::FreePort();
  StartPebble(port);
  acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(port));
  auto inner = acme::NewHTTPTransport({.CAFile = pebble_->TLSCAFile()});
  ASSERT_TRUE(inner) << inner.error().Message();
  auto counter = std::make_shared<AccountCounter>(std::move(*inner));
  iss_.Renewer().WithHTTPSolver(&listener).WithACMEOptions({.CAFile = pebble_->TLSCAFile(), .TransportForTest = counter});
  std::vector<store::Certificate> batch;
  for (int i = 0; i < 24; i++) batch.push_back(Create({.CommonName = "batch" + std::to_string(i) + ".example.test"}));

  iss_.RunOrWake();
  for (const auto& c : batch) {
    auto outcome = iss_.WaitOutcome(c.ID);
    ASSERT_TRUE(outcome) << c.CommonName;
    EXPECT_EQ(outcome->Trigger, "issued") << iss_.Settled(c.ID).LastError;
  }
  EXPECT_EQ(counter->Accounts(), 1);
  EXPECT_EQ(iss_.Accounts().List(base::Context::Background()).value().size(), 1u);
}

}  // namespace
}  // namespace quorvane::renewtest
