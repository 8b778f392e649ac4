#include "httpd/tls.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/secret.h"
#include "httpd/socket_send.h"
#include "httpd/tls_internal.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::httpd {

namespace internal {

namespace {

int SelectCertificate(SSL* ssl, void* arg) {
  const auto* options = static_cast<const TLSOptions*>(arg);
  if (!options->GetCertificate) return 0;
  std::shared_ptr<const Certificate> cert = options->GetCertificate();
  if (!cert) return 0;
  return SSL_use_cert_and_key(ssl, cert->Leaf(), cert->Key(), cert->Chain(), 1) == 1 ? 1 : 0;
}

}  // namespace

Result<SSL_CTX*> NewServerContext(const TLSOptions* options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error("tls: " + ossl::OpenSSLErrorText("cannot create a context"));
  auto fail = [&](std::string_view step) -> Result<SSL_CTX*> {
    std::string why = ossl::OpenSSLErrorText("failed");
    SSL_CTX_free(ctx);
    return Error("tls: " + std::string(step) + ": " + why);
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return fail("set minimum version");
  if (!ossl::PinKeyExchangeGroups(ctx)) return fail("set key-exchange groups");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections (long polls, event streams) then hold no TLS buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  static const unsigned char kSessionContext[] = "quorvane-httpd";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_cert_cb(ctx, SelectCertificate, const_cast<TLSOptions*>(options));
  if (!options->Resumption) {
    if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return fail("turn off session tickets");
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Without the server cache a TLS 1.2 handshake sends an empty session ID.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }

  if (!options->ClientCAPEM.empty()) {
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    BIO* bio = BIO_new_mem_buf(options->ClientCAPEM.data(), static_cast<int>(options->ClientCAPEM.size()));
    int count = 0;
    while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, ca);
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
      X509_free(ca);
      count++;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (count == 0) {
      X509_STORE_free(store);
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      SSL_CTX_free(ctx);
      return Error("tls: client CA: no certificate in the PEM");
    }
    SSL_CTX_set_cert_store(ctx, store);
    SSL_CTX_set_client_CA_list(ctx, names);
    // Asked for, verified when given, never required.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

}  // namespace internal

namespace {

// The socket BIO's write, sent with MSG_NOSIGNAL: OpenSSL writes with
// write(2), which raises SIGPIPE on a connection the peer has reset.
int NoSignalSocketWrite(BIO* bio, const char* data, int n) {
  int fd = -1;
  BIO_ctrl(bio, BIO_C_GET_FD, 0, &fd);
  const long r = internal::SendWithoutSignal(fd, data, static_cast<std::size_t>(n));
  BIO_clear_retry_flags(bio);
  if (r <= 0 && BIO_sock_should_retry(static_cast<int>(r)) != 0) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

int NoSignalSocketPuts(BIO* bio, const char* text) {
  return NoSignalSocketWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// The socket BIO with its writes replaced; made once, never freed.
const BIO_METHOD* NoSignalSocketMethod() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, NoSignalSocketWrite);
    BIO_meth_set_puts(m, NoSignalSocketPuts);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

}  // namespace

bool AttachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    return false;
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  std::shared_ptr<Certificate> cert(new Certificate());
  BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  cert->leaf_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  cert->chain_ = sk_X509_new_null();
  if (cert->leaf_ != nullptr) {
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(cert->chain_, extra);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (cert->leaf_ == nullptr) return Error("tls: certificate: no certificate in the PEM");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  cert->key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert->key_ == nullptr) return Error("tls: private key: " + ossl::OpenSSLErrorText("no private key in the PEM"));
  if (X509_check_private_key(cert->leaf_, cert->key_) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match the certificate");
  }
  return std::shared_ptr<const Certificate>(std::move(cert));
}

Result<std::shared_ptr<const Certificate>> Certificate::LoadFiles(const std::filesystem::path& cert_file,
                                                                  const std::filesystem::path& key_file) {
  QV_ASSIGN_OR_RETURN(std::string chain, base::ReadFile(cert_file, 1u << 20));
  QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(key_file, 1u << 20));
  auto cert = FromPEM(chain, key);
  base::WipeBytes(key.data(), key.size());
  return cert;
}

Certificate::~Certificate() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

}  // namespace quorvane::httpd
