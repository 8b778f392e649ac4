#include "store/session_repo.h"

#include <openssl/evp.h>

#include "base/random.h"
#include "base/strings.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

std::string SessionHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string hashToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  int ok = EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  QV_CHECK(ok == 1 && size == 32, "SHA-256 of a buffer in memory cannot fail");
  return SessionHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

Result<base::Secret> randomToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return Error::Wrap("generate token", std::move(bytes).error());
  base::Secret token(SessionHex(*bytes));
  base::WipeBytes(bytes->data(), bytes->size());
  return token;
}

}  // namespace

Result<NewSession> SessionRepo::Create(const base::Context& ctx, std::string_view username, std::string_view role,
                                       base::Duration lifetime) const {
  QV_ASSIGN_OR_RETURN(base::Secret token, randomToken());
  QV_ASSIGN_OR_RETURN(base::Secret csrf, randomToken());
  base::Time now = NowSecond(*clock_);
  base::Time expires = std::chrono::time_point_cast<base::Duration>(
      std::chrono::floor<std::chrono::seconds>(now + lifetime));
  QV_RETURN_IF_ERROR(WriteOnly(db_, ctx, "create session",
                               "INSERT INTO sessions (id, username, role, csrf_token, created_at, expires_at) "
                               "VALUES (?, ?, ?, ?, ?, ?)",
                               hashToken(token.View()), username, role, csrf.View(), formatTime(now),
                               formatTime(expires)));
  return NewSession{.Token = std::move(token),
                    .Session = Session{.Username = std::string(username),
                                       .Role = std::string(role),
                                       .CSRFToken = std::string(csrf.View()),
                                       .ExpiresAt = expires}};
}

Result<std::optional<Session>> SessionRepo::Get(const base::Context& ctx, std::string_view token) const {
  std::string key = hashToken(token);
  QV_ASSIGN_OR_RETURN(auto found, ReadRow(db_, ctx, "get session",
                                          "SELECT username, role, csrf_token, expires_at FROM sessions WHERE id = ?",
                                          [](const Stmt& row) {
                                            return Session{.Username = row.Text(0),
                                                           .Role = row.Text(1),
                                                           .CSRFToken = row.Text(2),
                                                           .ExpiresAt = parseTime(row.NullableText(3))};
                                          },
                                          key));
  if (!found) return std::optional<Session>{};
  if (base::IsZero(found->ExpiresAt) || NowSecond(*clock_) > found->ExpiresAt) {
    // Whoever presents an expired token next finds nothing either way, so a
    // failed clean-up changes no answer.
    (void)db_.Exec(ctx, "DELETE FROM sessions WHERE id = ?", key);
    return std::optional<Session>{};
  }
  return found;
}

Result<void> SessionRepo::Delete(const base::Context& ctx, std::string_view token) const {
  return WriteOnly(db_, ctx, "delete session", "DELETE FROM sessions WHERE id = ?", hashToken(token));
}

Result<std::int64_t> SessionRepo::DeleteOthers(const base::Context& ctx, std::string_view username,
                                               std::string_view keep_token) const {
  return Write(db_, ctx, "delete sessions of " + std::string(username),
               "DELETE FROM sessions WHERE username = ? AND id <> ?", username, hashToken(keep_token));
}

Result<std::int64_t> SessionRepo::DeleteAllExcept(const base::Context& ctx, std::string_view username,
                                                  std::string_view keep_token) const {
  return Write(db_, ctx, "delete sessions", "DELETE FROM sessions WHERE username <> ? AND id <> ?", username,
               hashToken(keep_token));
}

Result<void> SessionRepo::DeleteExpired(const base::Context& ctx) const {
  return WriteOnly(db_, ctx, "delete expired sessions", "DELETE FROM sessions WHERE expires_at < ?",
                   formatTime(NowSecond(*clock_)));
}

}  // namespace quorvane::store
