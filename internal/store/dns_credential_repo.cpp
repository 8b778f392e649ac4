#include "store/dns_credential_repo.h"

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

#define QV_DNS_CREDENTIAL_COLUMNS "id, name, provider, secrets_enc, created_at, updated_at"

DNSCredential ScanDNSCredential(const Stmt& row) {
  return DNSCredential{.ID = row.Text(0),
                       .Name = row.Text(1),
                       .Provider = row.Text(2),
                       .SecretsEnc = row.Bytes(3),
                       .CreatedAt = parseTime(row.NullableText(4)),
                       .UpdatedAt = parseTime(row.NullableText(5))};
}

}  // namespace

Result<void> DNSCredentialRepo::Create(const base::Context& ctx, DNSCredential& cred) const {
  return InTransaction(db_, ctx, "insert dns credential", [&](Tx& tx) { return Create(tx, cred); });
}

Result<void> DNSCredentialRepo::Create(Tx& tx, DNSCredential& cred) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (cred.ID.empty()) cred.ID = NewID();
  cred.CreatedAt = NowSecond(*clock_);
  cred.UpdatedAt = cred.CreatedAt;
  QV_RETURN_IF_ERROR(Write(tx, "insert dns credential",
                           "INSERT INTO dns_credentials (" QV_DNS_CREDENTIAL_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?)",
                           cred.ID, cred.Name, cred.Provider, Blob{cred.SecretsEnc}, formatTime(cred.CreatedAt),
                           formatTime(cred.UpdatedAt)));
  return Ok();
}

Result<std::optional<DNSCredential>> DNSCredentialRepo::Get(const base::Context& ctx, std::string_view id) const {
  return ReadRow(db_, ctx, "get dns credential",
                 "SELECT " QV_DNS_CREDENTIAL_COLUMNS " FROM dns_credentials WHERE id = ?", ScanDNSCredential, id);
}

Result<std::vector<DNSCredential>> DNSCredentialRepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list dns credentials",
                  "SELECT " QV_DNS_CREDENTIAL_COLUMNS " FROM dns_credentials ORDER BY name", ScanDNSCredential);
}

Result<bool> DNSCredentialRepo::Update(const base::Context& ctx, DNSCredential& cred) const {
  return ValueInTransaction(db_, ctx, "update dns credential", [&](Tx& tx) { return Update(tx, cred); });
}

Result<bool> DNSCredentialRepo::Update(Tx& tx, DNSCredential& cred) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  cred.UpdatedAt = NowSecond(*clock_);
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "update dns credential",
                            "UPDATE dns_credentials SET name = ?, provider = ?, secrets_enc = ?, updated_at = ? "
                            "WHERE id = ?",
                            cred.Name, cred.Provider, Blob{cred.SecretsEnc}, formatTime(cred.UpdatedAt), cred.ID));
  return changed > 0;
}

Result<bool> DNSCredentialRepo::Delete(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "delete dns credential", [&](Tx& tx) { return Delete(tx, id); });
}

Result<bool> DNSCredentialRepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "delete dns credential", "DELETE FROM dns_credentials WHERE id = ?", id));
  return changed > 0;
}

#undef QV_DNS_CREDENTIAL_COLUMNS

}  // namespace quorvane::store
