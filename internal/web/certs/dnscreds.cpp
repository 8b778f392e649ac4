// DNS provider credentials: the credentials page, its create, update and
// delete forms, the secrets text, the provider list of every DNS form, the
// credentials the forms offer and the one an administrator enters in
// passing. Secret values go only to the cipher; pages, logs, audit entries
// and errors carry names.

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "base/strings.h"
#include "crypto/cipher.h"
#include "dns/dns.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/account_repo.h"
#include "store/certificate_repo.h"
#include "store/dns_credential_repo.h"
#include "web/certs/certdata_internal.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/credentials.h"
#include "web/views/credentials_page.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

const RE2& credentialNamePattern() {
  static const RE2 pattern("[A-Z][A-Z0-9_]*");
  return pattern;
}

// The secrets could not be written as JSON (a value that is not UTF-8).
constexpr Sentinel errSecretsEncode{"a value is not valid UTF-8"};

// The secrets as the renewer reads them: a JSON object of strings, sealed.
// The plain text is wiped as soon as it is sealed. errSecretsEncode when
// they cannot be encoded; a cipher failure is logged and returned.
Result<std::string> sealCredentialSecrets(const crypto::Cipher& cipher, const dnsSecrets& secrets,
                                          const logging::Logger& log) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : secrets) doc[name] = value;
  base::Secret plain;
  try {
    plain = base::Secret(doc.dump());
  } catch (const nlohmann::json::exception&) {
    // The library's message would quote the offending bytes, which belong to a value.
    return Error(errSecretsEncode);
  }
  auto sealed = cipher.Encrypt(plain.View());
  if (!sealed) {
    log.Error("encrypt credential", {{"error", sealed.error()}});
    return std::move(sealed).error();
  }
  return sealed;
}

bool isAdmin(const httpd::Request& r) {
  auto user = userFrom(r.Context());
  return user && user->Role == "admin";
}

}  // namespace

Credentials::Credentials(core::Deps& deps, crypto::Cipher* cipher) : core::Wing(deps), cipher_(cipher) {}

std::vector<views::DNSProviderOption> dnsProviderOptions(const base::Context& ctx) {
  std::vector<views::DNSProviderOption> out;
  for (const auto& p : dns::All()) {
    views::DNSProviderOption opt{.Code = p.Code, .Name = p.Name};
    for (const auto& f : p.CredentialFields()) opt.Keys.push_back(f.EnvVar);
    opt.Popular = std::find(popularProviders.begin(), popularProviders.end(), p.Code) != popularProviders.end();
    out.push_back(std::move(opt));
  }
  out.push_back({.Code = "manual", .Name = views::T(ctx, "dns.provider.manual")});
  return out;
}

Result<dnsSecrets> parseCredentialSecrets(std::string_view code, std::string_view text) {
  dnsSecrets entries;
  std::vector<std::string> bare;
  for (std::string_view raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      std::string_view name = base::TrimSpace(line.substr(0, eq));
      if (RE2::FullMatch(name, credentialNamePattern())) {
        entries[std::string(name)] = std::string(base::TrimSpace(line.substr(eq + 1)));
        continue;
      }
    }
    bare.emplace_back(line);
  }
  if (bare.empty()) return entries;
  std::optional<dns::Provider> provider = dns::Get(code);
  if (!provider) return i18n::E("err.cred.unknown_provider_bare", std::string(code));
  std::vector<dns::Field> required = provider->CredentialFields();
  if (required.size() == 1 && bare.size() == 1) {
    const std::string& name = required.front().EnvVar;
    auto given = entries.find(name);
    if (given != entries.end() && !given->second.empty()) return i18n::E("err.cred.twice", name);
    entries[name] = std::move(bare.front());
    return entries;
  }
  if (!required.empty()) {
    std::vector<std::string> names;
    for (const auto& f : required) names.push_back(f.EnvVar);
    return i18n::E("err.cred.needs", provider->Name, base::Join(names, ", "));
  }
  return i18n::E("err.cred.no_credentials", provider->Name);
}

std::vector<views::CredOption> Credentials::credOptions(const base::Context& ctx) const {
  std::vector<views::CredOption> out;
  if (deps_.dnsCreds == nullptr) return out;
  auto listed = deps_.dnsCreds->List(ctx);
  if (!listed) {
    deps_.logger->Error("list dns credentials", {{"error", listed.error()}});
    return out;
  }
  out.reserve(listed->size());
  for (auto& cred : *listed) {
    out.push_back({.ID = std::move(cred.ID), .Name = std::move(cred.Name), .Provider = std::move(cred.Provider)});
  }
  return out;
}

std::vector<views::AccountRow> Credentials::accountRows(const base::Context& ctx) const {
  std::vector<views::AccountRow> out;
  if (deps_.accounts == nullptr) return out;
  auto listed = deps_.accounts->List(ctx);
  if (!listed) {
    deps_.logger->Error("list acme accounts", {{"error", listed.error()}});
    return out;
  }
  std::map<store::CertificateRepo::AccountKey, std::int64_t> counts;
  if (deps_.certs != nullptr) {
    if (auto counted = deps_.certs->CountByAccount(ctx)) counts = std::move(*counted);
  }
  out.reserve(listed->size());
  for (auto& a : *listed) {
    views::AccountRow row{.Email = a.Email, .CADir = a.CADirURL, .CreatedAt = a.CreatedAt};
    if (auto n = counts.find({a.CADirURL, a.Email}); n != counts.end()) row.Certificates = n->second;
    std::string choice = caChoice(a.CADirURL);
    if (caKnown(a.CADirURL) && resolveCADir(choice) == a.CADirURL) row.CA = choice;
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::optional<store::DNSCredential>> Credentials::wizardCredential(httpd::Request& r,
                                                                          const store::Certificate& cert) const {
  if (cert.ChallengeType != acme::kDNS01) return std::optional<store::DNSCredential>{};
  auto user = userFrom(r.Context());
  if (!user || rank(user->Role) < rank("admin")) return i18n::E("err.cred.admin_only");
  if (deps_.dnsCreds == nullptr || cipher_ == nullptr) return i18n::E("err.credentials_unavailable");
  std::optional<dns::Provider> provider = dns::Get(cert.DNSProvider);
  if (!provider) return i18n::E("err.dns.unknown_provider", cert.DNSProvider);
  if (provider->CredentialFields().empty()) return std::optional<store::DNSCredential>{};
  QV_ASSIGN_OR_RETURN(dnsSecrets secrets, parseCredentialSecrets(provider->Code, r.FormValue("new_cred_secrets")));
  QV_RETURN_IF_ERROR(validateCredentialSecrets(provider->Code, secrets));
  auto sealed = sealCredentialSecrets(*cipher_, secrets, *deps_.logger);
  if (!sealed) {
    if (sealed.error().Is(errSecretsEncode)) return i18n::E("err.cred.encode", std::move(sealed).error());
    return i18n::E("err.cred.encrypt");
  }
  std::string name(base::TrimSpace(r.FormValue("new_cred_name")));
  if (name.empty()) name = provider->Code;
  return std::optional<store::DNSCredential>(
      store::DNSCredential{.Name = std::move(name), .Provider = provider->Code, .SecretsEnc = std::move(*sealed)});
}

void Credentials::handleCredentialsPage(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  std::vector<views::CredentialRow> rows;
  if (deps_.dnsCreds != nullptr) {
    auto listed = deps_.dnsCreds->List(ctx);
    if (!listed) {
      deps_.logger->Error("list credentials", {{"error", listed.error()}});
      return uiError(w, r, 500, "err.internal");
    }
    rows.reserve(listed->size());
    for (const auto& cred : *listed) {
      credentialKeyList keys = credentialKeys(cred);
      rows.push_back({.ID = cred.ID,
                      .Name = cred.Name,
                      .Provider = cred.Provider,
                      .Keys = std::move(keys.Stored),
                      .Missing = std::move(keys.Missing),
                      .CreatedAt = cred.CreatedAt});
    }
  }
  std::optional<views::CredentialEdit> edit;
  std::string_view edit_id = r.Query().Get("edit");
  if (!edit_id.empty() && deps_.dnsCreds != nullptr && isAdmin(r)) {
    if (auto got = deps_.dnsCreds->Get(ctx, edit_id); got && got->has_value()) {
      const store::DNSCredential& cred = **got;
      edit = views::CredentialEdit{
          .ID = cred.ID, .Name = cred.Name, .Provider = cred.Provider, .Keys = credentialKeys(cred).Stored};
    }
  }
  base::Context ui = uiContext(r);
  std::vector<views::DNSProviderOption> providers = dnsProviderOptions(ui);
  std::vector<views::AccountRow> accounts = accountRows(ctx);
  views::User frame = requestUser(r);
  renderPage(w, r,
             [frame, rows = std::move(rows), edit = std::move(edit), providers = std::move(providers),
              accounts = std::move(accounts)](const base::Context& c, html::Writer& out) {
               views::Layout(c, views::NavSection::Credentials, "DNS credentials", frame,
                             views::CredentialsPage(c, frame, rows, edit, providers, accounts))(out);
             });
}

void Credentials::handleCreateCredentialForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.dnsCreds == nullptr || cipher_ == nullptr) return uiError(w, r, 503, "err.credentials_unavailable");
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  std::string provider(base::TrimSpace(r.PostFormValue("provider")));
  auto secrets = parseCredentialSecrets(provider, r.PostFormValue("secrets"));
  if (!secrets) return uiErr(w, r, 400, secrets.error());
  if (auto valid = validateCredentialSecrets(provider, *secrets); !valid) return uiErr(w, r, 400, valid.error());
  auto sealed = sealCredentialSecrets(*cipher_, *secrets, *deps_.logger);
  if (!sealed) return uiError(w, r, 500, "err.internal");
  store::DNSCredential cred{.Name = std::string(base::TrimSpace(r.PostFormValue("name"))),
                            .Provider = provider,
                            .SecretsEnc = std::move(*sealed)};
  const base::Context& ctx = r.Context();
  auto created = writeInTransaction(ctx, "create credential", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.dnsCreds->Create(tx, cred));
    return recordAuditIn(tx, ctx, "credential_create", cred.Name, cred.Provider);
  });
  if (!created) {
    deps_.logger->Error("create credential", {{"error", created.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  httpd::Redirect(r, w, withNotice("/credentials", "credential_saved"), 303);
}

void Credentials::handleUpdateCredentialForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.dnsCreds == nullptr || cipher_ == nullptr) return uiError(w, r, 503, "err.credentials_unavailable");
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  const base::Context& ctx = r.Context();
  auto got = deps_.dnsCreds->Get(ctx, r.PathValue("id"));
  if (!got || !got->has_value()) return pageNotFound(r, w);
  store::DNSCredential cred = std::move(**got);
  // Unreadable stored secrets count as none: the form then has to give every value again.
  dnsSecrets stored = credentialSecrets(ctx, cred.ID).value_or(dnsSecrets{});
  std::string provider(base::TrimSpace(r.PostFormValue("provider")));
  auto parsed = parseCredentialSecrets(provider, r.PostFormValue("secrets"));
  if (!parsed) return uiErr(w, r, 400, parsed.error());
  dnsSecrets merged = std::move(*parsed);
  for (auto& [name, value] : merged) {
    if (!value.empty()) continue;
    if (auto old = stored.find(name); old != stored.end()) value = old->second;
  }
  if (auto valid = validateCredentialSecrets(provider, merged); !valid) return uiErr(w, r, 400, valid.error());
  auto sealed = sealCredentialSecrets(*cipher_, merged, *deps_.logger);
  if (!sealed) return uiError(w, r, 500, "err.internal");
  std::string name(base::TrimSpace(r.PostFormValue("name")));
  if (!name.empty()) cred.Name = std::move(name);
  cred.Provider = provider;
  cred.SecretsEnc = std::move(*sealed);
  auto updated = writeInTransaction(ctx, "update credential", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(bool found, deps_.dnsCreds->Update(tx, cred));
    if (!found) return Error(store::ErrNoRows);
    return recordAuditIn(tx, ctx, "credential_update", cred.Name, cred.Provider);
  });
  if (!updated) {
    deps_.logger->Error("update credential", {{"error", updated.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  httpd::Redirect(r, w, withNotice("/credentials", "credential_saved"), 303);
}

void Credentials::handleDeleteCredentialForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.dnsCreds == nullptr) return uiError(w, r, 503, "err.credentials_unavailable");
  const base::Context& ctx = r.Context();
  std::string id(r.PathValue("id"));
  // Read first: once deleted, the audit entry would name the credential by its ID only.
  std::string name;
  if (auto found = deps_.dnsCreds->Get(ctx, id); found && *found) name = (*found)->Name;
  // A failed delete is answered as one: the credential and the audit log
  // are as they were.
  auto deleted = writeInTransaction(ctx, "delete credential", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.dnsCreds->Delete(tx, id));
    return recordAuditIn(tx, ctx, "credential_delete", id, name);
  });
  if (!deleted) {
    deps_.logger->Error("delete credential", {{"error", deleted.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  httpd::Redirect(r, w, withNotice("/credentials", "credential_deleted"), 303);
}

}  // namespace quorvane::web
