#include "deploy/probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/strings.h"
#include "deploy/probe_socket_internal.h"
#include "i18n/message.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::deploy {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kProbeAttempts = 5;
constexpr auto kProbeAttemptLimit = seconds(5);
constexpr auto kProbePause = seconds(2);
constexpr auto kSMTPDialLimit = seconds(10);
constexpr auto kSMTPTalkLimit = seconds(30);
constexpr auto kSMTPPause = seconds(5);
// A reply line longer than this, or a reply of more lines, is no SMTP.
constexpr std::size_t kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 100;

// A TCP connection with the TLS and SMTP steps of the probe.
class probeConn {
 public:
  explicit probeConn(const base::Context& ctx) : ctx_(ctx), sock_(ctx) {}

  void SetDeadline(steady::time_point deadline) { sock_.SetDeadline(deadline); }
  quorvane::Result<void> Dial(std::string_view host, std::string_view port) { return sock_.Dial(host, port); }

  // A TLS handshake that checks nothing; sni empty sends none.
  quorvane::Result<void> Handshake(std::string_view sni) {
    QV_ASSIGN_OR_RETURN(SSL_CTX * tls, sharedContext());
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), sock_.TLSDescriptor()) != 1) return ossl::OpenSSLError("tls: new connection");
    std::string name(sni);
    // SSL_set_tlsext_host_name is a macro with a C cast.
    if (!name.empty() && SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                  static_cast<void*>(name.data())) != 1) {
      return ossl::OpenSSLError("tls: server name");
    }
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl_.get());
      if (rc == 1) return Ok();
      int why = SSL_get_error(ssl_.get(), rc);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        if (auto w = sock_.Wait(WaitFor(why)); !w) {
          if (ctx_.Done()) return w.error();
          return i18n::Wrap(std::move(w).error(), "err.deploy.probe_handshake");
        }
        continue;
      }
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return i18n::Wrap(Error(sock_.LastErrorText()), "err.deploy.probe_handshake");
      }
      return i18n::Wrap(Error(ossl::OpenSSLErrorText("failed")), "err.deploy.probe_handshake");
    }
  }

  // The DER of every certificate the peer sent, its leaf first.
  std::vector<std::string> PeerChain() const {
    std::vector<std::string> out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++) out.push_back(ossl::CertDER(*sk_X509_value(chain, i)));
    if (out.empty()) {
      if (X509* leaf = SSL_get0_peer_certificate(ssl_.get())) out.push_back(ossl::CertDER(*leaf));
    }
    return out;
  }

  // Says QUIT inside TLS; whatever happens is ignored.
  void QuitTLS() {
    static constexpr std::string_view kQuit = "QUIT\r\n";
    for (;;) {
      int rc = SSL_write(ssl_.get(), kQuit.data(), static_cast<int>(kQuit.size()));
      if (rc > 0) return;
      int why = SSL_get_error(ssl_.get(), rc);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return;
      if (!sock_.Wait(WaitFor(why))) return;
    }
  }

  void CloseTLS() {
    if (ssl_) (void)SSL_shutdown(ssl_.get());
  }

  quorvane::Result<void> WriteAll(std::string_view data) {
    while (!data.empty()) {
      QV_ASSIGN_OR_RETURN(std::optional<std::size_t> n, sock_.Send(data));
      if (n) {
        data.remove_prefix(*n);
        continue;
      }
      QV_RETURN_IF_ERROR(sock_.Wait(probeSocket::waitFor::Write));
    }
    return Ok();
  }

  // One line without its CR LF.
  quorvane::Result<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > kMaxReplyLine) return i18n::E("err.deploy.probe_smtp_line");
      char chunk[1024];
      QV_ASSIGN_OR_RETURN(std::optional<std::size_t> n, sock_.Recv(chunk, sizeof chunk));
      if (!n) {
        QV_RETURN_IF_ERROR(sock_.Wait(probeSocket::waitFor::Read));
        continue;
      }
      if (*n == 0) return Error("EOF");
      buf_.append(chunk, *n);
    }
  }

  // Reads a whole reply; a code other than want is an error "CODE text".
  quorvane::Result<void> Expect(int want) {
    std::string text;
    for (int i = 0; i < kMaxReplyLines; i++) {
      QV_ASSIGN_OR_RETURN(std::string line, ReadLine());
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return i18n::E("err.deploy.probe_smtp_short", line);
      }
      if (!text.empty()) text += "\n";
      text += line.size() > 4 ? line.substr(4) : "";
      if (line.size() == 3 || line[3] == ' ') {
        const int code = std::stoi(line.substr(0, 3));
        if (code != want) return Error(line.substr(0, 3) + " " + text);
        return Ok();
      }
    }
    return i18n::E("err.deploy.probe_smtp_long");
  }

  // The socket's buffer must be empty before TLS takes it over.
  bool Buffered() const { return !buf_.empty(); }

 private:
  struct sslFree {
    void operator()(SSL* p) const { SSL_free(p); }
  };

  // Every probe checks nothing, so all share one context, made on first use
  // (a context costs more than the handshake's own work); SSL_new on it is
  // thread-safe. No session is ever resumed, so each probe sees the
  // certificate served now.
  static quorvane::Result<SSL_CTX*> sharedContext() {
    static const quorvane::Result<SSL_CTX*> made = []() -> quorvane::Result<SSL_CTX*> {
      SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
      if (tls == nullptr) return ossl::OpenSSLError("tls: new context");
      SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
      // Reading what a peer presents must not depend on its key sizes or digests.
      SSL_CTX_set_security_level(tls, 0);
      if (auto pinned = ossl::PinKeyExchangeGroups(tls, ossl::kProbeKeyExchangeGroups); !pinned) {
        SSL_CTX_free(tls);
        return std::move(pinned).error();
      }
      return tls;
    }();
    return made;
  }
  static probeSocket::waitFor WaitFor(int ssl_error) {
    return ssl_error == SSL_ERROR_WANT_READ ? probeSocket::waitFor::Read : probeSocket::waitFor::Write;
  }

  const base::Context& ctx_;
  probeSocket sock_;
  std::unique_ptr<SSL, sslFree> ssl_;
  std::string buf_;
};

// Sleeps d on clock; the context's error when it ends first.
quorvane::Result<void> pauseFor(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds d) {
  base::Notifier n;
  auto reg = ctx.OnDone([&n] { n.Signal(); });
  const base::Time until = base::Plus(clock.Now(), d);
  while (clock.Now() < until) {
    QV_RETURN_IF_ERROR(ctx.Check());
    clock.SleepUntil(n, until);
  }
  return ctx.Check();
}

quorvane::Result<std::vector<std::string>> probeChain(const base::Context& ctx, std::string_view host,
                                                     std::string_view port, std::string_view sni,
                                                     steady::time_point deadline) {
  probeConn conn(ctx);
  conn.SetDeadline(deadline);
  QV_RETURN_IF_ERROR(conn.Dial(host, port));
  QV_RETURN_IF_ERROR(conn.Handshake(sni));
  std::vector<std::string> chain = conn.PeerChain();
  conn.CloseTLS();
  return chain;
}

quorvane::Result<std::string> probeOnce(const base::Context& ctx, std::string_view host, std::string_view port,
                                        std::string_view sni) {
  QV_ASSIGN_OR_RETURN(std::vector<std::string> chain, probeChain(ctx, host, port, sni, steady::now() + kProbeAttemptLimit));
  return peerThumbprint(chain);
}

}  // namespace

quorvane::Result<std::string> peerThumbprint(const std::vector<std::string>& chain_der) {
  if (chain_der.empty()) return i18n::E("err.deploy.no_peer_cert");
  return ossl::Hex(ossl::SHA1(chain_der.front()), ossl::HexCase::Upper);
}

quorvane::Result<std::string> presentedThumbprint(const base::Context& ctx, std::string_view host,
                                                  std::string_view port, std::string_view server_name,
                                                  const base::Clock& clock) {
  std::string sni(server_name);
  if (sni.empty() && !probeHostIsIP(host)) sni = std::string(host);
  quorvane::Result<std::string> last = Error("no attempt");
  for (int attempt = 1; attempt <= kProbeAttempts; attempt++) {
    last = probeOnce(ctx, host, port, sni);
    if (last) return last;
    if (attempt == kProbeAttempts) break;
    QV_RETURN_IF_ERROR(pauseFor(ctx, clock, kProbePause));
  }
  return last;
}

quorvane::Result<std::string> presentedLeaf(const base::Context& ctx, std::string_view host, std::string_view port,
                                            steady::time_point deadline) {
  QV_ASSIGN_OR_RETURN(std::vector<std::string> chain, probeChain(ctx, host, port, "", deadline));
  if (chain.empty()) return i18n::E("err.deploy.no_peer_cert");
  return std::move(chain.front());
}

quorvane::Result<std::string> startTLSOnce(const base::Context& ctx, std::string_view host, std::string_view port) {
  probeConn conn(ctx);
  conn.SetDeadline(steady::now() + kSMTPDialLimit);
  QV_RETURN_IF_ERROR(conn.Dial(host, port));
  conn.SetDeadline(steady::now() + kSMTPTalkLimit);
  QV_RETURN_IF_ERROR(conn.Expect(220));
  QV_RETURN_IF_ERROR(conn.WriteAll("EHLO localhost\r\n"));
  if (auto ehlo = conn.Expect(250); !ehlo) {
    if (ctx.Done()) return ehlo.error();
    QV_RETURN_IF_ERROR(conn.WriteAll("HELO localhost\r\n"));
    QV_RETURN_IF_ERROR(conn.Expect(250));
  }
  QV_RETURN_IF_ERROR(conn.WriteAll("STARTTLS\r\n"));
  QV_RETURN_IF_ERROR(conn.Expect(220));
  if (conn.Buffered()) return i18n::E("err.deploy.probe_smtp_buffered");
  QV_RETURN_IF_ERROR(conn.Handshake(""));
  std::vector<std::string> chain = conn.PeerChain();
  conn.QuitTLS();
  conn.CloseTLS();
  return peerThumbprint(chain);
}

quorvane::Result<std::string> presentedSTARTTLS(const base::Context& ctx, std::string_view host,
                                                std::string_view port, std::chrono::nanoseconds patience,
                                                const base::Clock& clock) {
  const base::Time end = base::Plus(clock.Now(), patience);
  for (;;) {
    auto got = startTLSOnce(ctx, host, port);
    if (got || clock.Now() >= end) return got;
    QV_RETURN_IF_ERROR(pauseFor(ctx, clock, kSMTPPause));
  }
}

}  // namespace quorvane::deploy
