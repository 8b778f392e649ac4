#include "deploy/prtg_deployer_internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/win_system.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kPRTGCertDir = "C:\\Program Files (x86)\\PRTG Network Monitor\\cert";
constexpr std::string_view kPRTGCore = "PRTGCoreService";
constexpr std::string_view kBackupSuffix = ".before-quorvane";

ossl::X509Ptr ParsePEMBlockCert(const ossl::PEMBlock& block) {
  if (block.Damaged) return nullptr;
  auto cert = ossl::ParseCertDER(block.Bytes.View());
  return cert ? std::move(*cert) : nullptr;
}

// The trusted roots: those of roots_pem, or the system's.
ossl::X509StorePtr RootStore(const std::optional<std::string>& roots_pem) {
  ossl::X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  if (!roots_pem) {
    if (X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
    return store;
  }
  for (const auto& block : ossl::DecodePEMBlocks(*roots_pem)) {
    if (auto cert = ParsePEMBlockCert(block)) X509_STORE_add_cert(store.get(), cert.get());
  }
  return store;
}

struct prtgOptions {
  std::filesystem::path cert_dir;
  std::string service;
};

prtgOptions ParsePRTGOptions(const Options& options) {
  prtgOptions o;
  std::string dir = textValue(options, "cert_dir");
  o.cert_dir = dir.empty() ? std::string(kPRTGCertDir) : dir;
  o.service = textValue(options, "service");
  if (o.service.empty()) o.service = kPRTGCore;
  return o;
}

}  // namespace

std::string crlf(std::string_view text) { return replaceAll(replaceAll(text, "\r\n", "\n"), "\n", "\r\n"); }

firstBlock firstPEM(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return {};
  auto end = pem.find(kEnd, begin);
  if (end == std::string_view::npos) return {};
  std::size_t after = end + kEnd.size();
  if (pem.substr(after, 2) == "\r\n") {
    after += 2;
  } else if (pem.substr(after, 1) == "\n") {
    after += 1;
  }
  firstBlock out{.PEM = firstCertificatePEM(pem.substr(begin, after - begin)), .Rest = ""};
  if (!out.PEM.empty()) out.Rest = std::string(pem.substr(after));
  return out;
}

std::string withRoot(std::string_view leaf, std::string_view chain, const std::optional<std::string>& roots_pem) {
  const std::string unchanged(chain);
  auto leaf_block = ossl::FirstPEMBlock(leaf);
  if (!leaf_block) return unchanged;
  ossl::X509Ptr leaf_cert = ParsePEMBlockCert(*leaf_block);
  if (!leaf_cert) return unchanged;
  ossl::X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return unchanged;
  for (const auto& block : ossl::DecodePEMBlocks(chain)) {
    ossl::X509Ptr cert = ParsePEMBlockCert(block);
    if (!cert) continue;
    if (ossl::SameNameDER(*X509_get_issuer_name(cert.get()), *X509_get_subject_name(cert.get()))) return unchanged;
    sk_X509_push(intermediates.get(), cert.release());
  }
  ossl::X509StorePtr store = RootStore(roots_pem);
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf_cert.get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return unchanged;
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  const int verified = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (verified != 1) return unchanged;
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  const int n = path == nullptr ? 0 : sk_X509_num(path);
  if (n < 2) return unchanged;
  std::string_view trimmed = chain;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  return std::string(trimmed) + "\n" + ossl::EncodePEM("CERTIFICATE", ossl::CertDER(*sk_X509_value(path, n - 1)));
}

std::string keyAlgorithm(std::string_view key_pem) {
  auto block = ossl::FirstPEMBlock(key_pem);
  if (!block || block->Damaged) return "";
  if (block->Type == "EC PRIVATE KEY") return "ECDSA";
  if (block->Type == "RSA PRIVATE KEY") return "RSA";
  const std::string_view der = block->Bytes.View();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::OSSLPtr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  ossl::PKeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  ERR_clear_error();
  if (!key) return "";
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "RSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      return "";
  }
}

quorvane::Result<std::map<std::string, std::string>> prtgContent(const Bundle& bundle,
                                                                const std::optional<std::string>& roots_pem) {
  firstBlock leaf = firstPEM(bundle.CertificatePEM);
  if (leaf.PEM.empty()) return i18n::E("err.deploy.cert_missing");
  if (base::TrimSpace(bundle.PrivateKeyPEM.View()).empty()) return i18n::E("err.deploy.key_missing");
  const std::string chain = bundle.IssuerPEM.empty() ? leaf.Rest : bundle.IssuerPEM;
  if (base::TrimSpace(chain).empty()) return i18n::E("err.deploy.prtg_chain");
  return std::map<std::string, std::string>{
      {"prtg.crt", crlf(leaf.PEM)},
      {"prtg.key", crlf(bundle.PrivateKeyPEM.View())},
      {"root.pem", crlf(withRoot(leaf.PEM, chain, roots_pem))},
  };
}

bool backupOnce(const std::filesystem::path& folder, const prtgFiles& present) {
  bool written = false;
  for (const auto& [name, content] : present) {
    const std::filesystem::path backup = folder / (name + std::string(kBackupSuffix));
    std::error_code ec;
    if (std::filesystem::exists(backup, ec) || ec) continue;
    if (writeFileAtomic(backup, content)) written = true;
  }
  return written;
}

Error restore(Error err, const logging::Logger& log, const std::filesystem::path& folder, const prtgFiles& present) {
  for (std::string_view name : kPRTGFiles) {
    const std::filesystem::path path = folder / name;
    auto it = present.find(name);
    std::optional<Error> failed;
    if (it != present.end()) {
      if (auto back = writeFileAtomic(path, it->second); !back) failed = back.error();
    } else {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) failed = Error("remove " + base::Quote(path.string()) + ": " + ec.message());
    }
    if (!failed) continue;
    log.Error("restore prtg file failed", {{"path", path.string()}, {"error", *failed}});
    err = withTail(std::move(err), "; " + std::string(name) + " could not be restored: " + failed->Message());
  }
  return err;
}

PRTGDeployer::PRTGDeployer(std::shared_ptr<const winSystem> sys, std::chrono::nanoseconds wait,
                           std::chrono::nanoseconds settle, std::optional<std::string> roots_pem,
                           std::shared_ptr<const logging::Logger> log)
    : sys_(std::move(sys)),
      wait_(wait),
      settle_(settle),
      roots_pem_(std::move(roots_pem)),
      log_(targetLogger(std::move(log))) {}

std::unique_ptr<PRTGDeployer> NewPRTGDeployer() {
  return std::make_unique<PRTGDeployer>(newWinSystem(), std::chrono::minutes(3), std::chrono::seconds(15));
}

quorvane::Result<void> PRTGDeployer::Validate(const Options& /*options*/) const { return Ok(); }

quorvane::Result<Result> PRTGDeployer::Deploy(const base::Context& /*ctx*/, const Bundle& bundle,
                                              const Options& options) const {
  const prtgOptions o = ParsePRTGOptions(options);
  const winSystem& sys = *sys_;
  QV_ASSIGN_OR_RETURN(auto contents, prtgContent(bundle, roots_pem_));
  std::error_code ec;
  if (!std::filesystem::is_directory(o.cert_dir, ec)) return i18n::E("err.deploy.prtg_dir", o.cert_dir.string());
  if (!sys.serviceExists(o.service)) return i18n::E("err.deploy.prtg_service", o.service);

  prtgFiles present;
  for (std::string_view name : kPRTGFiles) {
    const std::filesystem::path path = o.cert_dir / name;
    std::error_code exists_ec;
    if (!std::filesystem::exists(path, exists_ec) && !exists_ec) continue;
    auto content = base::ReadFile(path);
    if (!content) return i18n::Wrap(content.error(), "err.deploy.read", std::string(name));
    present.emplace(std::string(name), std::move(*content));
  }
  auto same = [&](std::string_view name) {
    auto it = present.find(name);
    return it != present.end() && it->second == contents.at(std::string(name));
  };
  // The key is not compared: the certificate names its key already.
  if (same("prtg.crt") && same("root.pem")) return Result{.Message = "PRTG already uses this certificate"};

  const bool backed_up = backupOnce(o.cert_dir, present);
  for (std::string_view name : kPRTGFiles) {
    if (auto written = writeFileAtomic(o.cert_dir / name, contents.at(std::string(name))); !written) {
      return restore(i18n::Wrap(written.error(), "err.deploy.write", std::string(name)), *log_, o.cert_dir, present);
    }
  }

  std::vector<std::string> services = {o.service};
  if (o.service == kPRTGCore) {
    for (auto& name : sys.servicesNamed({"PRTG", "Application Server"})) {
      if (name != kPRTGCore) services.push_back(std::move(name));
    }
  }
  for (const auto& name : services) {
    auto restarted = sys.restartService(name, wait_, settle_);
    if (restarted) continue;
    Error err = restore(Error(""), *log_, o.cert_dir, present);
    const std::string unrestored = err.Message();
    err = restarted.error();
    for (const auto& again : services) {
      if (auto second = sys.restartService(again, wait_, settle_); !second) {
        err = i18n::Wrap(std::move(err), "err.deploy.prtg_restore_failed", again, second.error());
      }
    }
    return withTail(i18n::Wrap(std::move(err), "err.deploy.prtg_not_started", name), unrestored);
  }

  std::string message = "PRTG uses the certificate for " + bundle.Domain + " (" + o.cert_dir.string() +
                        "), restarted: " + base::Join(services, ", ");
  if (backed_up) message += "; PRTG's previous files kept as *.before-quorvane";
  const std::string algorithm = keyAlgorithm(bundle.PrivateKeyPEM.View());
  if (algorithm != "RSA" && !algorithm.empty()) {
    message += "; note: the key is " + algorithm + "; should PRTG not accept it, give this domain an RSA key";
  }
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
