#include "deploy/tls_listener_win_testing.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <ws2tcpip.h>

#include <chrono>

namespace quorvane::deploy::testing {
namespace {

constexpr int kHighestScannedPort = 49151;

// A listening socket on addr, at a port the caller accepts; INVALID_SOCKET
// when none was found.
SOCKET ListenOn(u_long addr, bool low_port, int& port) {
  for (int tries = 0; tries < 50; tries++) {
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    int len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        (!low_port || ntohs(a.sin_port) <= kHighestScannedPort)) {
      port = ntohs(a.sin_port);
      return fd;
    }
    ::closesocket(fd);
  }
  return INVALID_SOCKET;
}

}  // namespace

tlsListener::tlsListener(const MadeCert& cert, tlsListenerSpec spec) : spec_(spec) {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
  fd_ = spec.AnyAddress ? ListenOn(INADDR_ANY, true, port_) : ListenOn(INADDR_LOOPBACK, false, port_);
  tls_ = SSL_CTX_new(TLS_server_method());
  BIO* bio = BIO_new_mem_buf(cert.PEM.data(), static_cast<int>(cert.PEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  SSL_CTX_use_certificate(tls_, x);
  X509_free(x);
  SSL_CTX_use_PrivateKey(tls_, cert.Key.get());
  if (fd_ != INVALID_SOCKET) thread_ = std::thread([this] { Serve(); });
}

tlsListener::~tlsListener() {
  stop_ = true;
  if (fd_ != INVALID_SOCKET) ::closesocket(fd_);
  if (thread_.joinable()) thread_.join();
  SSL_CTX_free(tls_);
}

void tlsListener::Serve() {
  while (!stop_) {
    SOCKET c = ::accept(fd_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    if (spec_.Silent) {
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

}  // namespace quorvane::deploy::testing
