// The TLS client contexts of the e-mail sender, kept per trust
// configuration: building one (OpenSSL's set-up, the system's roots, the
// extra ones) costs more than the handshake's own work, and a channel sends
// under the same settings every time.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>
#include <string>

#include "agentca/verify.h"
#include "base/mutex.h"
#include "notify/email_internal.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::notify {
namespace {

// Channels with distinct trust settings are few; the oldest goes first.
constexpr std::size_t kKeptSMTPContexts = 8;

struct keptSMTPContext {
  bool insecure = false;
  std::string roots;
  SSL_CTX* ctx = nullptr;  // one reference held by the cache
};

struct smtpContextCache {
  base::Mutex mu;
  std::deque<keptSMTPContext> kept QV_GUARDED_BY(mu);
};

smtpContextCache& smtpContexts() {
  // Never destroyed: a sender may still run while the process exits.
  static auto* cache = new smtpContextCache;
  return *cache;
}

Result<SSL_CTX*> newSMTPContext(bool insecure, std::string_view extra_roots_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error("tls: " + ossl::OpenSSLErrorText("unknown TLS error"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (auto pinned = ossl::PinKeyExchangeGroups(ctx); !pinned) {
    SSL_CTX_free(ctx);
    return Error("tls: " + pinned.error().Message());
  }
  if (insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system's roots as every other client takes them (on Windows the
  // local machine's stores, which OpenSSL's default paths do not reach).
  // Without roots of its own the context shares the system's store.
  if (extra_roots_pem.empty()) {
    if (X509_STORE* roots = agentca::DefaultSystemRoots()) SSL_CTX_set1_cert_store(ctx, roots);
  } else if (X509_STORE* roots = agentca::SystemRootsWith(extra_roots_pem)) {
    SSL_CTX_set_cert_store(ctx, roots);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace

Result<SSL_CTX*> smtpClientContext(bool insecure, std::string_view extra_roots_pem) {
  smtpContextCache& cache = smtpContexts();
  base::MutexLock lock(cache.mu);
  for (const keptSMTPContext& k : cache.kept) {
    if (k.insecure == insecure && (insecure || k.roots == extra_roots_pem)) {
      SSL_CTX_up_ref(k.ctx);
      return k.ctx;
    }
  }
  QV_ASSIGN_OR_RETURN(SSL_CTX * made, newSMTPContext(insecure, extra_roots_pem));
  if (cache.kept.size() == kKeptSMTPContexts) {
    // Connections that still use it hold their own reference.
    SSL_CTX_free(cache.kept.front().ctx);
    cache.kept.pop_front();
  }
  cache.kept.push_back(keptSMTPContext{.insecure = insecure, .roots = std::string(extra_roots_pem), .ctx = made});
  SSL_CTX_up_ref(made);
  return made;
}

}  // namespace quorvane::notify
