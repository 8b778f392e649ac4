#pragma once

// Start-up shared by the benchmarks that fill a store of their own.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "store/db.h"

namespace quorvane::bench {

// Ends the benchmark when a step of its set-up fails; no figure is better
// than a figure of the wrong thing.
inline void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

// The store at path, opened and migrated.
inline store::DB MigratedDB(const base::Context& ctx, const std::filesystem::path& path) {
  auto db = store::DB::Open("sqlite", path.string());
  Must(db.has_value(), "open");
  Must(db->Migrate(ctx).has_value(), "migrate");
  return std::move(*db);
}

}  // namespace quorvane::bench
