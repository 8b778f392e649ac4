#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "acme/obtain_internal.h"
#include "peers/peer.h"

namespace quorvane::acme {
namespace {

struct Handshake {
  bool OK = false;
  std::string ALPN;
  ossl::X509Ptr Cert;
};

// One TLS handshake with 127.0.0.1:port as a CA's validator makes it.
Handshake Connect(int port, const std::string& sni, bool offer_acme_tls) {
  Handshake out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const unsigned char acme[] = "\x0a" "acme-tls/1";
  const unsigned char h2[] = "\x02" "h2";
  if (offer_acme_tls) {
    SSL_CTX_set_alpn_protos(ctx, acme, sizeof acme - 1);
  } else {
    SSL_CTX_set_alpn_protos(ctx, h2, sizeof h2 - 1);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // The macro form casts in C style.
  if (!sni.empty()) SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(sni.c_str()));
  if (SSL_connect(ssl) == 1) {
    out.OK = true;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    out.ALPN.assign(reinterpret_cast<const char*>(proto), len);
    out.Cert.reset(SSL_get1_peer_certificate(ssl));
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

TEST(TLSALPNSolverTest, AnswersAcmeTLSWithTheIdentifierCertificate) {
  int port = peers::FreePort();
  auto solver = NewTLSALPNSolver("127.0.0.1", std::to_string(port));
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(solver->Present(ctx, "A.example.test", "tok", "tok.thumb"));
  ASSERT_TRUE(solver->Present(ctx, "b.example.test", "tok2", "tok2.thumb"));

  Handshake h = Connect(port, "a.example.test", true);
  ASSERT_TRUE(h.OK);
  EXPECT_EQ(h.ALPN, "acme-tls/1");
  ASSERT_TRUE(h.Cert);
  EXPECT_EQ(X509_check_host(h.Cert.get(), "a.example.test", 0, 0, nullptr), 1);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(h.Cert.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(h.Cert.get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  static_cast<std::size_t>(ASN1_STRING_length(value)));
  EXPECT_EQ(der, "\x04\x20" + ossl::SHA256("tok.thumb"));

  EXPECT_FALSE(Connect(port, "a.example.test", false).OK) << "only acme-tls/1 is spoken";
  EXPECT_FALSE(Connect(port, "c.example.test", true).OK) << "no certificate for other names";
  EXPECT_FALSE(Connect(port, "", true).OK) << "a name is required";

  solver->CleanUp(ctx, "a.example.test", "tok", "tok.thumb");
  EXPECT_TRUE(Connect(port, "b.example.test", true).OK);
  EXPECT_FALSE(Connect(port, "a.example.test", true).OK);
  solver->CleanUp(ctx, "b.example.test", "tok2", "tok2.thumb");
  EXPECT_FALSE(peers::WaitTCP(port, std::chrono::milliseconds(0))) << "the last clean-up closes the port";
}

TEST(TLSALPNSolverTest, BusyPortFailsPresent) {
  int port = peers::FreePort();
  auto first = NewTLSALPNSolver("127.0.0.1", std::to_string(port));
  auto second = NewTLSALPNSolver("127.0.0.1", std::to_string(port));
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(first->Present(ctx, "a.example.test", "t", "k"));
  auto r = second->Present(ctx, "a.example.test", "t", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bind tls-alpn-01 challenge server on 127.0.0.1:" + std::to_string(port) +
                                     ": address already in use");
}

}  // namespace
}  // namespace quorvane::acme
