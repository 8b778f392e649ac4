#include "deploy/traefik_deployer.h"

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "deploy/material.h"
#include "deploy/service_deployer_internal.h"
#include "deploy/traefik_deployer_internal.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kTraefikTemp = ".quorvane-tmp";
constexpr std::string_view kRetiredSuffix = ".replaced-by-quorvane";
// A takeover file is a few lines; anything far larger is not one to retire.
constexpr std::size_t kMaxTakeoverBytes = 4u << 20;

struct traefikOptions {
  std::string cert_path, key_path;
  std::string dynamic_file;
  std::string traefik_cert_path, traefik_key_path;
  std::string takeover_file;
  bool default_certificate = false;
  std::string reload_command;
};

// The part of the last path element from its last dot on, in lower case.
std::string Extension(std::string_view path) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  if (auto slash = path.find_last_of(kSeparators); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(path.substr(dot));
}

quorvane::Result<traefikOptions> ParseTraefikOptions(const Options& options) {
  traefikOptions out;
  out.cert_path = textValue(options, "cert_path");
  if (out.cert_path.empty()) return i18n::E("err.deploy.required", "traefik", "cert_path");
  out.key_path = textValue(options, "key_path");
  if (out.key_path.empty()) return i18n::E("err.deploy.required", "traefik", "key_path");
  out.dynamic_file = textValue(options, "dynamic_file");
  if (!out.dynamic_file.empty()) {
    const std::string ext = Extension(out.dynamic_file);
    if (ext != ".yml" && ext != ".yaml") return i18n::E("err.deploy.traefik_yaml");
  }
  out.traefik_cert_path = textValue(options, "traefik_cert_path");
  if (out.traefik_cert_path.empty()) out.traefik_cert_path = out.cert_path;
  out.traefik_key_path = textValue(options, "traefik_key_path");
  if (out.traefik_key_path.empty()) out.traefik_key_path = out.key_path;
  out.takeover_file = textValue(options, "takeover_file");
  out.default_certificate = isOn(options, "default_certificate");
  out.reload_command = textValue(options, "reload_command");
  if (out.reload_command == "none") out.reload_command.clear();
  return out;
}

bool HasMarker(std::string_view data) { return data.size() > 20 && data.starts_with(kTraefikMarker); }

std::string SerialHex(const X509& cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(&cert), nullptr);
  if (bn == nullptr) return "";
  char* hex = BN_bn2hex(bn);
  std::string out = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

void EmitPair(YAML::Emitter& out, std::string_view cert_path, std::string_view key_path) {
  out << YAML::BeginMap;
  out << YAML::Key << "certFile" << YAML::Value << std::string(cert_path);
  out << YAML::Key << "keyFile" << YAML::Value << std::string(key_path);
  out << YAML::EndMap;
}

// A mapping with exactly the given keys.
bool HasExactlyKeys(const YAML::Node& node, std::initializer_list<std::string_view> keys) {
  if (!node.IsMap() || node.size() != keys.size()) return false;
  for (std::string_view k : keys) {
    if (!node[std::string(k)]) return false;
  }
  return true;
}

bool ScalarIs(const YAML::Node& node, std::string_view want) { return node.IsScalar() && node.Scalar() == want; }

}  // namespace

x509Ptr parseLeaf(std::string_view pem) {
  const std::string first = firstCertificatePEM(pem);
  if (first.empty()) return nullptr;
  auto certs = parseCertificates(first);
  if (!certs || certs->empty()) return nullptr;
  return std::move(certs->front());
}

quorvane::Result<std::string> traefikDynamicConfig(std::string_view cert_path, std::string_view key_path,
                                                   bool default_cert, std::string_view domain,
                                                   std::string_view certificate_pem) {
  std::string header = std::string(kTraefikMarker) + ": certificate for " + std::string(domain);
  if (x509Ptr leaf = parseLeaf(certificate_pem)) {
    header += ", serial " + SerialHex(*leaf) + ", valid until " + base::FormatRFC3339(ossl::NotAfter(*leaf));
  }
  header += ".\n# Quorvane rewrites this file on every renewal; changes made here are lost.\n";
  YAML::Emitter out;
  out << YAML::Block << YAML::BeginMap << YAML::Key << "tls" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "certificates" << YAML::Value << YAML::BeginSeq;
  EmitPair(out, cert_path, key_path);
  out << YAML::EndSeq;
  if (default_cert) {
    out << YAML::Key << "stores" << YAML::Value << YAML::BeginMap << YAML::Key << "default" << YAML::Value
        << YAML::BeginMap << YAML::Key << "defaultCertificate" << YAML::Value;
    EmitPair(out, cert_path, key_path);
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  if (!out.good()) return i18n::Wrap(Error(out.GetLastError()), "err.deploy.traefik_render");
  return header + out.c_str() + "\n";
}

quorvane::Result<void> writeTraefikFile(const std::filesystem::path& path, std::string_view data) {
  auto existing = readFileHead(path, kTraefikMarker.size());
  // Only a missing file counts as absent: an unreadable one may be an
  // operator's, and replacing it would lose it.
  if (!existing) return i18n::Wrap(existing.error(), "err.deploy.read", path.string());
  if (*existing && !HasMarker((*existing)->data)) return i18n::E("err.deploy.traefik_foreign", path.string());
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return i18n::Wrap(made.error(), "err.deploy.create_dir_for", path.string());
  }
  const std::filesystem::path temp = path.string() + std::string(kTraefikTemp);
  std::error_code ec;
  std::filesystem::remove(temp, ec);  // a leftover, or a link someone put there, is not written through
  if (auto w = writeInPlace(temp, data, 0644); !w) return i18n::Wrap(w.error(), "err.deploy.write", temp.string());
  if (auto renamed = renameReplacing(temp, path); !renamed) {
    std::filesystem::remove(temp, ec);
    return i18n::Wrap(renamed.error(), "err.deploy.replace", path.string());
  }
  return Ok();
}

bool onlyReferences(std::string_view data, std::string_view cert_path, std::string_view key_path) {
  try {
    const YAML::Node root = YAML::Load(std::string(data));
    if (!HasExactlyKeys(root, {"tls"})) return false;
    const YAML::Node tls = root["tls"];
    if (!HasExactlyKeys(tls, {"certificates"})) return false;
    const YAML::Node certs = tls["certificates"];
    if (!certs.IsSequence() || certs.size() == 0) return false;
    for (const auto& entry : certs) {
      if (!HasExactlyKeys(entry, {"certFile", "keyFile"})) return false;
      if (!ScalarIs(entry["certFile"], cert_path) || !ScalarIs(entry["keyFile"], key_path)) return false;
    }
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

std::string retireTraefikFile(const std::filesystem::path& takeover, const std::filesystem::path& dynamic_file,
                              std::string_view cert_path, std::string_view key_path) {
  const std::string shown = takeover.string();
  if (takeover.lexically_normal() == dynamic_file.lexically_normal()) {
    return "takeover file is the managed file itself, nothing to retire";
  }
  auto read = readFileHead(takeover, kMaxTakeoverBytes);
  if (read && !*read) return shown + " is gone already";
  if (read && (*read)->more) read = Error("larger than " + std::to_string(kMaxTakeoverBytes) + " bytes");
  if (!read) return "could not read " + shown + ": " + read.error().Message();
  const std::string& data = (*read)->data;
  if (HasMarker(data)) return shown + " is managed by Quorvane, left in place";
  if (!onlyReferences(data, cert_path, key_path)) {
    return shown + " holds more than this certificate, left in place (Traefik loads the certificate twice, which is harmless)";
  }
  const std::string retired = shown + std::string(kRetiredSuffix);
  if (auto renamed = renameReplacing(takeover, retired); !renamed) {
    return "could not retire " + shown + ": " + renamed.error().Message();
  }
  return shown + " retired as " + takeover.filename().string() + std::string(kRetiredSuffix);
}

quorvane::Result<void> TraefikDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseTraefikOptions(options));
  return Ok();
}

quorvane::Result<Result> TraefikDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                 const Options& options) const {
  QV_ASSIGN_OR_RETURN(traefikOptions opts, ParseTraefikOptions(options));
  const std::string fullchain = fullchainPEM(bundle.CertificatePEM, bundle.IssuerPEM);
  {
    fileSet set;
    QV_RETURN_IF_ERROR(stageServiceFile(set, opts.cert_path, fullchain, 0644));
    QV_RETURN_IF_ERROR(stageServiceKey(set, opts.key_path, bundle.PrivateKeyPEM.View()));
    QV_RETURN_IF_ERROR(set.Commit());
  }
  std::string message = "traefik certificate for " + bundle.Domain + " written";
  if (!opts.dynamic_file.empty()) {
    QV_ASSIGN_OR_RETURN(std::string config,
                        traefikDynamicConfig(opts.traefik_cert_path, opts.traefik_key_path, opts.default_certificate,
                                             bundle.Domain, bundle.CertificatePEM));
    QV_RETURN_IF_ERROR(writeTraefikFile(opts.dynamic_file, config));
    message += "; " + opts.dynamic_file + " updated";
    if (!opts.takeover_file.empty()) {
      message += "; " + retireTraefikFile(opts.takeover_file, opts.dynamic_file, opts.traefik_cert_path,
                                          opts.traefik_key_path);
    }
  }
  if (opts.reload_command.empty()) return Result{.Message = message};
  QV_ASSIGN_OR_RETURN(bool deferred, reloadOrDefer(ctx, "traefik", options, opts.reload_command, bundle.Domain));
  return Result{.Message = message + (deferred ? ", reload after the batch" : " and reloaded")};
}

}  // namespace quorvane::deploy
