#include <algorithm>

#include "base/strings.h"
#include "embed/embed.h"
#include "store/db.h"
#include "store/migrate_internal.h"

namespace quorvane::store {

Result<std::vector<Migration>> EmbeddedMigrations() {
  std::vector<Migration> out;
  for (const std::string& name : embed::List("migrations")) {
    auto text = embed::Open("migrations/" + name);
    if (!text) return Error::Wrap("read migration " + base::Quote(name), Error("file not found"));
    out.push_back({name, *text});
  }
  if (out.empty()) return Error::Wrap("read migrations", Error("no migrations embedded"));
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.Name < b.Name; });
  return out;
}

namespace {

// Names of applied migrations that sort after the last one this program has
// come from a newer program; running older code over its schema could lose
// or corrupt what the newer one stores.
Result<void> RefuseNewerSchema(const base::Context& ctx, DB& db, std::span<const Migration> migrations) {
  QV_ASSIGN_OR_RETURN(Conn conn, db.Acquire(ctx));
  QV_ASSIGN_OR_RETURN(Stmt st, conn.Prepare("SELECT name FROM schema_migrations WHERE name > ? ORDER BY name LIMIT 1"));
  st.Bind(migrations.back().Name);
  QV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (row) {
    return Error("database was migrated by a newer version of Quorvane (migration " + base::Quote(st.Text(0)) +
                 " is unknown to this one)");
  }
  return Ok();
}

Result<bool> Applied(const base::Context& ctx, DB& db, const std::string& name) {
  QV_ASSIGN_OR_RETURN(Conn conn, db.Acquire(ctx));
  QV_ASSIGN_OR_RETURN(Stmt st, conn.Prepare("SELECT COUNT(1) FROM schema_migrations WHERE name = ?"));
  st.Bind(name);
  QV_ASSIGN_OR_RETURN(bool row, st.Step());
  return row && st.Int(0) > 0;
}

Result<void> Apply(const base::Context& ctx, DB& db, const Migration& m) {
  const std::string quoted = base::Quote(m.Name);
  auto tx = db.Begin(ctx);
  if (!tx) return Error::Wrap("begin migration " + quoted, std::move(tx).error());
  if (auto done = tx->ExecScript(m.Text); !done) {
    (void)tx->Rollback();
    return Error::Wrap("apply migration " + quoted, std::move(done).error());
  }
  if (auto recorded = tx->Exec("INSERT INTO schema_migrations (name) VALUES (?)", m.Name); !recorded) {
    (void)tx->Rollback();
    return Error::Wrap("record migration " + quoted, std::move(recorded).error());
  }
  if (auto committed = tx->Commit(); !committed) {
    return Error::Wrap("commit migration " + quoted, std::move(committed).error());
  }
  return Ok();
}

}  // namespace

Result<void> migrate(const base::Context& ctx, DB& db, std::span<const Migration> migrations) {
  if (auto created = db.Exec(ctx,
                             "CREATE TABLE IF NOT EXISTS schema_migrations ("
                             "name TEXT PRIMARY KEY, "
                             "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)");
      !created) {
    return Error::Wrap("create schema_migrations", std::move(created).error());
  }
  if (migrations.empty()) return Ok();
  QV_RETURN_IF_ERROR(RefuseNewerSchema(ctx, db, migrations));
  for (const Migration& m : migrations) {
    auto applied = Applied(ctx, db, m.Name);
    if (!applied) return Error::Wrap("check migration " + base::Quote(m.Name), std::move(applied).error());
    if (*applied) continue;
    QV_RETURN_IF_ERROR(Apply(ctx, db, m));
  }
  return Ok();
}

Result<void> DB::Migrate(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto migrations, EmbeddedMigrations());
  return migrate(ctx, *this, migrations);
}

}  // namespace quorvane::store
