#include "deploy/tomcat_deployer_internal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>  // SHA_DIGEST_LENGTH
#include <openssl/x509.h>
#include <pugixml.hpp>
#include <re2/re2.h>

#include <chrono>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/java_keystore.h"
#include "deploy/material.h"
#include "deploy/service_deployer_internal.h"
#include "i18n/casefold.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kDefaultAlias = "tomcat";
// A server.xml is a few KiB; far larger input is refused, not parsed.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

struct tomcatOptions {
  std::string keystore_path;
  std::string keystore_password;
  std::string password_from;
  std::string alias;
  std::string format;
  std::string reload_command;
};

quorvane::Result<tomcatOptions> ParseTomcatOptions(const Options& options) {
  tomcatOptions out;
  out.keystore_path = textValue(options, "keystore_path");
  if (out.keystore_path.empty()) return i18n::E("err.deploy.required", "tomcat", "keystore_path");
  out.keystore_password = textValue(options, "keystore_password");
  out.password_from = textValue(options, "password_from");
  if (out.keystore_password.empty() && out.password_from.empty()) return i18n::E("err.deploy.tomcat_password");
  out.format = keystoreFormat(options);
  if (out.format != "pkcs12" && out.format != "jks") return i18n::E("err.deploy.tomcat_format");
  out.alias = textValue(options, "alias");
  if (out.alias.empty()) out.alias = kDefaultAlias;
  out.reload_command = textValue(options, "reload_command");
  if (out.reload_command == "none") out.reload_command.clear();
  return out;
}

// Equal under Unicode simple case folding; bytes that are no UTF-8 match only themselves.
bool SameNameFolded(std::string_view a, std::string_view b) { return i18n::EqualFold(a, b); }

// The extension of the last path element (from its last "." on), or empty.
std::string ExtensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return base::ToLowerASCII(path.substr(i - 1));
  }
  return "";
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

void PutU16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Java's DataOutput.writeUTF: a 16-bit length, then modified UTF-8 of the
// UTF-16 units (NUL as two bytes, surrogates one by one).
quorvane::Result<void> PutJavaUTF(std::string& out, std::string_view text) {
  std::string bytes;
  for (char16_t u : JavaChars(text)) {
    if (u >= 0x0001 && u <= 0x007F) {
      bytes.push_back(static_cast<char>(u));
    } else if (u <= 0x07FF) {
      bytes.push_back(static_cast<char>(0xC0 | (u >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(0xE0 | (u >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  if (bytes.size() > 0xFFFF) return i18n::E("err.deploy.jks_text_long", std::to_string(bytes.size()));
  PutU16(out, static_cast<unsigned>(bytes.size()));
  out += bytes;
  return Ok();
}

std::string SHA1Of(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string all;
  all.reserve(a.size() + b.size() + c.size());
  all.append(a).append(b).append(c);
  return ossl::SHA1(all);
}

// DER length octets.
void PutDERLength(std::string& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  std::string digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>(0x80 | digits.size()));
  out += digits;
}
std::string DER(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  PutDERLength(out, content.size());
  out += content;
  return out;
}

// Sun's JKS key protector: the PKCS#8 key XORed with a SHA-1 stream over
// password and a random salt, followed by SHA-1(password, key), wrapped in
// an EncryptedPrivateKeyInfo of algorithm 1.3.6.1.4.1.42.2.17.1.1.
quorvane::Result<std::string> ProtectKey(std::string_view password_bytes, std::string_view pkcs8) {
  std::string salt(SHA_DIGEST_LENGTH, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return i18n::E("err.deploy.jks_no_random");
  }
  std::string sealed = salt;
  std::string digest = salt;
  for (std::size_t off = 0; off < pkcs8.size(); off += SHA_DIGEST_LENGTH) {
    digest = SHA1Of(password_bytes, digest);
    for (std::size_t i = 0; i < SHA_DIGEST_LENGTH && off + i < pkcs8.size(); i++) {
      sealed.push_back(static_cast<char>(pkcs8[off + i] ^ digest[i]));
    }
  }
  sealed += SHA1Of(password_bytes, pkcs8);
  static constexpr unsigned char kKeyProtectorOID[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                                       0x2A, 0x02, 0x11, 0x01, 0x01};
  std::string algorithm(reinterpret_cast<const char*>(kKeyProtectorOID), sizeof kKeyProtectorOID);
  algorithm += std::string("\x05\x00", 2);
  return DER(0x30, DER(0x30, algorithm) + DER(0x04, sealed));
}

quorvane::Result<base::Secret> PKCS8Of(const EVP_PKEY& key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(&key);
  if (info == nullptr) return i18n::E("err.deploy.jks_no_pkcs8");
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return i18n::E("err.deploy.jks_pkcs8_failed");
  base::Secret out(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

// The alias as a JKS store keeps it: lower case, as Java's
// toLowerCase(Locale.ENGLISH) gives it.
std::string LowerAlias(std::string_view alias) { return i18n::ToLower(alias); }

struct keystoreRef {
  std::string file, password;
};

// The candidates of server.xml in document order: each Connector below a
// Service below the root, then its Certificate elements below SSLHostConfig.
std::vector<keystoreRef> ConnectorRefs(const pugi::xml_document& doc) {
  std::vector<keystoreRef> out;
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node service : root.children("Service")) {
    for (pugi::xml_node connector : service.children("Connector")) {
      out.push_back({connector.attribute("keystoreFile").value(), connector.attribute("keystorePass").value()});
      for (pugi::xml_node host : connector.children("SSLHostConfig")) {
        for (pugi::xml_node cert : host.children("Certificate")) {
          out.push_back({cert.attribute("certificateKeystoreFile").value(),
                         cert.attribute("certificateKeystorePassword").value()});
        }
      }
    }
  }
  return out;
}

// The index of the quote that closes the quoted scalar s begins with (a
// doubled single quote is an escaped one), or npos.
}  // namespace

std::string keystoreFormat(const Options& options) {
  const std::string format = textValue(options, "format");
  if (!format.empty()) return base::ToLowerASCII(base::TrimSpace(format));
  const std::string ext = ExtensionOf(textValue(options, "keystore_path"));
  return ext == ".jks" || ext == ".keystore" ? "jks" : "pkcs12";
}

std::string fileName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  std::string_view trimmed = TrimRight(p, '/');
  if (trimmed.empty()) return "/";
  auto slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

quorvane::Result<base::Secret> passwordIn(std::string_view contents, std::string_view config_path,
                                          std::string_view keystore_name) {
  const std::string ext = ExtensionOf(fileName(config_path));
  if (ext == ".yaml" || ext == ".yml") {
    const auto https = YAMLBlock(contents, "https");
    if (auto pass = https.find("keystorePass"); pass != https.end()) {
      auto file = https.find("keystoreFile");
      if (file == https.end() || SameNameFolded(fileName(file->second), keystore_name)) {
        return base::Secret(pass->second);
      }
    }
  } else {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(contents.data(), contents.size());
    if (!parsed) return i18n::Wrap(Error(parsed.description()), "err.deploy.tomcat_password_read", config_path);
    for (const keystoreRef& ref : ConnectorRefs(doc)) {
      if (ref.file.empty() || !SameNameFolded(fileName(ref.file), keystore_name)) continue;
      return base::Secret(ref.password.empty() ? std::string(kJDKDefaultKeystorePassword) : ref.password);
    }
  }
  return i18n::E("err.deploy.tomcat_password_missing", config_path, keystore_name);
}

quorvane::Result<base::Secret> keystorePasswordFrom(const std::string& config_path, std::string_view keystore_path) {
  auto contents = base::ReadFile(config_path, kMaxConfigBytes);
  if (!contents) return i18n::Wrap(contents.error(), "err.deploy.tomcat_password_read", config_path);
  QV_ASSIGN_OR_RETURN(base::Secret password, passwordIn(*contents, config_path, fileName(keystore_path)));
  if (password.View().find("${") != std::string_view::npos) {
    return i18n::E("err.deploy.tomcat_password_placeholder", config_path);
  }
  return password;
}

quorvane::Result<std::string> encodeJKS(std::string_view alias, std::string_view password, base::Time created,
                                        std::string_view certificate_pem, std::string_view key_pem,
                                        std::string_view issuer_pem) {
  QV_ASSIGN_OR_RETURN(pkeyPtr key, parsePrivateKey(key_pem));
  auto pkcs8 = PKCS8Of(*key);
  if (!pkcs8) return i18n::Wrap(pkcs8.error(), "err.deploy.encode_key");
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> chain, parseCertificates(fullchainPEM(certificate_pem, issuer_pem)));
  if (chain.empty()) return i18n::E("err.deploy.no_cert_in_bundle");

  const std::string password_bytes = JKSPasswordBytes(password);
  auto sealed = ProtectKey(password_bytes, pkcs8->View());
  if (!sealed) return i18n::Wrap(sealed.error(), "err.deploy.jks_entry");
  std::string out;
  PutU32(out, 0xFEEDFEED);
  PutU32(out, 2);
  PutU32(out, 1);
  PutU32(out, 1);  // a private-key entry
  if (auto a = PutJavaUTF(out, LowerAlias(alias)); !a) return i18n::Wrap(a.error(), "err.deploy.jks_entry");
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(created.time_since_epoch()).count();
  PutU64(out, static_cast<std::uint64_t>(millis));
  PutU32(out, static_cast<std::uint32_t>(sealed->size()));
  out += *sealed;
  PutU32(out, static_cast<std::uint32_t>(chain.size()));
  for (const x509Ptr& cert : chain) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n <= 0) return i18n::Wrap(i18n::E("err.deploy.jks_cert_failed"), "err.deploy.write_jks");
    if (auto t = PutJavaUTF(out, "X.509"); !t) {
      OPENSSL_free(der);
      return i18n::Wrap(t.error(), "err.deploy.write_jks");
    }
    PutU32(out, static_cast<std::uint32_t>(n));
    out.append(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  }
  out += SHA1Of(password_bytes, "Mighty Aphrodite", out);
  return out;
}

quorvane::Result<void> TomcatDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseTomcatOptions(options));
  return Ok();
}

quorvane::Result<Result> TomcatDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                const Options& options) const {
  QV_ASSIGN_OR_RETURN(tomcatOptions opts, ParseTomcatOptions(options));
  base::Secret password(opts.keystore_password);
  if (password.View().empty()) {
    QV_ASSIGN_OR_RETURN(password, keystorePasswordFrom(opts.password_from, opts.keystore_path));
  }
  std::string keystore;
  if (opts.format == "jks") {
    QV_ASSIGN_OR_RETURN(keystore, encodeJKS(opts.alias, password.View(), base::RealClock().Now(), bundle.CertificatePEM,
                                            bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
  } else {
    QV_ASSIGN_OR_RETURN(keystore, EncodePFX(password.View(), PFXEncoding::Legacy, bundle.CertificatePEM,
                                            bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
  }
  QV_RETURN_IF_ERROR(writeServiceFile(opts.keystore_path, keystore, 0640));
  std::string message =
      "tomcat keystore (" + opts.format + ") for " + bundle.Domain + " written to " + opts.keystore_path;
  if (!opts.reload_command.empty()) {
    // Always at once: the restart must see this keystore, not wait for a batch.
    QV_RETURN_IF_ERROR(runReload(ctx, "tomcat", options, opts.reload_command, bundle.Domain));
    message += " and Tomcat reloaded";
  }
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
