#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "store/db.h"

namespace quorvane::store {

// One web sign-in session. ExpiresAt is UTC, to the second.
struct Session {
  std::string Username;
  std::string Role;
  std::string CSRFToken;
  base::Time ExpiresAt;
};

// A new session: the token for the cookie, which is stored nowhere, and the
// session it opens.
struct NewSession {
  base::Secret Token;
  store::Session Session;
};

// Web sign-in sessions, stored only under the SHA-256 of their token, so a
// copy of the database opens no session. Stateless over the shared DB; safe
// from any thread.
class SessionRepo {
 public:
  explicit SessionRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  SessionRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Draws a token and a CSRF token (64 lower-case hex characters each) and
  // stores the session until now plus lifetime. Stores nothing on failure.
  Result<NewSession> Create(const base::Context& ctx, std::string_view username, std::string_view role,
                            base::Duration lifetime) const;
  // nullopt for an unknown token. A session is valid up to and including its
  // expiry second; an expired one, or one whose expiry cannot be read, is
  // deleted and reported as not found.
  Result<std::optional<Session>> Get(const base::Context& ctx, std::string_view token) const;
  // An unknown token deletes nothing and is no error.
  Result<void> Delete(const base::Context& ctx, std::string_view token) const;
  // Ends every session of username except the one of keep_token.
  Result<std::int64_t> DeleteOthers(const base::Context& ctx, std::string_view username,
                                    std::string_view keep_token) const;
  // Ends every session of every user other than username, except the one of
  // keep_token, whoever it belongs to.
  Result<std::int64_t> DeleteAllExcept(const base::Context& ctx, std::string_view username,
                                       std::string_view keep_token) const;
  // Removes the sessions whose expiry lies before the present second.
  Result<void> DeleteExpired(const base::Context& ctx) const;

 private:
  DB& db_;
  const base::Clock* clock_;
};

}  // namespace quorvane::store
