#include "deploy/truststore_deployer_internal.h"

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <set>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

struct trustFolder {
  std::string_view path, ending;
  std::vector<std::string> update;
};

// In the order they are tried: Debian and Ubuntu, Red Hat, SUSE.
const std::array<trustFolder, 3>& TrustFolders() {
  static const std::array<trustFolder, 3> folders = {{
      {"/usr/local/share/ca-certificates", ".crt", {"update-ca-certificates"}},
      {"/etc/pki/ca-trust/source/anchors", ".pem", {"update-ca-trust", "extract"}},
      {"/etc/pki/trust/anchors", ".pem", {"update-ca-certificates"}},
  }};
  return folders;
}

constexpr std::size_t kTrustNameLimit = 40;

std::string TrustSubjectRFC2253(const X509_NAME& name) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // UTF-8 stays as it is; RFC 2253's escapes for the rest.
  X509_NAME_print_ex(bio.get(), &name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool TrustHasCAFlag(const X509& cert) {
  const uint32_t flags = X509_get_extension_flags(ossl::Mut(cert));
  return (flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) != 0;
}

}  // namespace

bool isSelfSigned(const X509& cert) {
  const X509_NAME* subject = X509_get_subject_name(&cert);
  const X509_NAME* issuer = X509_get_issuer_name(&cert);
  if (subject == nullptr || issuer == nullptr || !ossl::SameNameDER(*subject, *issuer)) return false;
  EVP_PKEY* key = X509_get0_pubkey(&cert);
  return key != nullptr && X509_verify(ossl::Mut(cert), key) == 1;
}

quorvane::Result<std::vector<x509Ptr>> bundleCAs(const Bundle& bundle) {
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> all, parseCertificates(bundle.CertificatePEM + "\n" + bundle.IssuerPEM));
  std::vector<x509Ptr> out;
  std::set<std::string> seen;
  for (auto& cert : all) {
    if (!seen.insert(ossl::CertDER(*cert)).second) continue;
    if (TrustHasCAFlag(*cert) || isSelfSigned(*cert)) out.push_back(std::move(cert));
  }
  if (out.empty()) return i18n::E("err.deploy.truststore_no_ca");
  return out;
}

std::string trustCertName(const X509& cert) {
  std::string cn = ossl::SubjectCommonName(cert);
  if (!cn.empty()) return cn;
  const X509_NAME* subject = X509_get_subject_name(&cert);
  return subject == nullptr ? std::string() : TrustSubjectRFC2253(*subject);
}

std::string trustFileName(const X509& cert, std::string_view ending) {
  std::string part;
  for (char c : base::ToLowerASCII(trustCertName(cert))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part += c;
    } else if (!part.empty() && part.back() != '-') {
      part += '-';
    }
    if (part.size() >= kTrustNameLimit) break;
  }
  while (!part.empty() && part.back() == '-') part.pop_back();
  if (part.empty()) part = "ca";
  const std::string digest = ossl::SHA1(ossl::CertDER(cert)).substr(0, 4);
  return "quorvane-" + part + "-" + ossl::Hex(digest, ossl::HexCase::Lower) + std::string(ending);
}

quorvane::Result<void> winTrust::add(std::string_view store, std::string_view der) const {
  QV_RETURN_IF_ERROR(sys_->addCert(store, der));
  const std::string thumbprint = ossl::Hex(ossl::SHA1(der), ossl::HexCase::Upper);
  if (!sys_->hasCert(store, thumbprint)) {
    return i18n::E("err.deploy.import_not_in_store", "Cert:\\LocalMachine\\" + std::string(store), thumbprint);
  }
  return Ok();
}

quorvane::Result<std::string> winTrust::install(const base::Context& /*ctx*/, const std::vector<x509Ptr>& certs) const {
  bool root = false, ca = false;
  for (const auto& cert : certs) {
    const bool self_signed = isSelfSigned(*cert);
    QV_RETURN_IF_ERROR(add(self_signed ? "Root" : "CA", ossl::CertDER(*cert)));
    (self_signed ? root : ca) = true;
  }
  std::vector<std::string> where;
  if (root) where.emplace_back("Cert:\\LocalMachine\\Root");
  if (ca) where.emplace_back("Cert:\\LocalMachine\\CA");
  return base::Join(where, ", ");
}

quorvane::Result<std::string> fileTrust::install(const base::Context& ctx, const std::vector<x509Ptr>& certs) const {
  const trustFolder* folder = nullptr;
  for (const auto& f : TrustFolders()) {
    std::error_code ec;
    if (std::filesystem::is_directory(root_.string() + std::string(f.path), ec)) {
      folder = &f;
      break;
    }
  }
  if (folder == nullptr) return i18n::E("err.deploy.truststore_none");
  const std::filesystem::path dir = root_.string() + std::string(folder->path);
  for (const auto& cert : certs) {
    // The name is made of letters, digits and "-" only, so it stays inside dir.
    const std::filesystem::path file = dir / trustFileName(*cert, folder->ending);
    auto w = base::WriteFileAtomic(file, ossl::EncodePEM("CERTIFICATE", ossl::CertDER(*cert)), base::FileMode::Public);
    if (!w) return i18n::Wrap(w.error(), "err.deploy.write", file.string());
  }
  ShellResult run = run_(ctx, folder->update);
  if (run.Failure) {
    return i18n::E("err.deploy.truststore_update", base::Join(folder->update, " "),
                   std::string(base::TrimSpace(run.Output)) + " " + run.Failure->Message());
  }
  return std::string(folder->path);
}

ShellResult runTrustCommand(const base::Context& ctx, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  cmd.Env = base::CurrentEnvironment();
  auto done = base::RunCommand(ctx, cmd);
  if (!done) return ShellResult{.Output = "", .Failure = done.error()};
  ShellResult out{.Output = done->Output, .Failure = std::nullopt};
  if (done->ExitCode != 0) {
    out.Failure = done->ExitCode < 0 ? Error("signal: " + std::to_string(done->Signal))
                                     : Error("exit status " + std::to_string(done->ExitCode));
  }
  return out;
}

std::shared_ptr<const trustInstaller> newTrustInstaller() {
#ifdef _WIN32
  return std::make_shared<winTrust>(newTrustStores());
#else
  return std::make_shared<fileTrust>("", runTrustCommand);
#endif
}

std::unique_ptr<trustStoreDeployer> NewTrustStoreDeployer() {
  return std::make_unique<trustStoreDeployer>(newTrustInstaller());
}

quorvane::Result<void> trustStoreDeployer::Validate(const Options& /*options*/) const { return Ok(); }

quorvane::Result<Result> trustStoreDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                    const Options& /*options*/) const {
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> cas, bundleCAs(bundle));
  QV_ASSIGN_OR_RETURN(std::string where, sys_->install(ctx, cas));
  std::vector<std::string> names;
  for (const auto& cert : cas) names.push_back(trustCertName(*cert));
  return done("msg.deploy.truststore", base::Join(names, ", "), where);
}

}  // namespace quorvane::deploy
