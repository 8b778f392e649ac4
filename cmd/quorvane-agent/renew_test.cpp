#include <nlohmann/json.hpp>

#include "agent_testing.h"
#include "base/timefmt.h"

namespace quorvane::agentcmd {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ScriptedServer;

using testing::ReadOr;

// An agent enrolled with the scripted server (ID agent-1, a client
// certificate of the test agent CA and a secret) on a fake clock.
class RenewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Agent cfg;
    cfg.ServerURL = server_.URL();
    cfg.EnrollToken = "enrol-token-value";
    cfg.DataDir = Data().string();
    a_ = testing::MakeAgent(cfg, clock_, log_);
    ASSERT_TRUE(a_->ensureEnrolled(ctx_)) << testing::Joined(*log_);
    ASSERT_FALSE(a_->httpClient()->ClientCertPEM.empty());
    server_.Clear();
  }
  std::filesystem::path Data() const { return dir_.Path() / "data"; }
  std::vector<testing::Seen> Renewals() const {
    std::vector<testing::Seen> out;
    for (auto& s : server_.Requests()) {
      if (s.Path == "/api/v1/agents/agent-1/certificate") out.push_back(s);
    }
    return out;
  }
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (auto f : {kIDFile, kCertFile, kKeyFile, kCAFile, kSecretFile}) out[std::string(f)] = ReadOr(Data() / f);
    return out;
  }

  base::TempDir dir_ = base::TempDir::Make("agent-renew").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  ScriptedServer server_;
  std::unique_ptr<agent> a_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RenewTest, RenewsFromThirtyDaysBeforeExpiry) {
  const struct {
    std::string name;
    std::chrono::seconds left;
    bool renews;
    std::string remaining;
  } kCases[] = {
      {"thirty-one days", 31 * 24h, false, ""},
      {"thirty days and one second", 30 * 24h + 1s, false, ""},
      {"exactly thirty days", 30 * 24h, true, "remaining=720h0m0s"},
      {"ten days and 29 minutes", 10 * 24h + 29min, true, "remaining=240h0m0s"},
      {"no certificate", std::chrono::seconds::min(), false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    a_->certExpiry = c.left == std::chrono::seconds::min() ? base::Time{} : clock_.Now() + c.left;
    ASSERT_TRUE(a_->ensureCertificate(ctx_)) << testing::Joined(*log_);
    auto seen = Renewals();
    ASSERT_EQ(seen.size(), c.renews ? 1u : 0u);
    if (!c.renews) continue;
    EXPECT_EQ(seen[0].PeerCN, "agent-1") << "renewed over mTLS";
    EXPECT_EQ(seen[0].Authorization, "Bearer s3cr3t-value");
    EXPECT_EQ(seen[0].ContentType, "application/json");
    EXPECT_NE(testing::Joined(*log_).find(c.remaining), std::string::npos) << testing::Joined(*log_);
  }
}

TEST_F(RenewTest, RenewalReplacesKeyAndCertificateAndKeepsTheSecret) {
  const auto before = Files();
  a_->certExpiry = clock_.Now() + 10 * 24h;
  ASSERT_TRUE(a_->ensureCertificate(ctx_)) << testing::Joined(*log_);
  const auto after = Files();
  EXPECT_NE(after.at("agent-key.pem"), before.at("agent-key.pem"));
  EXPECT_NE(after.at("agent-cert.pem"), before.at("agent-cert.pem"));
  EXPECT_EQ(after.at("agent-secret"), before.at("agent-secret"));
  EXPECT_EQ(after.at("agent-id"), "agent-1");
  EXPECT_TRUE(CheckKeyPair(after.at("agent-cert.pem"), after.at("agent-key.pem")));
  EXPECT_EQ(a_->httpClient()->ClientCertPEM, after.at("agent-cert.pem")) << "the new client is in use";
  EXPECT_EQ(a_->certExpiry, certExpiryOf(after.at("agent-cert.pem")).value());
  EXPECT_NE(testing::Joined(*log_).find("client certificate renewed"), std::string::npos);
  // The next tick finds a year left and does nothing.
  server_.Clear();
  ASSERT_TRUE(a_->ensureCertificate(ctx_));
  EXPECT_TRUE(Renewals().empty());
}

TEST_F(RenewTest, ExpiredCertificateIsRenewedOverTheSecretAlone) {
  a_->certExpiry = clock_.Now();
  ASSERT_TRUE(a_->ensureCertificate(ctx_)) << testing::Joined(*log_);
  auto seen = Renewals();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].PeerCN, "") << "no client certificate";
  EXPECT_EQ(seen[0].Authorization, "Bearer s3cr3t-value");
  EXPECT_NE(testing::Joined(*log_).find("client certificate has expired; recovering with the agent secret"),
            std::string::npos);
  EXPECT_GT(a_->certExpiry, clock_.Now());
}

TEST_F(RenewTest, ExpiredWithoutSecretFailsOnEveryTickAndSendsNothing) {
  a_->setIdentity(a_->agentID(), base::Secret());
  a_->certExpiry = clock_.Now() - 1h;
  for (int tick = 0; tick < 2; tick++) {
    auto r = a_->ensureCertificate(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "the client certificate expired at 2026-02-28T23:00:00Z and this agent has no secret to recover with: "
              "delete " + Data().string() + " and restart to enroll again");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RenewTest, RefusedOrUnusableAnswersChangeNothing) {
  auto& m = testing::Material::Get();
  // A certificate the agent CA signed, but for a key the agent never made.
  auto other = generateCSR("agent-1").value();
  const std::string foreign = m.CA.SignCSR(other.CSRPEM, "agent-1").value();
  const struct {
    std::string name;
    Answer answer;
    std::string want;
  } kCases[] = {
      {"no certificate", {200, R"({"id":"agent-1","ca_cert_pem":""})"}, "the server returned no certificate"},
      {"no PEM", {200, R"({"client_cert_pem":"not a certificate"})"},
       "the server returned an unusable certificate: no certificate found in the stored PEM"},
      {"a key in place of the certificate", {200, nlohmann::json{{"client_cert_pem", other.KeyPEM.View()}}.dump()},
       "the server returned an unusable certificate: no certificate found in the stored PEM"},
      {"a certificate for another key", {200, nlohmann::json{{"client_cert_pem", foreign}}.dump()},
       "the server returned an unusable certificate: private key does not match public key"},
      {"still valid", {403, R"({"error":"the agent certificate is still valid until 2027-01-01T00:00:00Z; renew with it"})"},
       R"(request a renewed certificate: server returned 403: {"error":"the agent certificate is still valid until 2027-01-01T00:00:00Z; renew with it"})"},
      {"no JSON", {200, "<html>"}, "request a renewed certificate: decode the server's answer: invalid JSON"},
      {"wrong type", {200, R"({"client_cert_pem":7})"}, ""},
  };
  const auto before = Files();
  const auto client = a_->httpClient();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Script("/api/v1/agents/agent-1/certificate", c.answer);
    const base::Time expiry = clock_.Now() + 24h;
    a_->certExpiry = expiry;
    auto r = a_->ensureCertificate(ctx_);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(a_->httpClient(), client);
    EXPECT_EQ(a_->certExpiry, expiry);
  }
}

TEST(CertExpiryTest, FirstBlockMustBeACertificate) {
  auto& m = testing::Material::Get();
  auto made = generateCSR("agent-1").value();
  const std::string cert = m.CA.SignCSR(made.CSRPEM, "agent-1").value();
  auto expiry = certExpiryOf(cert);
  ASSERT_TRUE(expiry) << expiry.error().Message();
  EXPECT_GT(*expiry, base::RealClock::Get().Now() + 364 * 24h);

  const struct {
    std::string name, pem, want;
  } kCases[] = {
      {"empty", "", "no certificate found in the stored PEM"},
      {"key first", std::string(made.KeyPEM.View()) + cert, "no certificate found in the stored PEM"},
      {"request", made.CSRPEM, "no certificate found in the stored PEM"},
      {"damaged body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "parse client certificate: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = certExpiryOf(c.pem);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::agentcmd
