#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/conventions.h"
#include "store/db.h"
#include "store/sealer.h"

namespace quorvane::store {

// The stored form of a time: UTC to the second, "2026-03-01T14:05:09Z".
std::string formatTime(base::Time t);
// NULL for the zero time, else formatTime.
std::optional<std::string> nullTime(base::Time t);
// Reads a stored time (RFC 3339, or the engine's "2026-03-01 14:05:09");
// NULL, '' and any other text give the zero time.
base::Time parseTime(std::optional<std::string_view> text);
// NULL for '', else the text: empty references stay acceptable to foreign keys.
std::optional<std::string_view> nullString(std::string_view s);
// A list of names as one text joined by ",".
std::string joinSANs(const std::vector<std::string>& names);
// The stored list split at ",", each item trimmed, empty items dropped.
std::vector<std::string> splitSANs(std::string_view text);

// The stored form of a secret TEXT value: "enc:v1:" and the Base64 of the
// sealed bytes; '' and any value without a sealer stay as they are.
Result<std::string> seal(const Sealer* sealer, std::string_view plaintext);
// The plaintext of a stored value; a value without the prefix is returned as
// it is. Fails for a damaged value, another key, or a missing sealer.
Result<std::string> unseal(const Sealer* sealer, std::string_view stored);

// A sealed TEXT column with its fixed statements.
struct SealedColumn {
  std::string_view Table, Column, SelectSQL, UpdateSQL;
};
// Seals the plaintext values of one column; returns how many rows it found.
SealResult sealColumn(const base::Context& ctx, DB& db, const Sealer& sealer, const SealedColumn& column);

}  // namespace quorvane::store
