// Mutual TLS between agents and the server through the agent CA, against
// openssl's own TLS server and client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agentca/ca.h"
#include "agentca/server.h"
#include "base/file.h"
#include "base/process.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "peers/peer.h"

namespace quorvane {
namespace {

using agentca::CA;

class AgentTLSTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    auto ca = agentca::LoadOrCreate(dir_.Path() / "agent-ca", base::RealClock::Get());
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_.emplace(std::move(*ca));
    ca_file_ = (dir_.Path() / "agent-ca" / "ca-cert.pem").string();
  }

  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }

  void Write(const std::string& name, std::string_view content) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / name, content, base::FileMode::OwnerOnly).has_value());
  }

  // An agent's key and a client certificate for it from SignCSR.
  void Enroll(const std::string& name, const std::string& agent_id) {
    auto csr = peers::RunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", Path(name + ".key"), "-subj", "/CN=ignored"});
    ASSERT_TRUE(csr.has_value()) << csr.error().Message();
    auto cert = ca_->SignCSR(*csr, agent_id);
    ASSERT_TRUE(cert.has_value()) << cert.error().Message();
    Write(name + ".pem", *cert);
  }

  // openssl s_client with the given client certificate (none for ""), sending
  // one line; the whole output.
  std::string Client(int port, const std::string& client, const std::string& send,
                     const std::vector<std::string>& extra = {}) {
    base::Command cmd;
    cmd.Args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost",
                "-CAfile", ca_file_, "-verify_return_error", "-verify_hostname", "localhost", "-ign_eof"};
    if (!client.empty()) cmd.Args.insert(cmd.Args.end(), {"-cert", Path(client + ".pem"), "-key", Path(client + ".key")});
    cmd.Args.insert(cmd.Args.end(), extra.begin(), extra.end());
    cmd.Stdin = send;
    cmd.Timeout = std::chrono::seconds(20);
    auto res = base::RunCommand(base::Context::Background(), cmd);
    EXPECT_TRUE(res.has_value()) << res.error().Message();
    return res ? res->Output : "";
  }

  base::TempDir dir_ = base::TempDir::Make("agent-tls").value();
  std::optional<CA> ca_;
  std::string ca_file_;
};

TEST_F(AgentTLSTest, OpenSSLServerAcceptsOnlyClientCertificatesOfTheAgentCA) {
  Enroll("agent", "3f2a9c0e5b7d4e1f8a6c2b0d9e7f5a31");

  // A client certificate of some other CA, with the same common name.
  ASSERT_TRUE(peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-keyout", Path("stranger.key"), "-out", Path("stranger.pem"), "-subj",
                              "/CN=3f2a9c0e5b7d4e1f8a6c2b0d9e7f5a31", "-days", "30", "-addext",
                              "extendedKeyUsage=clientAuth"}));

  // The agent port's certificate as the listener's certificate.
  agentca::ServerCert port_cert(*ca_, {"localhost", "127.0.0.1"});
  auto tls = port_cert.GetCertificate();
  ASSERT_TRUE(tls.has_value()) << tls.error().Message();
  Write("port.pem", ossl::EncodePEM("CERTIFICATE", (*tls)->Certificate[0]));
  Write("port.key", localca::EncodeKey(*(*tls)->PrivateKey).value().View());

  const struct {
    std::string name, client;
    bool accepted;
  } kCases[] = {
      {.name = "agent certificate", .client = "agent", .accepted = true},
      {.name = "certificate of another CA", .client = "stranger", .accepted = false},
      {.name = "no certificate", .client = "", .accepted = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int port = peers::FreePort();
    peers::Peer server("s_server");
    ASSERT_TRUE(server.Launch({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                               Path("port.pem"), "-key", Path("port.key"), "-cert_chain", ca_file_, "-Verify", "1",
                               "-CAfile", ca_file_, "-verify_return_error", "-www"}));
    ASSERT_TRUE(server.WaitReady(port));
    std::string out = Client(port, c.client, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(out.find("HTTP/1.0 200 ok") != std::string::npos, c.accepted) << out << "\n" << server.Log();
    if (c.accepted) {
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
      EXPECT_NE(server.Log().find("CN = 3f2a9c0e5b7d4e1f8a6c2b0d9e7f5a31"), std::string::npos) << server.Log();
    }
  }
}

// A listener as the server's agent port runs it: the certificate comes from
// GetCertificate at each handshake, and a client certificate is verified
// against the agent CA only when the client presents one.
class AgentPortListener {
 public:
  AgentPortListener(agentca::ServerCert& cert, const CA& ca) : cert_(cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cert_cb(ctx_, &AgentPortListener::CertCallback, this);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set1_verify_cert_store(ctx_, ca.Pool());
    SSL_CTX_set_purpose(ctx_, X509_PURPOSE_SSL_CLIENT);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = peers::FreePort();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~AgentPortListener() {
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  int Handshakes() const { return handshakes_; }

  // Serves one connection: answers the agent ID of a verified client
  // certificate, or "anonymous".
  void ServeOne() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      std::string answer = "anonymous\n";
      X509* peer = SSL_get1_peer_certificate(ssl);
      if (peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
        char cn[128] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        answer = "agent " + std::string(cn) + "\n";
      }
      X509_free(peer);
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(conn);
  }

 private:
  static int CertCallback(SSL* ssl, void* arg) {
    auto* self = static_cast<AgentPortListener*>(arg);
    auto tls = self->cert_.GetCertificate();
    if (!tls) return 0;
    self->handshakes_++;
    auto leaf = ossl::ParseCertDER((*tls)->Certificate[0]).value();
    auto ca = ossl::ParseCertDER((*tls)->Certificate[1]).value();
    if (SSL_use_certificate(ssl, leaf.get()) != 1 || SSL_use_PrivateKey(ssl, (*tls)->PrivateKey.get()) != 1 ||
        SSL_add1_chain_cert(ssl, ca.get()) != 1) {
      return 0;
    }
    return 1;
  }

  agentca::ServerCert& cert_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<int> handshakes_ = 0;
};

TEST_F(AgentTLSTest, AgentPortPresentsItsLazyCertificateAndVerifiesPresentedClients) {
  Enroll("agent", "0123456789abcdef0123456789abcdef");
  agentca::ServerCert port_cert(*ca_, {"localhost", "127.0.0.1", ""});
  AgentPortListener listener(port_cert, *ca_);
  ASSERT_TRUE(listener.Ok());

  const struct {
    std::string name, client, want;
  } kCases[] = {
      {.name = "agent with its client certificate", .client = "agent",
       .want = "agent 0123456789abcdef0123456789abcdef"},
      {.name = "client without certificate", .client = "", .want = "anonymous"},
  };
  std::shared_ptr<const agentca::TLSCertificate> first;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::thread server([&] { listener.ServeOne(); });
    std::string out = Client(listener.Port(), c.client, "", {"-showcerts"});
    server.join();
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    // The chain is the port certificate, then the agent CA byte for byte.
    auto blocks = ossl::DecodePEMBlocks(out);
    ASSERT_EQ(blocks.size(), 2u) << out;
    EXPECT_EQ(blocks[1].Bytes.View(), ossl::CertDER(ca_->Cert()));
    auto leaf = ossl::ParseCertDER(blocks[0].Bytes.View()).value();
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Quorvane agent port");
    auto held = port_cert.GetCertificate().value();
    if (!first) first = held;
    EXPECT_EQ(held.get(), first.get()) << "the certificate is issued once and reused";
  }
  EXPECT_EQ(listener.Handshakes(), 2);
}

}  // namespace
}  // namespace quorvane
