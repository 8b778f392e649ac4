#include "sshrun/sshrun.h"

#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "sshrun/sshrun_internal.h"

namespace quorvane::sshrun {
namespace {

std::vector<std::string_view> SplitFieldsSSH(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
    std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string BlobOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  auto blob = base::DecodeBase64(b64);
  ssh_string_free_char(b64);
  return blob ? *blob : std::string();
}

// Refuses every passphrase prompt: without it the library would let OpenSSL
// ask on the terminal for the passphrase of an encrypted PEM key.
int RefusePassphrase(const char*, char* buf, std::size_t len, int, int, void* userdata) {
  if (len > 0) buf[0] = '\0';
  *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace

Result<PublicKey> PublicKey::ParseAuthorizedKey(std::string_view text) {
  auto fields = SplitFieldsSSH(text);
  if (fields.size() != 2) return Error("ssh: no key found");
  std::string type(fields[0]);
  enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  // As in an authorized_keys line, a first field that names no key type is
  // no key at all (it would be options).
  if (kind == SSH_KEYTYPE_UNKNOWN) return Error("ssh: no key found");
  auto blob = base::DecodeBase64(fields[1]);
  if (!blob) return Wrap("ssh: decode key", blob.error());
  std::string b64(fields[1]);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kind, &key) != SSH_OK || key == nullptr) {
    return Error("ssh: invalid " + type + " key data");
  }
  PublicKey out = KeyAccess::Wrap(key);
  // The library reads the key by the given type; the data must say the same
  // and hold nothing more, or two different texts would stand for one key.
  if (BlobOf(key) != *blob) return Error("ssh: invalid " + type + " key data");
  return out;
}

std::string PublicKey::Type() const {
  const char* name = ssh_key_type_to_char(ssh_key_type(impl_->Key));
  return name ? name : "";
}

std::string PublicKey::Marshal() const { return BlobOf(impl_->Key); }

bool PublicKey::Equal(const PublicKey& other) const {
  return ssh_key_cmp(impl_->Key, other.impl_->Key, SSH_KEY_CMP_PUBLIC) == 0;
}

std::string PublicKey::HostKeyAlgorithms() const {
  switch (ssh_key_type(impl_->Key)) {
    case SSH_KEYTYPE_RSA:
      return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
    default:
      return Type();
  }
}

Result<PrivateKey> PrivateKey::Parse(const base::Secret& pem, const base::Secret* passphrase) {
  std::string text(pem.View());
  std::string pass = passphrase ? std::string(passphrase->View()) : std::string();
  bool asked = false;
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? pass.c_str() : nullptr, RefusePassphrase, &asked,
                                         &key);
  base::WipeBytes(text.data(), text.size());
  base::WipeBytes(pass.data(), pass.size());
  if (rc != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    if (pem.View().find("-----BEGIN") == std::string_view::npos) return Error("ssh: no key found");
    if (asked && passphrase == nullptr) return Error("ssh: this private key is passphrase protected");
    if (passphrase != nullptr) return Error("ssh: cannot decode private key (wrong passphrase or damaged key)");
    return Error("ssh: cannot decode private key");
  }
  auto impl = std::make_shared<Impl>();
  impl->Key = key;
  if (ssh_key_is_private(key) != 1) return Error("ssh: no private key found");
  return PrivateKey(std::move(impl));
}

}  // namespace quorvane::sshrun
