#include "store/project_repo.h"

#include "base/strings.h"
#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

#define QV_PROJECT_COLUMNS "id, name, dns_provider, dns_credential_id, ca, account_email, created_at"

Project ScanProject(const Stmt& row) {
  return Project{.ID = row.Text(0),
                 .Name = row.Text(1),
                 .DNSProvider = row.Text(2),
                 .DNSCredentialID = row.Text(3),
                 .CA = row.Text(4),
                 .AccountEmail = row.Text(5),
                 .CreatedAt = parseTime(row.NullableText(6))};
}

}  // namespace

Result<void> ProjectRepo::Create(const base::Context& ctx, Project& project) const {
  return InTransaction(db_, ctx, "insert project", [&](Tx& tx) { return Create(tx, project); });
}

Result<void> ProjectRepo::Create(Tx& tx, Project& project) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (project.ID.empty()) project.ID = NewID();
  // The caller's record keeps the fraction for the create answer; the row
  // keeps whole seconds.
  project.CreatedAt = clock_->Now();
  QV_RETURN_IF_ERROR(Write(tx, "insert project",
                           "INSERT INTO projects (" QV_PROJECT_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?)", project.ID,
                           base::TrimSpace(project.Name), project.DNSProvider, nullString(project.DNSCredentialID),
                           project.CA, project.AccountEmail, formatTime(project.CreatedAt)));
  return Ok();
}

Result<bool> ProjectRepo::Update(const base::Context& ctx, const Project& project) const {
  return ValueInTransaction(db_, ctx, "update project", [&](Tx& tx) { return Update(tx, project); });
}

Result<bool> ProjectRepo::Update(Tx& tx, const Project& project) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "update project",
                            "UPDATE projects SET name = ?, dns_provider = ?, dns_credential_id = ?, ca = ?, "
                            "account_email = ? WHERE id = ?",
                            base::TrimSpace(project.Name), project.DNSProvider, nullString(project.DNSCredentialID),
                            project.CA, project.AccountEmail, project.ID));
  if (changed == 0) return false;
  QV_RETURN_IF_ERROR(Write(tx, "update project certificates",
                           "UPDATE certificates SET dns_provider = ?, dns_credential_id = ?, updated_at = ? "
                           "WHERE project_id = ? AND dns_from_project = 1",
                           project.DNSProvider, nullString(project.DNSCredentialID),
                           formatTime(NowSecond(*clock_)), project.ID));
  return true;
}

Result<std::optional<Project>> ProjectRepo::Get(const base::Context& ctx, std::string_view id) const {
  return ReadRow(db_, ctx, "get project", "SELECT " QV_PROJECT_COLUMNS " FROM projects WHERE id = ?", ScanProject, id);
}

Result<std::vector<Project>> ProjectRepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list projects",
                  "SELECT " QV_PROJECT_COLUMNS " FROM projects ORDER BY name COLLATE NOCASE", ScanProject);
}

Result<bool> ProjectRepo::Delete(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "delete project", [&](Tx& tx) { return Delete(tx, id); });
}

Result<bool> ProjectRepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "release project certificates",
                           "UPDATE certificates SET project_id = NULL, dns_from_project = 0 WHERE project_id = ?", id));
  QV_ASSIGN_OR_RETURN(std::int64_t deleted, Write(tx, "delete project", "DELETE FROM projects WHERE id = ?", id));
  return deleted > 0;
}

#undef QV_PROJECT_COLUMNS

}  // namespace quorvane::store
