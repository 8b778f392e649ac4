#pragma once

// Helpers the repositories share: the read loops, one single-row read and
// wrapped writes, each over a statement whose text is a constant of the
// program and whose values are bound.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// The present second in UTC: what a repository stores as "now", so a record
// that hands its time back to the caller equals its read-back.
inline base::Time NowSecond(const base::Clock& clock) {
  return std::chrono::time_point_cast<base::Duration>(std::chrono::floor<std::chrono::seconds>(clock.Now()));
}

// The mapped record of one row: map returns either T or Result<T>.
template <class Map>
using RowOf = std::remove_cvref_t<decltype(std::declval<Map>()(std::declval<const Stmt&>()))>;

template <class T>
struct UnwrapResult {
  using Type = T;
};
template <class T>
struct UnwrapResult<Result<T>> {
  using Type = T;
};
template <class Map>
using RecordOf = typename UnwrapResult<RowOf<Map>>::Type;

// Runs a read on a held connection and maps every row. A failure to prepare
// is wrapped in phrase; a failing row mapping ends the read with its error
// and no records; a failing step after the first row is returned unwrapped.
template <class Map, class... Args>
Result<std::vector<RecordOf<Map>>> ReadRows(Conn& conn, std::string_view phrase, std::string_view sql, Map&& map,
                                            const Args&... args) {
  auto st = conn.Prepare(sql);
  if (!st) return Error::Wrap(phrase, std::move(st).error());
  st->Bind(args...);
  std::vector<RecordOf<Map>> out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) {
      if (first) return Error::Wrap(phrase, std::move(row).error());
      return std::move(row).error();
    }
    first = false;
    if (!*row) break;
    if constexpr (std::is_same_v<RowOf<Map>, RecordOf<Map>>) {
      out.push_back(map(*st));
    } else {
      auto rec = map(*st);
      if (!rec) return std::move(rec).error();
      out.push_back(std::move(*rec));
    }
  }
  return out;
}

// ReadRows on the database's connection, held for the read only.
template <class Map, class... Args>
Result<std::vector<RecordOf<Map>>> ReadRows(DB& db, const base::Context& ctx, std::string_view phrase,
                                            std::string_view sql, Map&& map, const Args&... args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Error::Wrap(phrase, std::move(conn).error());
  return ReadRows(*conn, phrase, sql, std::forward<Map>(map), args...);
}

// Runs a read on the database's connection, held for the read, and hands
// each row to row, which may end the read with its error. A failure to
// acquire or prepare is wrapped in phrase; a failing step is returned
// unwrapped.
template <class Row, class... Args>
Result<void> EachRow(DB& db, const base::Context& ctx, std::string_view phrase, std::string_view sql, const Row& row,
                     const Args&... args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Error::Wrap(phrase, std::move(conn).error());
  auto st = conn->Prepare(sql);
  if (!st) return Error::Wrap(phrase, std::move(st).error());
  st->Bind(args...);
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, st->Step());
    if (!more) return Ok();
    QV_RETURN_IF_ERROR(row(*st));
  }
}

// Reads the first row of a query: nullopt when there is none. Every failure
// is wrapped in phrase.
template <class Map, class... Args>
Result<std::optional<RecordOf<Map>>> ReadRow(Conn& conn, std::string_view phrase, std::string_view sql, Map&& map,
                                             const Args&... args) {
  auto st = conn.Prepare(sql);
  if (!st) return Error::Wrap(phrase, std::move(st).error());
  st->Bind(args...);
  auto row = st->Step();
  if (!row) return Error::Wrap(phrase, std::move(row).error());
  if (!*row) return std::optional<RecordOf<Map>>{};
  if constexpr (std::is_same_v<RowOf<Map>, RecordOf<Map>>) {
    return std::optional<RecordOf<Map>>(map(*st));
  } else {
    auto rec = map(*st);
    if (!rec) return Error::Wrap(phrase, std::move(rec).error());
    return std::optional<RecordOf<Map>>(std::move(*rec));
  }
}

template <class Map, class... Args>
Result<std::optional<RecordOf<Map>>> ReadRow(DB& db, const base::Context& ctx, std::string_view phrase,
                                             std::string_view sql, Map&& map, const Args&... args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Error::Wrap(phrase, std::move(conn).error());
  return ReadRow(*conn, phrase, sql, std::forward<Map>(map), args...);
}

// Runs one write on a held connection; returns the changed rows, or the
// failure wrapped in phrase.
template <class... Args>
Result<std::int64_t> Write(Conn& conn, std::string_view phrase, std::string_view sql, const Args&... args) {
  auto changed = conn.Exec(sql, args...);
  if (!changed) return Error::Wrap(phrase, std::move(changed).error());
  return *changed;
}

template <class... Args>
Result<std::int64_t> Write(DB& db, const base::Context& ctx, std::string_view phrase, std::string_view sql,
                           const Args&... args) {
  auto changed = db.Exec(ctx, sql, args...);
  if (!changed) return Error::Wrap(phrase, std::move(changed).error());
  return *changed;
}

// Fails unless tx is a transaction on db, for writes that join a caller's
// transaction.
inline Result<void> Joins(const DB& db, const Conn& tx) {
  if (!db.Holds(tx)) return Error("the transaction belongs to another database");
  return Ok();
}

// Runs write (over a Tx&) in a transaction of its own, as DB::Exec runs one
// statement; a failure to begin or commit is wrapped in phrase.
template <class F>
Result<void> InTransaction(DB& db, const base::Context& ctx, std::string_view phrase, F&& write) {
  auto tx = db.Begin(ctx);
  if (!tx) return Error::Wrap(phrase, std::move(tx).error());
  QV_RETURN_IF_ERROR(write(*tx));
  auto committed = tx->Commit();
  if (!committed) return Error::Wrap(phrase, std::move(committed).error());
  return Ok();
}

// InTransaction for a write that gives a value (over a Tx&, returning
// Result<T>): the value, once committed.
template <class F>
auto ValueInTransaction(DB& db, const base::Context& ctx, std::string_view phrase, F&& write)
    -> std::invoke_result_t<F&, Tx&> {
  using Value = typename std::invoke_result_t<F&, Tx&>::value_type;
  std::optional<Value> out;
  auto written = InTransaction(db, ctx, phrase, [&](Tx& tx) -> Result<void> {
    auto got = write(tx);
    if (!got) return std::move(got).error();
    out.emplace(std::move(*got));
    return Ok();
  });
  if (!written) return std::move(written).error();
  return std::move(*out);
}

// Write, reporting whether at least one row changed.
template <class... Args>
Result<bool> WriteChanged(DB& db, const base::Context& ctx, std::string_view phrase, std::string_view sql,
                          const Args&... args) {
  QV_ASSIGN_OR_RETURN(std::int64_t changed, Write(db, ctx, phrase, sql, args...));
  return changed > 0;
}

// Write, discarding the count.
template <class... Args>
Result<void> WriteOnly(DB& db, const base::Context& ctx, std::string_view phrase, std::string_view sql,
                       const Args&... args) {
  QV_RETURN_IF_ERROR(Write(db, ctx, phrase, sql, args...));
  return Ok();
}

// The change counter of one table (see the change_counters migration); 0
// for a table without one.
inline Result<std::int64_t> ChangeCount(DB& db, const base::Context& ctx, std::string_view table) {
  QV_ASSIGN_OR_RETURN(auto value, ReadRow(db, ctx, "read change counter",
                                          "SELECT value FROM change_counters WHERE name = ?",
                                          [](const Stmt& row) { return row.Int(0); }, table));
  return value.value_or(0);
}

}  // namespace quorvane::store
