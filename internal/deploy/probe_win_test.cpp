#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/probe.h"

namespace quorvane::deploy {
namespace {

using testing::MadeCert;
using testing::MakeCert;

// A loopback listener that answers each connection with a TLS handshake
// presenting cert, or, with silent, accepts and never speaks.
class tlsListener {
 public:
  tlsListener(const MadeCert& cert, bool silent) : silent_(silent) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(cert.PEM.data(), static_cast<int>(cert.PEM.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    SSL_CTX_use_certificate(tls_, x);
    X509_free(x);
    SSL_CTX_use_PrivateKey(tls_, cert.Key.get());
    thread_ = std::thread([this] { Serve(); });
  }
  ~tlsListener() {
    stop_ = true;
    ::closesocket(fd_);
    thread_.join();
    SSL_CTX_free(tls_);
  }
  const std::string& Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      SOCKET c = ::accept(fd_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        SSL* ssl = SSL_new(tls_);
        SSL_set_fd(ssl, static_cast<int>(c));
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::closesocket(c);
    }
  }

  bool silent_;
  SOCKET fd_ = INVALID_SOCKET;
  SSL_CTX* tls_ = nullptr;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ProbeWinTest, ReadsThePresentedCertificate) {
  const MadeCert cert = MakeCert({.CN = "probe.example", .DNS = {"probe.example"}});
  tlsListener server(cert, false);
  auto got = presentedThumbprint(base::Context::Background(), "127.0.0.1", server.Port(), "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, cert.Thumbprint);
}

TEST(ProbeWinTest, RefusedPortIsTheDialError) {
  std::string port;
  {
    const MadeCert cert = MakeCert({.CN = "gone"});
    tlsListener closed(cert, false);
    port = closed.Port();
  }
  auto got = startTLSOnce(base::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("dial tcp 127.0.0.1:" + port + ": ")) << got.error().Message();
}

TEST(ProbeWinTest, ContextEndsASilentPeer) {
  const MadeCert cert = MakeCert({.CN = "silent"});
  tlsListener server(cert, true);
  auto [ctx, cancel_ctx] = base::WithCancel(base::Context::Background());
  std::thread stopper([cancel = cancel_ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto got = startTLSOnce(ctx, "127.0.0.1", server.Port());
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ctx.Err()->Message());
}

}  // namespace
}  // namespace quorvane::deploy
