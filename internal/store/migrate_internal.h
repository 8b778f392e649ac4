#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// One schema migration: its file name (which orders it) and its SQL text.
struct Migration {
  std::string Name;
  std::string_view Text;
};

// The migrations compiled into the program, in name order.
Result<std::vector<Migration>> EmbeddedMigrations();

// Applies those of migrations (sorted by name) that schema_migrations does
// not list. DB::Migrate runs it over EmbeddedMigrations().
Result<void> migrate(const base::Context& ctx, DB& db, std::span<const Migration> migrations);

}  // namespace quorvane::store
