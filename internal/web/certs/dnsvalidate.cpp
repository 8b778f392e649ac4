// The DNS-01 checks: a certificate's provider, the link to the only
// credential of its provider, and whether a credential (or the server's
// environment) holds what the provider needs. Values never leave here;
// only variable names do.

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "base/strings.h"
#include "crypto/cipher.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/dns_credential_repo.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/credentials.h"

namespace quorvane::web {

namespace {

// The secrets of a decrypted credential: a JSON object of strings. The
// error never quotes the text, which holds the values.
Result<dnsSecrets> decodeCredentialSecrets(std::string_view plain) {
  nlohmann::json doc = nlohmann::json::parse(plain, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Error("not a JSON object");
  dnsSecrets out;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) return Error("the value of " + base::Quote(name) + " is not a string");
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

}  // namespace

Result<void> checkProvider(std::string_view code, const dnsSecrets& secrets, const std::vector<dns::Field>& required,
                           const providerCheck& check, const acme::EnvLookup& env) {
  Result<void> built = Ok();
  if (check) {
    built = check(code, secrets);
  } else {
    acme::Options options;
    options.Env = env;
    built = acme::CheckDNSProvider(code, secrets, options);
  }
  if (!built && !built.error().Is(acme::ErrCheckSkipped)) return std::move(built).error();
  if (required.empty()) return Ok();
  const acme::EnvLookup& lookup = env ? env : acme::ProcessEnv();
  std::vector<std::string> names;
  names.reserve(required.size());
  for (const auto& field : required) {
    auto secret = secrets.find(field.EnvVar);
    if (secret != secrets.end() && !base::TrimSpace(secret->second).empty()) return Ok();
    std::optional<std::string> from_env = lookup(field.EnvVar);
    if (from_env && !from_env->empty()) return Ok();
    names.push_back(field.EnvVar);
  }
  return i18n::E("err.dns.missing", i18n::OrList(names));
}

Result<void> validateCredentialSecrets(std::string_view code, const dnsSecrets& secrets, const providerCheck& check,
                                       const acme::EnvLookup& env) {
  std::optional<dns::Provider> provider = dns::Get(code);
  if (!provider) return Ok();
  auto checked = checkProvider(code, secrets, provider->CredentialFields(), check, env);
  if (!checked) return i18n::E("err.dns.add_missing", provider->Name, std::move(checked).error());
  return Ok();
}

Result<void> Credentials::validateDNS01(const base::Context& ctx, store::Certificate& cert) const {
  if (cert.ChallengeType != acme::kDNS01) return Ok();
  if (cert.DNSProvider.empty()) return i18n::E("err.cert.dns01_provider");
  std::optional<dns::Provider> provider = dns::Get(cert.DNSProvider);
  if (!provider) return i18n::E("err.dns.unknown_provider", cert.DNSProvider);
  std::vector<dns::Field> required = provider->CredentialFields();
  // Nothing to supply: such a provider is never linked to a credential.
  if (required.empty()) return Ok();
  QV_RETURN_IF_ERROR(linkDNSCredential(ctx, cert, provider->Name));
  QV_ASSIGN_OR_RETURN(dnsSecrets secrets, credentialSecrets(ctx, cert.DNSCredentialID));
  auto checked = checkProvider(cert.DNSProvider, secrets, required);
  if (checked) return Ok();
  if (!cert.DNSCredentialID.empty()) {
    return i18n::E("err.dns.credential_unusable", provider->Name, std::move(checked).error());
  }
  return i18n::E("err.dns.no_credential", provider->Name, std::move(checked).error(), cert.DNSProvider);
}

Result<void> Credentials::linkDNSCredential(const base::Context& ctx, store::Certificate& cert,
                                            std::string_view display_name) const {
  if (!cert.DNSCredentialID.empty() || deps_.dnsCreds == nullptr) return Ok();
  auto listed = deps_.dnsCreds->List(ctx);
  if (!listed) return i18n::Wrap(std::move(listed).error(), "err.cred.list");
  std::vector<const store::DNSCredential*> candidates;
  for (const auto& cred : *listed) {
    if (base::EqualFoldASCII(cred.Provider, cert.DNSProvider)) candidates.push_back(&cred);
  }
  if (candidates.empty()) return Ok();
  if (candidates.size() == 1) {
    cert.DNSCredentialID = candidates.front()->ID;
    return Ok();
  }
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const auto* cred : candidates) names.push_back(cred->Name);
  return i18n::E("err.cred.several", display_name, base::Join(names, ", "));
}

Result<dnsSecrets> Credentials::credentialSecrets(const base::Context& ctx, std::string_view id) const {
  if (id.empty() || deps_.dnsCreds == nullptr || cipher_ == nullptr) return dnsSecrets{};
  auto found = deps_.dnsCreds->Get(ctx, id);
  if (!found) return i18n::Wrap(std::move(found).error(), "err.cred.read");
  if (!found->has_value()) return i18n::E("err.cred.gone");
  const store::DNSCredential& cred = **found;
  auto plain = cipher_->Decrypt(cred.SecretsEnc);
  if (!plain) return i18n::Wrap(std::move(plain).error(), "err.cred.decrypt", cred.Name);
  auto secrets = decodeCredentialSecrets(plain->View());
  if (!secrets) return i18n::Wrap(std::move(secrets).error(), "err.cred.decode", cred.Name);
  return secrets;
}

credentialKeyList Credentials::credentialKeys(const store::DNSCredential& cred) const {
  credentialKeyList out;
  if (cipher_ == nullptr) return out;
  auto plain = cipher_->Decrypt(cred.SecretsEnc);
  if (!plain) {
    deps_.logger->Error("decrypt credential for listing", {{"credential", cred.Name}, {"error", plain.error()}});
    return out;
  }
  auto secrets = decodeCredentialSecrets(plain->View());
  if (!secrets) {
    deps_.logger->Error("decode credential for listing", {{"credential", cred.Name}, {"error", secrets.error()}});
    return out;
  }
  for (const auto& entry : *secrets) out.Stored.push_back(entry.first);
  std::optional<dns::Provider> provider = dns::Get(cred.Provider);
  if (!provider) return out;
  std::vector<dns::Field> required = provider->CredentialFields();
  if (checkProvider(cred.Provider, *secrets, required)) return out;
  for (const auto& field : required) {
    auto value = secrets->find(field.EnvVar);
    if (value == secrets->end() || base::TrimSpace(value->second).empty()) out.Missing.push_back(field.EnvVar);
  }
  return out;
}

}  // namespace quorvane::web
