#include "store/conventions.h"

#include <fmt/format.h>

#include <utility>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "store/conventions_internal.h"

namespace quorvane::store {

std::string NewID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) {
    std::string why = "generate id: " + bytes.error().Message();
    CheckFailed(__FILE__, __LINE__, "random source", why.c_str());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : *bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string formatTime(base::Time t) {
  // The zero time is never stored (nullTime writes NULL for it); format the
  // instant anyway so the text keeps its fixed width.
  if (base::IsZero(t)) return "1970-01-01T00:00:00Z";
  return base::FormatRFC3339(t);
}

std::optional<std::string> nullTime(base::Time t) {
  if (base::IsZero(t)) return std::nullopt;
  return formatTime(t);
}

base::Time parseTime(std::optional<std::string_view> text) {
  if (!text || text->empty()) return base::Time{};
  auto t = base::ParseStoredTime(*text);
  return t ? *t : base::Time{};
}

std::optional<std::string_view> nullString(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string joinSANs(const std::vector<std::string>& names) { return base::Join(names, ","); }

std::vector<std::string> splitSANs(std::string_view text) {
  std::vector<std::string> out;
  text = base::TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view part : base::Split(text, ",")) {
    part = base::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

Result<std::string> seal(const Sealer* sealer, std::string_view plaintext) {
  if (sealer == nullptr || plaintext.empty()) return std::string(plaintext);
  auto sealed = sealer->Encrypt(plaintext);
  if (!sealed) return Error::Wrap("seal", std::move(sealed).error());
  return std::string(kSealedPrefix) + base::EncodeBase64(*sealed);
}

Result<std::string> unseal(const Sealer* sealer, std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  if (sealer == nullptr) return Error("value is encrypted but no master key is available");
  auto raw = base::DecodeBase64(stored.substr(kSealedPrefix.size()));
  if (!raw) return Error::Wrap("unseal", std::move(raw).error());
  auto plain = sealer->Decrypt(*raw);
  if (!plain) return Error::Wrap("unseal", std::move(plain).error());
  return std::string(plain->View());
}

namespace {

// The two sealed TEXT columns, in the order they are sealed. Only these
// fixed statements touch them; no SQL is built from names at run time.
constexpr SealedColumn kSealedColumns[] = {
    {.Table = "deployment_tasks",
     .Column = "config",
     .SelectSQL = "SELECT id, config FROM deployment_tasks WHERE config != '' AND config NOT LIKE 'enc:v1:%'",
     .UpdateSQL = "UPDATE deployment_tasks SET config = ? WHERE id = ? AND config = ?"},
    {.Table = "certificates",
     .Column = "eab_hmac",
     .SelectSQL = "SELECT id, eab_hmac FROM certificates WHERE eab_hmac != '' AND eab_hmac NOT LIKE 'enc:v1:%'",
     .UpdateSQL = "UPDATE certificates SET eab_hmac = ? WHERE id = ? AND eab_hmac = ?"},
};

}  // namespace

SealResult sealColumn(const base::Context& ctx, DB& db, const Sealer& sealer, const SealedColumn& column) {
  const std::string where = fmt::format("{}.{}", column.Table, column.Column);
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto conn = db.Acquire(ctx);
    if (!conn) return {0, Error::Wrap("find plaintext " + where, std::move(conn).error())};
    auto st = conn->Prepare(column.SelectSQL);
    if (!st) return {0, Error::Wrap("find plaintext " + where, std::move(st).error())};
    // Everything is read and the statement closed before anything is written.
    while (true) {
      auto row = st->Step();
      if (!row) return {0, std::move(row).error()};
      if (!*row) break;
      rows.emplace_back(st->Text(0), st->Text(1));
    }
  }
  std::int64_t sealed_count = 0;
  for (const auto& [id, plain] : rows) {
    auto sealed = seal(&sealer, plain);
    if (!sealed) return {sealed_count, std::move(sealed).error()};
    // The old plaintext is part of the condition: a row changed meanwhile is left alone.
    auto updated = db.Exec(ctx, column.UpdateSQL, *sealed, id, plain);
    if (!updated) return {sealed_count, Error::Wrap("seal " + where, std::move(updated).error())};
    sealed_count++;
  }
  return {static_cast<std::int64_t>(rows.size()), Ok()};
}

SealResult SealLegacySecrets(const base::Context& ctx, DB& db, const Sealer* sealer) {
  if (sealer == nullptr) return {0, Error("value is encrypted but no master key is available")};
  std::int64_t total = 0;
  for (const SealedColumn& column : kSealedColumns) {
    SealResult got = sealColumn(ctx, db, *sealer, column);
    total += got.Count;
    if (!got.Status) return {total, std::move(got.Status)};
  }
  return {total, Ok()};
}

}  // namespace quorvane::store
