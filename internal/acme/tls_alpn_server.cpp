// The TLS-ALPN-01 listener (RFC 8737): answers handshakes that ask for ALPN
// "acme-tls/1" with a self-signed certificate for the requested name that
// carries the critical acmeIdentifier extension. It accepts nothing else and
// exchanges no data.

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <thread>

#include "acme/obtain_internal.h"
#include "base/file.h"
#include "base/hostport.h"
#include "base/mutex.h"
#include "base/sock.h"
#include "base/strings.h"
#include "httpd/tls.h"
#include "localca/keys.h"
#include "localca/x509_build.h"
#include "ossl/tls_groups.h"

namespace quorvane::acme {
namespace {

constexpr std::string_view kACMETLSProtocol = "acme-tls/1";
constexpr const char* kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";
// A validation needs a few handshakes at once; more are dropped.
constexpr std::size_t kMaxConnections = 64;
// The whole handshake, however the client paces its bytes, so that slow
// clients cannot keep the slots from the validators for long.
constexpr std::chrono::seconds kHandshakeTimeout{5};

struct SSLCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

struct alpnCert {
  ossl::X509Ptr Cert;
  ossl::PKeyPtr Key;
};

Result<ossl::X509Ptr> MakeALPNCertificate(const EVP_PKEY& key, const std::string& domain, std::string_view key_auth) {
  QV_ASSIGN_OR_RETURN(ossl::BNPtr serial, localca::RandomSerial(16));
  QV_ASSIGN_OR_RETURN(ossl::X509NamePtr name, localca::MakeName({}, domain));
  base::Time now = base::RealClock::Get().Now();
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, localca::NewCertificate(*serial, *name, nullptr, now - std::chrono::hours(1),
                                                                     now + std::chrono::hours(24), key));
  QV_RETURN_IF_ERROR(localca::AddSubjectAltNames(*cert, {.DNS = {domain}, .Emails = {}, .IPs = {}}));
  // The extension's value is the DER of an OCTET STRING holding SHA-256 of
  // the key authorisation.
  std::string value = "\x04\x20" + ossl::SHA256(key_auth);
  ossl::OSSLPtr<ASN1_STRING> octets(ASN1_OCTET_STRING_new());
  ASN1_OBJECT* oid = OBJ_txt2obj(kACMEIdentifierOID, 1);
  bool ok = octets && oid != nullptr &&
            ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size())) == 1;
  X509_EXTENSION* ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, octets.get()) : nullptr;
  ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OBJECT_free(oid);
  if (!ok) return ossl::OpenSSLError("add acmeIdentifier extension");
  return localca::SignAndReparse(*cert, key);
}

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // in is a list of length-prefixed protocol names.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kACMETLSProtocol) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

class tlsALPNServer {
 public:
  tlsALPNServer(std::string iface, std::string port, std::chrono::nanoseconds handshake_timeout)
      : iface_(std::move(iface)), port_(std::move(port)), handshake_timeout_(handshake_timeout) {}
  ~tlsALPNServer() {
    base::MutexLock lock(mu_);
    StopLocked();
  }

  Result<void> Present(std::string_view domain, std::string_view key_auth) {
    base::MutexLock lock(mu_);
    if (!key_) {
      QV_ASSIGN_OR_RETURN(key_, localca::GenerateKey("ec256"));
    }
    std::string name = base::ToLowerASCII(domain);
    QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, MakeALPNCertificate(*key_, name, key_auth));
    {
      base::MutexLock certs(certs_mu_);
      certs_[name] = std::make_shared<alpnCert>(alpnCert{std::move(cert), ossl::Share(*key_)});
    }
    return StartLocked();
  }

  void CleanUp(std::string_view domain) {
    base::MutexLock lock(mu_);
    bool empty = false;
    {
      base::MutexLock certs(certs_mu_);
      certs_.erase(base::ToLowerASCII(domain));
      empty = certs_.empty();
    }
    if (empty) StopLocked();
  }

 private:
  // The handshake thread owns its descriptor and closes it; the accept loop
  // only joins the thread (stopping wakes it through the stop pipe), so no
  // other thread touches a descriptor number that may have been reused.
  struct conn {
    std::thread Thread;
    std::atomic<bool> Done{false};
  };

  std::string Addr() const { return base::JoinHostPort(iface_, port_); }

  Result<void> StartLocked() QV_REQUIRES(mu_) {
    if (listen_fd_ != base::kNoSocket) return Ok();
    auto fail = [&](int err) { return Error("bind tls-alpn-01 challenge server on " + Addr() + ": " + base::ErrnoText(err)); };
    if (!ssl_ctx_) {
      ssl_ctx_.reset(SSL_CTX_new(TLS_server_method()));
      if (!ssl_ctx_) return ossl::OpenSSLError("create TLS context");
      SSL_CTX_set_min_proto_version(ssl_ctx_.get(), TLS1_2_VERSION);
      QV_RETURN_IF_ERROR(ossl::PinKeyExchangeGroups(ssl_ctx_.get()));
      SSL_CTX_set_alpn_select_cb(ssl_ctx_.get(), SelectALPN, nullptr);
      // The macro form of these two calls casts in C style.
      SSL_CTX_callback_ctrl(ssl_ctx_.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                            reinterpret_cast<void (*)()>(&tlsALPNServer::SelectCertificate));
      SSL_CTX_ctrl(ssl_ctx_.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, this);
    }
    addrinfo hints{};
    hints.ai_family = iface_.empty() ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(iface_.empty() ? nullptr : iface_.c_str(), port_.c_str(), &hints, &res);
    if (gai != 0 && iface_.empty()) {
      hints.ai_family = AF_INET;
      gai = getaddrinfo(nullptr, port_.c_str(), &hints, &res);
    }
    if (gai != 0) return Error("bind tls-alpn-01 challenge server on " + Addr() + ": " + base::ResolveErrorText(gai));
    const base::SocketFD fd = base::OpenSocket(res->ai_family, res->ai_socktype, res->ai_protocol, false);
    if (fd == base::kNoSocket) {
      int err = base::SocketError();
      freeaddrinfo(res);
      return fail(err);
    }
    base::ListenExclusively(fd);
    if (res->ai_family == AF_INET6 && iface_.empty()) {
      const int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
    }
    if (::bind(fd, res->ai_addr, static_cast<socklen_t>(res->ai_addrlen)) != 0 || ::listen(fd, 64) != 0) {
      int err = base::SocketError();
      base::CloseSocket(fd);
      freeaddrinfo(res);
      return fail(err);
    }
    freeaddrinfo(res);
    if (!base::OpenWake(stop_)) {
      int err = base::SocketError();
      base::CloseSocket(fd);
      return fail(err);
    }
    listen_fd_ = fd;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return Ok();
  }

  void StopLocked() QV_REQUIRES(mu_) {
    if (listen_fd_ == base::kNoSocket) return;
    base::FireWake(stop_);
    accept_thread_.join();
    base::CloseSocket(listen_fd_);
    base::CloseWake(stop_);
    listen_fd_ = base::kNoSocket;
  }

  void AcceptLoop() {
    std::list<conn> conns;
    while (true) {
      base::SocketPoll fds[2] = {{.Socket = listen_fd_, .Events = POLLIN}, {.Socket = stop_.Read, .Events = POLLIN}};
      int n = base::PollSockets(fds, 2, std::chrono::milliseconds(-1));
      if (n < 0 || (fds[1].Ready & POLLIN) != 0) break;
      if ((fds[0].Ready & POLLIN) == 0) continue;
      const base::SocketFD fd = base::AcceptSocket(listen_fd_, true);
      if (fd == base::kNoSocket) continue;
      conns.remove_if([&](conn& c) {
        if (!c.Done) return false;
        c.Thread.join();
        return true;
      });
      if (conns.size() >= kMaxConnections) {
        base::CloseSocket(fd);
        continue;
      }
      conn& c = conns.emplace_back();
      c.Thread = std::thread([this, &c, fd] {
        Handshake(fd);
        base::CloseSocket(fd);
        c.Done = true;
      });
    }
    // The stop pipe stays readable, so handshakes still waiting for their
    // client end now.
    for (conn& c : conns) c.Thread.join();
  }

  // Runs step (an SSL call on ssl) until it succeeds, waiting for the socket
  // in between; false on a failure, at the deadline or when the listener stops.
  template <class Step>
  bool Drive(SSL* ssl, base::SocketFD fd, std::chrono::steady_clock::time_point deadline, Step step) {
    while (true) {
      int r = step();
      if (r == 1) return true;
      int err = SSL_get_error(ssl, r);
      short events = 0;
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        return false;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      base::SocketPoll fds[2] = {{.Socket = fd, .Events = events}, {.Socket = stop_.Read, .Events = POLLIN}};
      int n = base::PollSockets(fds, 2, std::min(left, std::chrono::milliseconds(60'000)));
      if (n < 0) return false;
      if ((fds[1].Ready & POLLIN) != 0) return false;
    }
  }

  // One handshake on the non-blocking socket fd, within one deadline. Every
  // write goes through a BIO that cannot raise SIGPIPE: validators often
  // reset the connection as soon as they have seen the certificate.
  void Handshake(base::SocketFD fd) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_timeout_);
    SSL* ssl = SSL_new(ssl_ctx_.get());
    // OpenSSL keeps a Windows socket in an int, as Winsock's handles fit.
    if (ssl != nullptr && httpd::AttachSocket(ssl, static_cast<int>(fd))) {
      SSL_set_accept_state(ssl);
      if (Drive(ssl, fd, deadline, [&] {
            ERR_clear_error();
            return SSL_do_handshake(ssl);
          })) {
        // Our close_notify only; the client's is not waited for.
        Drive(ssl, fd, deadline, [&] {
          ERR_clear_error();
          return SSL_shutdown(ssl) >= 0 ? 1 : -1;
        });
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  static int SelectCertificate(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<tlsALPNServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::shared_ptr<alpnCert> c;
    if (name != nullptr) {
      base::MutexLock lock(self->certs_mu_);
      if (auto it = self->certs_.find(base::ToLowerASCII(name)); it != self->certs_.end()) c = it->second;
    }
    if (!c || SSL_use_certificate(ssl, c->Cert.get()) != 1 || SSL_use_PrivateKey(ssl, c->Key.get()) != 1) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  const std::string iface_, port_;
  const std::chrono::nanoseconds handshake_timeout_;
  base::Mutex mu_;
  ossl::PKeyPtr key_ QV_GUARDED_BY(mu_);
  std::unique_ptr<SSL_CTX, SSLCtxFree> ssl_ctx_;
  base::SocketFD listen_fd_ = base::kNoSocket;
  base::WakeSocket stop_;
  std::thread accept_thread_;

  base::Mutex certs_mu_;
  std::map<std::string, std::shared_ptr<alpnCert>> certs_ QV_GUARDED_BY(certs_mu_);
};

class tlsALPNSolver final : public challengeSolver {
 public:
  tlsALPNSolver(std::string iface, std::string port, std::chrono::nanoseconds handshake_timeout)
      : server_(std::move(iface), std::move(port), handshake_timeout) {}
  std::string_view Type() const override { return kTLSALPN01; }
  Result<void> Present(const base::Context&, std::string_view domain, std::string_view,
                       std::string_view key_auth) override {
    return server_.Present(domain, key_auth);
  }
  void CleanUp(const base::Context&, std::string_view domain, std::string_view, std::string_view) override {
    server_.CleanUp(domain);
  }

 private:
  tlsALPNServer server_;
};

}  // namespace

std::unique_ptr<challengeSolver> NewTLSALPNSolver(std::string iface, std::string port) {
  return std::make_unique<tlsALPNSolver>(std::move(iface), std::move(port), kHandshakeTimeout);
}

std::unique_ptr<challengeSolver> NewTLSALPNSolverForTest(std::string iface, std::string port,
                                                         std::chrono::nanoseconds handshake_timeout) {
  return std::make_unique<tlsALPNSolver>(std::move(iface), std::move(port), handshake_timeout);
}

}  // namespace quorvane::acme
