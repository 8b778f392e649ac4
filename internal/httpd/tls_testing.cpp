#include "httpd/tls_testing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ossl/ossl.h"

namespace quorvane::httpd {
namespace {

// The sessions one client context was handed, newest last.
struct Received {
  int resumable = 0;
  SSL_SESSION* last = nullptr;
};

int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* got = static_cast<Received*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  if (SSL_SESSION_is_resumable(session) != 1) return 0;
  got->resumable++;
  SSL_SESSION_free(got->last);
  got->last = session;
  return 1;  // the session is ours now
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// One connection: handshake (offering session when not null), GET, the
// answer read to its end. Returns the status line and whether it resumed.
Result<std::pair<std::string, bool>> exchange(SSL_CTX* ctx, const ResumptionProbe& probe, SSL_SESSION* session) {
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return Error("socket");
  // A server that stops answering fails the probe instead of hanging it.
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(probe.Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error("connect");
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  if (!ssl) return Error("SSL_new");
  SSL_set_fd(ssl.get(), s.fd);
  // SSL_set_tlsext_host_name is a macro with an old-style cast.
  SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>("localhost"));
  if (session != nullptr) SSL_set_session(ssl.get(), session);
  if (SSL_connect(ssl.get()) != 1) return Error(ossl::OpenSSLErrorText("handshake"));
  const std::string request = "GET " + probe.Path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::size_t written = 0;
  if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) return Error("write request");
  std::string answer;
  char buf[4096];
  std::size_t n = 0;
  while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) answer.append(buf, n);
  ERR_clear_error();
  const bool resumed = SSL_session_reused(ssl.get()) == 1;
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return std::pair(answer.substr(0, answer.find("\r\n")), resumed);
}

}  // namespace

Result<ResumptionSeen> ProbeResumption(const ResumptionProbe& probe) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), probe.Version);
  SSL_CTX_set_max_proto_version(ctx.get(), probe.Version);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The server may close without close_notify after "Connection: close";
  // OpenSSL would count that as a failure and spoil the session.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!probe.ClientCert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), probe.ClientCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), probe.ClientKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error(ossl::OpenSSLErrorText("client certificate"));
    }
  }
  Received got;
  SSL_CTX_set_ex_data(ctx.get(), ctxIndex(), &got);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), onNewSession);
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> held(nullptr, SSL_SESSION_free);
  ResumptionSeen seen;
  {
    auto first = exchange(ctx.get(), probe, nullptr);
    held.reset(std::exchange(got.last, nullptr));
    if (!first) return first.error();
    seen.FirstStatus = first->first;
  }
  seen.Sessions = got.resumable;
  auto second = exchange(ctx.get(), probe, held.get());
  SSL_SESSION_free(std::exchange(got.last, nullptr));
  if (!second) return second.error();
  seen.SecondStatus = second->first;
  seen.Resumed = second->second;
  return seen;
}

}  // namespace quorvane::httpd
