#include "peers/tls_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "base/process.h"

namespace quorvane::peers {
namespace {

std::string SerialOf(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

Result<std::string> DirectSerial(int port, std::string_view sni) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("probe: socket failed");
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Error("probe: connect to port " + std::to_string(port) + " failed");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const std::string host(sni);
  if (!host.empty()) SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  Result<std::string> out = Error("probe: handshake with port " + std::to_string(port) + " failed");
  if (SSL_connect(ssl) == 1) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      out = SerialOf(cert);
      X509_free(cert);
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

Result<std::string> StartTLSSerial(int port, std::string_view sni) {
  base::Command cmd;
  cmd.Args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-starttls", "smtp"};
  if (!sni.empty()) {
    cmd.Args.push_back("-servername");
    cmd.Args.emplace_back(sni);
  }
  cmd.Timeout = std::chrono::seconds(15);
  QV_ASSIGN_OR_RETURN(auto res, base::RunCommand(base::Context::Background(), cmd));
  BIO* bio = BIO_new_mem_buf(res.Output.data(), static_cast<int>(res.Output.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return Error("probe: no certificate after STARTTLS: " + res.Output.substr(0, 300));
  std::string serial = SerialOf(cert);
  X509_free(cert);
  return serial;
}

}  // namespace

Result<std::string> ServedSerial(int port, std::string_view sni, TLSStart start) {
  return start == TLSStart::Direct ? DirectSerial(port, sni) : StartTLSSerial(port, sni);
}

Result<void> WaitForServedSerial(int port, std::string_view sni, std::string_view serial,
                                 std::chrono::milliseconds timeout, TLSStart start) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int in_a_row = 0;
  std::string last = "nothing";
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = ServedSerial(port, sni, start);
    last = got ? *got : got.error().Message();
    in_a_row = got && *got == serial ? in_a_row + 1 : 0;
    if (in_a_row == 2) return Ok();
    // A poll interval: the server switches its workers on its own time.
    if (in_a_row == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error("port " + std::to_string(port) + " did not serve serial " + std::string(serial) + "; last: " + last);
}

}  // namespace quorvane::peers
