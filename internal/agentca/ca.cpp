#include "agentca/ca.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "agentca/ca_internal.h"
#include "base/file.h"
#include "base/strings.h"
#include "localca/certs.h"
#include "localca/keys.h"

namespace quorvane::agentca {
namespace {

constexpr int kCADays = 3650;
constexpr int kClientDays = 365;
constexpr auto kBackdate = std::chrono::hours(1);

// One CA file: its content, or whether it is missing, or why it could not be read.
struct FileRead {
  std::optional<base::Secret> Content;
  bool Missing = false;
  std::string Problem;
};

FileRead ReadCAFile(const std::filesystem::path& path) {
  FileRead out;
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
    out.Missing = true;
    out.Problem = "open " + path.string() + ": " + base::ErrnoText(ENOENT);
    return out;
  }
  auto content = base::ReadFile(path, 1 << 20);
  if (!content) {
    out.Problem = content.error().Message();
    return out;
  }
  out.Content = base::Secret(std::move(*content));
  return out;
}

struct ParsedCA {
  ossl::X509Ptr Cert;
  ossl::PKeyPtr Key;
};

Result<ParsedCA> parse(std::string_view cert_pem, const base::Secret& key_pem) {
  auto cert_block = ossl::FirstPEMBlock(cert_pem);
  if (!cert_block) return Error("invalid ca certificate PEM");
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, ossl::ParseCertDER(cert_block->Bytes.View()));
  auto key_block = ossl::FirstPEMBlock(key_pem.View());
  if (!key_block) return Error("invalid ca key PEM");
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, localca::ParseKeyDER(key_block->Bytes, localca::KeyFormat::SEC1));
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC || !ossl::SamePublicKey(*pub, *key)) {
    return Error("ca key does not belong to the ca certificate");
  }
  return ParsedCA{std::move(cert), std::move(key)};
}

}  // namespace

Result<ossl::BNPtr> randSerial() { return localca::RandomSerial(16); }

Result<ossl::X509Ptr> IssueProfile(const base::Clock& clock, const Profile& profile, const BIGNUM& serial,
                                      const EVP_PKEY& public_key, const X509* issuer, const EVP_PKEY& signer,
                                      int days) {
  QV_ASSIGN_OR_RETURN(ossl::X509NamePtr name, localca::MakeName({}, profile.CommonName));
  base::Time now = clock.Now();
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert,
                      localca::NewCertificate(serial, *name, issuer ? X509_get_subject_name(issuer) : nullptr,
                                              now - kBackdate, now + std::chrono::hours(24) * days, public_key));
  QV_RETURN_IF_ERROR(localca::AddKeyUsage(*cert, profile.Usages));
  if (!profile.ExtUsages.empty()) QV_RETURN_IF_ERROR(localca::AddExtKeyUsage(*cert, profile.ExtUsages));
  if (profile.IsCA) {
    QV_RETURN_IF_ERROR(localca::AddBasicConstraintsCA(*cert, 0));
    QV_ASSIGN_OR_RETURN(std::string id, localca::KeyIDSHA1(public_key));
    QV_RETURN_IF_ERROR(localca::AddSubjectKeyID(*cert, id));
  }
  if (issuer != nullptr) {
    std::string issuer_id = localca::SubjectKeyID(*issuer);
    if (!issuer_id.empty()) QV_RETURN_IF_ERROR(localca::AddAuthorityKeyID(*cert, issuer_id));
  }
  if (!profile.Names.Empty()) QV_RETURN_IF_ERROR(localca::AddSubjectAltNames(*cert, profile.Names));
  return localca::SignAndReparse(*cert, signer);
}

CA::CA(ossl::X509Ptr cert, ossl::PKeyPtr key, std::string cert_pem, ossl::X509StorePtr pool,
       const base::Clock& clock)
    : cert_(std::move(cert)), key_(std::move(key)), cert_pem_(std::move(cert_pem)), pool_(std::move(pool)),
      clock_(&clock) {}

CA::~CA() = default;

Result<CA> LoadOrCreate(const std::filesystem::path& dir, const base::Clock& clock) {
  if (auto made = base::MkdirOwnerOnly(dir); !made) return Wrap("create ca dir", std::move(made).error());
  FileRead cert_file = ReadCAFile(dir / kCertFile);
  FileRead key_file = ReadCAFile(dir / kKeyFile);

  std::string cert_pem;
  base::Secret key_pem;
  if (cert_file.Content && key_file.Content) {
    cert_pem = std::string(cert_file.Content->View());
    key_pem = std::move(*key_file.Content);
  } else if (cert_file.Missing && key_file.Missing) {
    QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, localca::GenerateKey("ec256"));
    QV_ASSIGN_OR_RETURN(ossl::BNPtr serial, randSerial());
    Profile profile{.CommonName = std::string(kCACommonName),
                    .Usages = {localca::KeyUsage::CertSign, localca::KeyUsage::CRLSign},
                    .IsCA = true};
    auto cert = IssueProfile(clock, profile, *serial, *key, nullptr, *key, kCADays);
    if (!cert) return Wrap("create ca cert", std::move(cert).error());
    QV_ASSIGN_OR_RETURN(base::Secret key_der, localca::EncodeKeyDER(*key, localca::KeyFormat::SEC1));
    cert_pem = localca::CertPEM(**cert);
    key_pem = ossl::EncodePEMSecret("EC PRIVATE KEY", key_der);
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / kCertFile, cert_pem, base::FileMode::OwnerOnly));
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(dir / kKeyFile, key_pem.View(), base::FileMode::OwnerOnly));
  } else {
    std::vector<std::string> problems;
    for (const FileRead* f : {&cert_file, &key_file}) {
      if (!f->Problem.empty()) problems.push_back(f->Problem);
    }
    return Error("agent CA in " + dir.string() +
                 " is incomplete or unreadable; restore both files, or remove both to create a new CA (every agent "
                 "must then re-enroll): " +
                 base::Join(problems, "\n"));
  }

  QV_ASSIGN_OR_RETURN(ParsedCA parsed, parse(cert_pem, key_pem));
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool || X509_STORE_add_cert(pool.get(), parsed.Cert.get()) != 1) return ossl::OpenSSLError("build ca pool");
  return CA(std::move(parsed.Cert), std::move(parsed.Key), std::move(cert_pem), std::move(pool), clock);
}

Result<std::string> CA::SignCSR(std::string_view csr_pem, std::string_view common_name) const {
  auto block = ossl::FirstPEMBlock(csr_pem);
  if (!block || block->Type != "CERTIFICATE REQUEST") return Error("invalid certificate request PEM");
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.View().data());
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->Bytes.Size())));
  if (!req) return ossl::OpenSSLError("parse csr");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr) return ossl::OpenSSLError("parse csr");
  if (X509_REQ_verify(req.get(), pub) != 1) return ossl::OpenSSLError("csr signature");

  QV_ASSIGN_OR_RETURN(ossl::BNPtr serial, randSerial());
  Profile profile{.CommonName = std::string(common_name),
                  .Usages = {localca::KeyUsage::DigitalSignature},
                  .ExtUsages = {localca::ExtKeyUsage::ClientAuth}};
  auto cert = IssueProfile(*clock_, profile, *serial, *pub, cert_.get(), *key_, kClientDays);
  if (!cert) return Wrap("sign csr", std::move(cert).error());
  return localca::CertPEM(**cert);
}

std::string CA::Fingerprint() const { return FingerprintDER(ossl::CertDER(*cert_)); }

std::string FingerprintDER(std::string_view der) {
  return "sha256:" + ossl::Hex(ossl::SHA256(der), ossl::HexCase::Upper, ":");
}

}  // namespace quorvane::agentca
