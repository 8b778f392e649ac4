// The connection's sync setting, read and changed by the store benchmarks
// that compare its own commits with commits that wait for their sync.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "store/db.h"

namespace quorvane::store::bench {

inline std::int64_t Synchronous(DB& db, const base::Context& ctx) {
  auto conn = db.Acquire(ctx).value();
  auto st = conn.Prepare("PRAGMA synchronous").value();
  return st.Step().value() ? st.Int(0) : -1;
}

inline void SetSynchronous(DB& db, const base::Context& ctx, std::int64_t level) {
  if (!db.Exec(ctx, fmt::format("PRAGMA synchronous = {}", level))) std::abort();
}

}  // namespace quorvane::store::bench
