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

// A stored DNS provider credential.
struct DNSCredential {
  std::string ID;
  // Unique among credentials.
  std::string Name;
  std::string Provider;
  // The secret cipher's output over a JSON object of provider variable to
  // value; encrypted and decrypted by the callers, passed through here.
  std::string SecretsEnc;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// DNS provider credentials. Stateless over the shared DB; safe from any
// thread. A duplicate name fails with the engine's uniqueness error
// (ErrConstraint) and writes nothing.
class DNSCredentialRepo {
 public:
  explicit DNSCredentialRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  DNSCredentialRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts the credential, filling ID (when empty), CreatedAt and UpdatedAt
  // in the caller's record.
  Result<void> Create(const base::Context& ctx, DNSCredential& cred) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Create(Tx& tx, DNSCredential& cred) const;
  // nullopt when no credential has this ID.
  Result<std::optional<DNSCredential>> Get(const base::Context& ctx, std::string_view id) const;
  // Every credential by name, in byte order.
  Result<std::vector<DNSCredential>> List(const base::Context& ctx) const;
  // Writes name, provider and secrets and sets UpdatedAt in the caller's
  // record; false when no credential has the ID.
  Result<bool> Update(const base::Context& ctx, DNSCredential& cred) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Update(Tx& tx, DNSCredential& cred) const;
  // Certificates and projects that use the credential lose it.
  Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Delete(Tx& tx, std::string_view id) const;

 private:
  DB& db_;
  const base::Clock* clock_;
};

}  // namespace quorvane::store
