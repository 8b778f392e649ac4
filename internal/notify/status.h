#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::store {
class CertificateRepo;
class DeploymentTaskRepo;
class AgentRepo;
}  // namespace quorvane::store

namespace quorvane::notify {

struct CertStatus {
  std::string Name;       // the common name
  base::Time NotAfter;    // zero before the first issuance
  bool Failed = false;    // the certificate's status is "error"
  bool operator==(const CertStatus&) const = default;
};

struct AgentStatus {
  std::string Name;  // the agent's name, else its host name
  bool Online = false;
  bool operator==(const AgentStatus&) const = default;
};

// The state that PRTG channels report.
struct Status {
  std::vector<CertStatus> Certificates;  // every certificate but revoked ones
  std::vector<AgentStatus> Agents;
  std::int64_t FailedDeployments = 0;
  bool operator==(const Status&) const = default;
};

// Reads the state; the state is discarded whenever an error comes back.
using StatusFunc = std::function<Result<Status>(const base::Context&)>;
// The same, handing out one state to every reader while it holds.
using SharedStatusFunc = std::function<Result<std::shared_ptr<const Status>>(const base::Context&)>;

class repoStatusKept;
std::shared_ptr<repoStatusKept> newRepoStatusKept();

// The state over the store; each repository may be null (then its part stays
// empty). Reads no certificate material and unseals nothing.
//
// The certificate list and the failed-task count are read again only when
// the store's change counter of their table has moved since the last read;
// agents have no such counter and are read again after any write to the
// store. Copies share what was kept; Status is safe from any number of
// threads at once.
struct RepoStatus {
  const store::CertificateRepo* Certs = nullptr;
  const store::DeploymentTaskRepo* Tasks = nullptr;
  const store::AgentRepo* Agents = nullptr;
  // What earlier calls read; null reads everything every time.
  std::shared_ptr<repoStatusKept> Kept = newRepoStatusKept();

  Result<notify::Status> Status(const base::Context& ctx) const;
  // The state without a copy: the same object again while nothing it holds
  // was read again.
  Result<std::shared_ptr<const notify::Status>> Shared(const base::Context& ctx) const;
};

// A new pull key: 32 lower-case hexadecimal characters from 16 secure random
// bytes. Aborts only if the system's random source fails.
std::string NewPullKey();

// Whether key has the form of a pull key: 24 to 128 characters of 0-9 and a-f.
bool ValidPullKey(std::string_view key);

}  // namespace quorvane::notify
