// Chains an openssl s_server presents exactly as made here, to the built
// agent on its first enrolment with a configured fingerprint. s_server
// echoes instead of answering HTTP: a chain the agent accepts ends in the
// HTTP client's protocol error, a refused one in the trust error.
#include <gtest/gtest.h>

#include "agent_harness.h"
#include "agentca/ca.h"
#include "agentca/server.h"
#include "localca/keys.h"
#include "ossl/ossl.h"
#include "peers/peer.h"

namespace quorvane::agenttest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccepted = "Received HTTP/0.9 when not allowed";

class ExactChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  }
  base::TempDir dir_ = base::TempDir::Make("agent-chain").value();
};

TEST_F(ExactChainTest, FirstEnrolmentWithFingerprint) {
  auto ca = agentca::LoadOrCreate(dir_.Path() / "agent-ca", base::RealClock::Get()).value();
  agentca::ServerCert port_cert(ca, {"localhost", "127.0.0.1"});
  auto served = port_cert.GetCertificate().value();
  std::string leaf_pem = ossl::EncodePEM("CERTIFICATE", served->Certificate[0]);
  std::string leaf_key = std::string(localca::EncodeKey(*served->PrivateKey).value().View());
  // An agent's client certificate from the same CA (client authentication only).
  auto made = peers::RunTool({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-keyout", "client.key", "-subj", "/CN=agent-9"},
                             dir_.Path());
  ASSERT_TRUE(made) << made.error().Message();
  std::string client_pem = ca.SignCSR(*made, "agent-9").value();
  std::string client_key = base::ReadFile(dir_.Path() / "client.key").value();
  std::string many_cas;
  for (int i = 0; i < 49; i++) many_cas += ca.CertPEM();

  const struct {
    std::string name, cert, key, chain;
    std::string_view want;
  } kCases[] = {
      {"port certificate with the agent CA", leaf_pem, leaf_key, ca.CertPEM(), kAccepted},
      {"port certificate alone", leaf_pem, leaf_key, "",
       "): if this is the agent CA of your Quorvane server, set agent.server_ca_fingerprint"},
      {"an agent's client certificate with the agent CA", client_pem, client_key, ca.CertPEM(),
       "): if this is the agent CA of your Quorvane server, set agent.server_ca_fingerprint"},
      {"fifty certificates", leaf_pem, leaf_key, many_cas, kAccepted},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = dir_.Path() / ("case-" + std::to_string(n++));
    std::filesystem::create_directories(d);
    ASSERT_TRUE(base::WriteFileAtomic(d / "cert.pem", c.cert, base::FileMode::OwnerOnly));
    ASSERT_TRUE(base::WriteFileAtomic(d / "key.pem", c.key, base::FileMode::OwnerOnly));
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-rev", "-accept", "", "-cert",
                                     (d / "cert.pem").string(), "-key", (d / "key.pem").string()};
    if (!c.chain.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(d / "chain.pem", c.chain, base::FileMode::OwnerOnly));
      args.insert(args.end(), {"-cert_chain", (d / "chain.pem").string()});
    }
    int port = peers::FreePort();
    args[5] = "127.0.0.1:" + std::to_string(port);
    peers::Peer server("s_server");
    ASSERT_TRUE(server.Launch(args));
    ASSERT_TRUE(server.WaitReady(port));
    auto agent = AgentUnderTest::Start(d / "agent", {.ServerURL = "https://127.0.0.1:" + std::to_string(port),
                                                     .Fingerprint = ca.Fingerprint()})
                     .value();
    auto out = agent->Wait();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->ExitCode, 1);
    EXPECT_NE(out->Err.find(c.want), std::string::npos) << out->Err;
    EXPECT_FALSE(std::filesystem::exists(agent->DataDir() / "agent-id"));
  }
}

}  // namespace
}  // namespace quorvane::agenttest
