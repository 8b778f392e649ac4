#include "store/account_repo.h"

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {

Result<std::optional<std::string>> AccountRepo::Get(const base::Context& ctx, std::string_view ca_dir_url,
                                                    std::string_view email) const {
  return ReadRow(db_, ctx, "get acme account",
                 "SELECT private_key_enc FROM acme_accounts WHERE ca_dir_url = ? AND email = ?",
                 [](const Stmt& row) { return row.Bytes(0); }, ca_dir_url, email);
}

Result<void> AccountRepo::Upsert(const base::Context& ctx, std::string_view ca_dir_url, std::string_view email,
                                 std::string_view key_enc) const {
  std::string now = formatTime(NowSecond(*clock_));
  return WriteOnly(db_, ctx, "upsert acme account",
                   "INSERT INTO acme_accounts (id, ca_dir_url, email, private_key_enc, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(ca_dir_url, email) DO UPDATE SET "
                   "private_key_enc = excluded.private_key_enc, updated_at = excluded.updated_at",
                   NewID(), ca_dir_url, email, Blob{key_enc}, now, now);
}

Result<std::vector<AccountInfo>> AccountRepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list acme accounts",
                  "SELECT ca_dir_url, email, created_at, updated_at FROM acme_accounts ORDER BY ca_dir_url, email",
                  [](const Stmt& row) {
                    return AccountInfo{.CADirURL = row.Text(0),
                                       .Email = row.Text(1),
                                       .CreatedAt = parseTime(row.NullableText(2)),
                                       .UpdatedAt = parseTime(row.NullableText(3))};
                  });
}

}  // namespace quorvane::store
