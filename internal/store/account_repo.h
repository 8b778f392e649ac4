#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// What a listing shows of an ACME account; the key is never part of it.
struct AccountInfo {
  std::string CADirURL;
  std::string Email;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// One encrypted ACME account key per CA directory and e-mail, both compared
// exactly as stored. The key arrives encrypted and is passed through.
class AccountRepo {
 public:
  explicit AccountRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  AccountRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // The encrypted key, or nullopt when no account has this directory and e-mail.
  Result<std::optional<std::string>> Get(const base::Context& ctx, std::string_view ca_dir_url,
                                         std::string_view email) const;
  // Stores the key; an existing account keeps its identifier and creation time.
  Result<void> Upsert(const base::Context& ctx, std::string_view ca_dir_url, std::string_view email,
                      std::string_view key_enc) const;
  // Every account by directory, then e-mail.
  Result<std::vector<AccountInfo>> List(const base::Context& ctx) const;

 private:
  DB& db_;
  const base::Clock* clock_;
};

}  // namespace quorvane::store
