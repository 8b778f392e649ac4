#include <openssl/x509.h>

#include "agent_testing.h"
#include "agentca/server.h"
#include "localca/certs.h"
#include "localca/keys.h"

namespace quorvane::agentcmd {
namespace {

// A chain issued below a root of its own, for localhost.
struct chainOf {
  localca::Issued Root, Sub, Leaf;
  std::vector<X509*> Presented() const { return {Leaf.Cert.get(), Sub.Cert.get()}; }
};

chainOf MakeChain(const std::string& root_name) {
  const auto& clock = base::RealClock::Get();
  chainOf c;
  c.Root = localca::NewRoot(clock, {.Name = root_name, .Organization = "Corp", .Years = 1, .KeyType = "ec256"}).value();
  auto key = localca::ParseKey(c.Root.KeyPEM.View()).value();
  c.Sub = localca::NewIntermediate(clock, *c.Root.Cert, *key,
                                   {.Name = "Sub", .Purpose = "tls", .Years = 1, .KeyType = "ec256"})
              .value();
  auto sub_key = localca::ParseKey(c.Sub.KeyPEM.View()).value();
  c.Leaf = localca::IssueLeaf(clock, *c.Sub.Cert, *sub_key, *c.Root.Cert,
                              {.CAPurpose = "tls", .Names = {"localhost"}, .Purpose = "tls-server", .Days = 30,
                               .KeyType = "ec256"})
               .value();
  return c;
}

class TrustTest : public ::testing::Test {
 protected:
  std::unique_ptr<agent> Make(std::string fingerprint = "") {
    config::Agent cfg;
    cfg.ServerURL = "https://localhost:8443/ ";
    cfg.DataDir = (dir_.Path() / "data").string();
    cfg.ServerCAFingerprint = std::move(fingerprint);
    auto a = testing::MakeAgent(cfg, base::RealClock::Get(), log_);
    a->systemRoots = testing::StoreOf(localca::CertPEM(*public_.Root.Cert));
    return a;
  }
  void Write(std::string_view file, std::string_view text) {
    ASSERT_TRUE(base::MkdirOwnerOnly(dir_.Path() / "data"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "data" / file, text, base::FileMode::OwnerOnly));
  }
  std::string Record() const { return base::ReadFile(dir_.Path() / "data" / kTrustFile).value_or("<none>"); }

  static Result<void> Check(const peerCheck& hook, std::vector<X509*> certs) {
    httpc::PeerChain chain;
    chain.Certificates = std::move(certs);
    return hook(chain);
  }

  base::TempDir dir_ = base::TempDir::Make("agent-trust").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  chainOf public_ = MakeChain("Public Root");
};

TEST_F(TrustTest, RecordFiles) {
  const std::string addr = "https://localhost:8443";
  const struct {
    std::string name, file, want;
  } kCases[] = {
      {"agent-ca", "agent-ca\n" + addr + "\n", "agent-ca"},
      {"system", "system\n" + addr + "\n", "system"},
      {"windows line ends", "agent-ca\r\n" + addr + "\r\n", "agent-ca"},
      {"blanks around", "  system \n  " + addr + "  \n\n", "system"},
      {"other address", "system\nhttps://elsewhere:8443\n", ""},
      {"unknown mode", "pinned\n" + addr + "\n", ""},
      {"one line only", "agent-ca", ""},
      {"binary junk", std::string("\0\xff\n\x01", 4), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(kTrustFile, c.file);
    auto a = Make();
    base::MutexLock lock(a->trust.mu);
    EXPECT_EQ(a->recordedTrust(), c.want);
  }
}

TEST_F(TrustTest, PinDecidesEachHandshake) {
  auto& m = testing::Material::Get();
  agentca::ServerCert port(m.CA, {"localhost"});
  auto port_cert = port.GetCertificate().value();
  auto agent_leaf = ossl::ParseCertDER(port_cert->Certificate[0]).value();
  auto agent_ca = ossl::ParseCertDER(port_cert->Certificate[1]).value();
  const std::string fp = m.CA.Fingerprint();

  // Fresh agent, fingerprint configured: a store-trusted chain is refused.
  {
    auto a = Make(fp);
    auto hook = a->verifyServer("");
    auto r = Check(hook, public_.Presented());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Find<agentca::PinnedError>(), nullptr);
    EXPECT_TRUE(r.error().Message().ends_with(
        ". If this address of the server has a public certificate, remove agent.server_ca_fingerprint from agent.yaml"))
        << r.error().Message();
    // The agent CA chain passes by fingerprint, is seen, and recorded after enrolment.
    ASSERT_TRUE(Check(hook, {agent_leaf.get(), agent_ca.get()}));
    EXPECT_EQ(Record(), "<none>") << "nothing is recorded before the identity exists";
    Write(kIDFile, "agent-1");
    a->recordEnrollment();
    EXPECT_EQ(Record(), "agent-ca\nhttps://localhost:8443\n");
  }
  // Enrolled and pinned: the store-trusted chain gets the advice to delete the record.
  {
    auto a = Make();
    auto hook = a->verifyServer(m.CA.CertPEM());
    auto r = Check(hook, public_.Presented());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Find<agentca::PinnedError>(), nullptr);
    EXPECT_NE(r.error().Message().find(". Only if the server was moved on purpose: delete " +
                                       (dir_.Path() / "data" / kTrustFile).string() +
                                       " on this system and restart the agent"),
              std::string::npos);
    EXPECT_TRUE(Check(hook, {agent_leaf.get(), agent_ca.get()}));
  }
  // Enrolled, nothing recorded: the first handshake records the system store, and it stays.
  {
    std::filesystem::remove(dir_.Path() / "data" / kTrustFile);
    auto a = Make();
    auto hook = a->verifyServer("");
    ASSERT_TRUE(Check(hook, public_.Presented()));
    EXPECT_EQ(Record(), "system\nhttps://localhost:8443\n");
    EXPECT_NE(testing::Joined(*log_).find("server verified by the system's certificate store"), std::string::npos);
    Write(kTrustFile, "system\nhttps://localhost:8443\n   \n");
    ASSERT_TRUE(Check(hook, public_.Presented()));
    EXPECT_EQ(Record(), "system\nhttps://localhost:8443\n   \n") << "a record is not rewritten";
  }
  // Another address: the old record counts as nothing and is replaced.
  {
    Write(kTrustFile, "agent-ca\nhttps://old.example\n");
    auto a = Make();
    auto hook = a->verifyServer("");
    ASSERT_TRUE(Check(hook, public_.Presented()));
    EXPECT_EQ(Record(), "system\nhttps://localhost:8443\n");
  }
  // An unwritable record: logged once, the pin holds in memory.
  {
    std::filesystem::remove(dir_.Path() / "data" / kTrustFile);
    std::filesystem::create_directory(dir_.Path() / "data" / kTrustFile);
    std::filesystem::create_directory(dir_.Path() / "data" / kTrustFile / "x");
    log_ = std::make_shared<logging::LineBuffer>();
    auto a = Make();
    auto hook = a->verifyServer(m.CA.CertPEM());
    ASSERT_TRUE(Check(hook, {agent_leaf.get(), agent_ca.get()}));
    ASSERT_TRUE(Check(hook, {agent_leaf.get(), agent_ca.get()}));
    EXPECT_FALSE(Check(hook, public_.Presented())) << "pinned in memory";
    std::string log = testing::Joined(*log_);
    auto first = log.find("could not record how the server was verified");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("could not record", first + 1), std::string::npos) << "only once";
  }
}

TEST_F(TrustTest, InsecureSkipVerifyHasNoHook) {
  config::Agent cfg;
  cfg.ServerURL = "https://localhost";
  cfg.InsecureSkipVerify = true;
  cfg.DataDir = (dir_.Path() / "data").string();
  auto a = testing::MakeAgent(cfg, base::RealClock::Get(), log_);
  auto s = a->serverTLS("");
  EXPECT_TRUE(s.InsecureSkipVerify);
  EXPECT_FALSE(s.VerifyPeer);
}

TEST(URLHostTest, Forms) {
  const struct {
    std::string name, url, host;
  } kCases[] = {
      {"host and port", "https://q.example:8443/x", "q.example"},
      {"no port", "https://q.example", "q.example"},
      {"IPv6", "https://[::1]:8443", "::1"},
      {"user information", "https://u:p@q.example:1/", "q.example"},
      {"no scheme", "q.example:8443", ""},
      {"broken brackets", "https://[::1:8443", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urlHost(c.url), c.host);
  }
}

}  // namespace
}  // namespace quorvane::agentcmd
