#pragma once

// The HTTP-01 solver interface on its own, so packages that answer HTTP-01
// challenges (web-root files, the agent challenge broker) implement it
// without depending on the rest of the ACME client. Header only.

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::acme {

// Places the key authorisation of one HTTP-01 challenge where the CA fetches
// it ("/.well-known/acme-challenge/<token>") and removes it again. An order
// calls Present for every name before it asks the CA to validate, and
// CleanUp for every name it presented, whatever the outcome. Implementations
// must be safe for concurrent use by several orders.
class HTTPSolver {
 public:
  virtual ~HTTPSolver() = default;
  virtual Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                               std::string_view key_auth) = 0;
  virtual Result<void> CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
                               std::string_view key_auth) = 0;
};

}  // namespace quorvane::acme
