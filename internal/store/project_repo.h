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

// A group of certificates with DNS settings they can follow and defaults for
// new certificates.
struct Project {
  std::string ID;
  // Stored without surrounding white space; not unique.
  std::string Name;
  std::string DNSProvider;
  // Empty for none.
  std::string DNSCredentialID;
  std::string CA;
  std::string AccountEmail;
  base::Time CreatedAt;
};

// Projects, and the two effects they have on certificates: a changed DNS
// setting reaches every certificate that follows the project, and a deleted
// project releases its certificates. Stateless over the shared DB; safe from
// any thread. An unknown DNS credential fails with the foreign-key error
// (ErrConstraint) and changes nothing.
class ProjectRepo {
 public:
  explicit ProjectRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  ProjectRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts the project, filling ID (when empty) and CreatedAt in the
  // caller's record; the stored name is trimmed, the record's is not.
  Result<void> Create(const base::Context& ctx, Project& project) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Create(Tx& tx, Project& project) const;
  // Saves the project and gives its DNS provider and credential to the
  // certificates that follow it, in one transaction. False when no project
  // has the ID; nothing changes then.
  Result<bool> Update(const base::Context& ctx, const Project& project) const;
  // The same within the caller's transaction, which a false leaves as it was.
  Result<bool> Update(Tx& tx, const Project& project) const;
  // nullopt when no project has this ID.
  Result<std::optional<Project>> Get(const base::Context& ctx, std::string_view id) const;
  // Every project by name, letter case ignored.
  Result<std::vector<Project>> List(const base::Context& ctx) const;
  // Releases the project's certificates (they keep their DNS settings and
  // stop following) and deletes it, in one transaction.
  Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Delete(Tx& tx, std::string_view id) const;

 private:
  DB& db_;
  const base::Clock* clock_;
};

inline ProjectRepo NewProjectRepo(DB& db) { return ProjectRepo(db); }

}  // namespace quorvane::store
