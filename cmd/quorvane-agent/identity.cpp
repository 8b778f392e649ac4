// The agent's identity files, its key and certificate request, the client
// an identity gives, and enrolment.
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "answer.h"
#include "base/file.h"
#include "localca/keys.h"
#include "ossl/ossl.h"

namespace quorvane::agentcmd {
namespace {

// A file's bytes; missing: empty text. Nothing is trimmed.
Result<std::string> ReadOptional(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::string();
  auto text = base::ReadFile(p, 1u << 20);
  if (!text) return Wrap("read " + base::UTF8Of(p), std::move(text).error());
  return text;
}

}  // namespace

// A P-256 key (SEC 1 "EC PRIVATE KEY") and a request naming only the common name.
Result<keyAndCSR> generateCSR(std::string_view common_name) {
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, localca::GenerateKey("ec256"));
  QV_ASSIGN_OR_RETURN(base::Secret der, localca::EncodeKeyDER(*key, localca::KeyFormat::SEC1));
  keyAndCSR out{.KeyPEM = ossl::EncodePEMSecret("EC PRIVATE KEY", der), .CSRPEM = {}};
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return ossl::OpenSSLError("make request");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (!common_name.empty() &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return ossl::OpenSSLError("set common name");
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return ossl::OpenSSLError("set request key");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return ossl::OpenSSLError("sign request");
  unsigned char* buf = nullptr;
  int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return ossl::OpenSSLError("encode request");
  std::string csr_der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  out.CSRPEM = ossl::EncodePEM("CERTIFICATE REQUEST", csr_der);
  return out;
}

Result<void> CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  ossl::BIOPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  ossl::X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error("no certificate in the client certificate PEM");
  ossl::BIOPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  // A null password callback would ask the terminal; an empty one refuses encrypted keys.
  ossl::PKeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  ERR_clear_error();
  if (!key) return Error("no private key in the key PEM");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return Ok();
}

std::filesystem::path agent::dataDir() const {
  return cfg.DataDir.empty() ? std::filesystem::path("agent-data") : base::PathFromUTF8(cfg.DataDir);
}

Result<agentIdentity> agent::loadIdentity() const {
  auto dir = dataDir();
  agentIdentity ident;
  QV_ASSIGN_OR_RETURN(ident.ID, ReadOptional(dir / kIDFile));
  QV_ASSIGN_OR_RETURN(ident.CertPEM, ReadOptional(dir / kCertFile));
  QV_ASSIGN_OR_RETURN(std::string key, ReadOptional(dir / kKeyFile));
  ident.KeyPEM = base::Secret(std::move(key));
  QV_ASSIGN_OR_RETURN(ident.CAPEM, ReadOptional(dir / kCAFile));
  QV_ASSIGN_OR_RETURN(std::string sec, ReadOptional(dir / kSecretFile));
  ident.Secret = base::Secret(std::move(sec));
  return ident;
}

Result<void> agent::saveIdentity(const agentIdentity& ident) const {
  auto dir = dataDir();
  QV_RETURN_IF_ERROR(base::MkdirOwnerOnly(dir));
  // Each file is replaced whole and owner-only on every write: a torn
  // certificate or a secret left readable by others would stay.
  auto write = [&](std::string_view name, std::string_view value) -> Result<void> {
    if (value.empty()) return Ok();
    return base::WriteFileAtomic(dir / name, value, base::FileMode::OwnerOnly);
  };
  QV_RETURN_IF_ERROR(write(kSecretFile, ident.Secret.View()));
  QV_RETURN_IF_ERROR(write(kCertFile, ident.CertPEM));
  QV_RETURN_IF_ERROR(write(kKeyFile, ident.KeyPEM.View()));
  QV_RETURN_IF_ERROR(write(kCAFile, ident.CAPEM));
  // The ID last: whoever finds it (the agent after a crash, an uninstall
  // from another copy) finds the certificate and key it goes with.
  return base::WriteFileAtomic(dir / kIDFile, ident.ID, base::FileMode::OwnerOnly);
}

tlsSettings agent::tlsConfig(std::string_view ca_pem) const {
  if (cfg.InsecureSkipVerify) return {.InsecureSkipVerify = true, .VerifyPeer = nullptr};
  agentca::PeerVerifier v{.CAPEM = std::string(ca_pem), .Fingerprint = cfg.ServerCAFingerprint,
                          .ServerName = urlHost(cfg.ServerURL), .Pinned = false, .Roots = systemRoots};
  return {.InsecureSkipVerify = false, .VerifyPeer = [v](const httpc::PeerChain& chain) -> Result<void> {
            std::vector<std::string> raw;
            for (X509* c : chain.Certificates) raw.push_back(ossl::CertDER(*c));
            return v.Verify(raw);
          }};
}

Result<clientPtr> agent::mtlsClient(const agentIdentity& ident) const {
  auto c = std::make_shared<serverHTTPClient>();
  c->TLS = tlsConfig(ident.CAPEM);
  if (!ident.CertPEM.empty() && !ident.KeyPEM.Empty()) {
    if (auto r = CheckKeyPair(ident.CertPEM, ident.KeyPEM.View()); !r) {
      return Wrap("load client certificate", std::move(r).error());
    }
    c->ClientCertPEM = ident.CertPEM;
    c->ClientKeyPEM = ident.KeyPEM.Clone();
  }
  return clientPtr(std::move(c));
}

Result<void> agent::ensureEnrolled(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(agentIdentity stored, loadIdentity());
  if (!stored.ID.empty()) {
    if (stored.Secret.Empty()) {
      if (stored.CertPEM.empty()) {
        return Error("the identity in " + base::UTF8Of(dataDir()) +
                     " predates agent secrets and has no client certificate, so the server cannot authenticate it: "
                     "delete the directory and restart to enroll again");
      }
      logger->Warn(
          "the identity predates agent secrets: it keeps working over mTLS, but cannot recover once its certificate "
          "has expired; delete the data directory and restart to enroll again",
          {{"data_dir", base::UTF8Of(dataDir())}});
    }
    if (!cfg.EnrollToken.empty()) {
      logger->Info("agent is enrolled; enroll_token is no longer used and can be removed from the configuration");
    }
    setIdentity(stored.ID, stored.Secret.Clone());
    QV_ASSIGN_OR_RETURN(clientPtr c, serverClient(stored));
    setClient(std::move(c));
    noteCertExpiry(stored);
    return Ok();
  }

  std::string name = cfg.Name.empty() ? hostname : cfg.Name;
  auto made = generateCSR(name);
  if (!made) return Wrap("generate csr", std::move(made).error());
  nlohmann::json body = {{"name", cfg.Name}, {"hostname", hostname}, {"capabilities", caps}, {"csr", made->CSRPEM}};
  nlohmann::json answer;
  QV_RETURN_IF_ERROR(doRequest(ctx, "POST", "/api/v1/agents/enroll", body.dump(), &answer));
  QV_ASSIGN_OR_RETURN(std::string new_id, answerText(answer, "id"));
  QV_ASSIGN_OR_RETURN(std::string cert, answerText(answer, "client_cert_pem"));
  QV_ASSIGN_OR_RETURN(std::string ca, answerText(answer, "ca_cert_pem"));
  QV_ASSIGN_OR_RETURN(std::string new_secret, answerText(answer, "secret"));
  if (new_id.empty()) return Error("server returned empty agent id");
  if (new_secret.empty()) return Error("server returned no agent secret; update quorvane-server");
  agentIdentity ident{.ID = new_id, .CertPEM = cert, .KeyPEM = std::move(made->KeyPEM), .CAPEM = ca,
                      .Secret = base::Secret(std::move(new_secret))};
  if (auto r = saveIdentity(ident); !r) return Wrap("persist identity", std::move(r).error());
  recordEnrollment();
  setIdentity(ident.ID, ident.Secret.Clone());
  if (!ident.CertPEM.empty()) {
    logger->Info("received mTLS client certificate", {{"agent_id", ident.ID}});
    QV_ASSIGN_OR_RETURN(clientPtr c, serverClient(ident));
    setClient(std::move(c));
    noteCertExpiry(ident);
  } else {
    logger->Warn("server did not issue a client certificate; authenticating with the agent secret alone");
  }
  return Ok();
}

}  // namespace quorvane::agentcmd
