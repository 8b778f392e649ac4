#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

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

// A TCP connection to 127.0.0.1:port (-1 when it fails).
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Completes a validation handshake and resets the connection at once, as a
// validator that has seen the certificate may.
void HandshakeThenReset(int port, const std::string& sni) {
  int fd = Dial(port);
  if (fd < 0) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const unsigned char acme[] = "\x0a" "acme-tls/1";
  SSL_CTX_set_alpn_protos(ctx, acme, sizeof acme - 1);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(sni.c_str()));
  SSL_connect(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST(TLSALPNSolverTest, ClientsThatGoAwayDoNotRaiseSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The test runner ignores SIGPIPE; the server process need not.
        std::signal(SIGPIPE, SIG_DFL);
        int port = peers::FreePort();
        auto solver = NewTLSALPNSolver("127.0.0.1", std::to_string(port));
        base::Context ctx = base::Context::Background();
        if (!solver->Present(ctx, "a.example.test", "tok", "tok.thumb")) std::_Exit(2);
        for (int i = 0; i < 40; i++) {
          HandshakeThenReset(port, "a.example.test");
          if (!Connect(port, "a.example.test", true).OK) std::_Exit(3);
        }
        // The last clean-up waits for every handshake.
        solver->CleanUp(ctx, "a.example.test", "tok", "tok.thumb");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TLSALPNSolverTest, SlowHandshakesMeetOneDeadline) {
  int port = peers::FreePort();
  auto solver = NewTLSALPNSolverForTest("127.0.0.1", std::to_string(port), std::chrono::milliseconds(300));
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(solver->Present(ctx, "a.example.test", "tok", "tok.thumb"));
  // Every slot taken by a client that sends a record header and then one
  // byte at a time, each well within any per-read time-out.
  constexpr int kSlow = 64;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; i++) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "\x16\x03\x01\x40\x00", 5, MSG_NOSIGNAL), 5);
    slow.push_back(fd);
  }
  std::vector<bool> cut(kSlow, false);
  int open = kSlow;
  for (int round = 0; round < 1000 && open > 0; round++) {
    for (int i = 0; i < kSlow; i++) {
      if (cut[i]) continue;
      char c = 1;
      // A failed send or a readable end of stream: the server closed it.
      pollfd p{slow[i], POLLIN, 0};
      bool closed = ::send(slow[i], &c, 1, MSG_NOSIGNAL) != 1 ||
                    (::poll(&p, 1, 0) == 1 && ::recv(slow[i], &c, 1, MSG_DONTWAIT) <= 0);
      if (closed) {
        cut[i] = true;
        open--;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the slow clients' pace
  }
  EXPECT_EQ(open, 0) << "every slow handshake is cut at its deadline";
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(Connect(port, "a.example.test", true).OK) << "a validation gets through";
  solver->CleanUp(ctx, "a.example.test", "tok", "tok.thumb");
}

// Stops and restarts the listener while handshakes run; under
// ThreadSanitizer this shows that stopping touches no descriptor a
// handshake has closed.
TEST(TLSALPNSolverTest, StopsWhileHandshakesRun) {
  int port = peers::FreePort();
  auto solver = NewTLSALPNSolver("127.0.0.1", std::to_string(port));
  base::Context ctx = base::Context::Background();
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(solver->Present(ctx, "a.example.test", "tok", "tok.thumb"));
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++) {
      clients.emplace_back([&] {
        for (int n = 0; n < 50 && !stop; n++) {
          Connect(port, "a.example.test", true);
          done++;
          done.notify_all();
        }
      });
    }
    // Stop once handshakes have begun to come in.
    done.wait(0);
    solver->CleanUp(ctx, "a.example.test", "tok", "tok.thumb");
    stop = true;
    for (auto& t : clients) t.join();
  }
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
