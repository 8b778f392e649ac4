#pragma once

// What the pages keep between requests of what they derive from the store:
// the digests of agents' reports, the managed certificates with their
// thumbprints, and the found view itself. Each is checked against the
// store's change signals on every use (a report's revision, a certificate's
// material revision, the tables' change counters), never against row times,
// which have whole seconds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "discover/report.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "web/agents/agentapps_internal.h"
#include "web/views/found.h"

namespace quorvane::logging {
class Logger;
}
namespace quorvane::store {
class CertificateRepo;
}

namespace quorvane::web {

// One application of a report as the pages use it.
struct reportApp {
  std::string Kind;
  // appKey of the application, which hidden keys name.
  std::string Key;
  // The kind's label, then " · " and the name when it has one other than the label.
  std::string Use;
  std::optional<discover::Cert> Cert;
  // The suggested target, only for an application no other tool manages.
  std::optional<discover::Suggestion> Suggest;
};

// What the pages take from one decoded report; far smaller than the report.
struct reportDigest {
  base::Time ScannedAt;
  // ScanStamp of ScannedAt.
  std::string Stamp;
  // Every application, at its position in the report.
  std::vector<reportApp> Apps;
  // claimedTargets of the report's applications.
  std::set<std::string> Claimed;
};

reportDigest digestReport(const discover::Report& report);

// The digests of agents' stored reports, kept per agent ID with the
// report's time and revision. A report's text is read and decoded again only
// when its revision moved; an agent that is gone takes its entry with it.
// Thread-safe; readers keep the digests they were handed.
class reportCache {
 public:
  using Digests = std::map<std::string, std::shared_ptr<const reportDigest>>;

  // The digests for states (InventoryStates of the store), by agent ID;
  // agents without a report, or whose report cannot be read or decoded
  // (logged as the view builders do), are absent. Many stale reports are
  // read in one statement, a few one by one. Complete is false when a read
  // failed, so that what is built from the digests is only partial.
  struct current {
    Digests Found;
    bool Complete = true;
  };
  current Current(const base::Context& ctx, const store::AgentRepo& agents,
                  const std::map<std::string, store::InventoryState>& states, const logging::Logger& log);

 private:
  struct entry {
    base::Time At;
    std::int64_t Rev = 0;
    // Null for an empty report or one that does not decode.
    std::shared_ptr<const reportDigest> Digest;
  };
  base::Mutex mu_;
  std::unordered_map<std::string, entry> entries_ QV_GUARDED_BY(mu_);
};

// The managed certificates (by common name) with the index that answers
// bestCertificate and the set of their thumbprints.
struct managedCerts {
  explicit managedCerts(std::vector<store::Certificate> certs) : Certs(std::move(certs)), Index(Certs) {}
  managedCerts(const managedCerts&) = delete;
  managedCerts& operator=(const managedCerts&) = delete;

  std::vector<store::Certificate> Certs;
  certIndex Index;
  // SHA-1 of the first PEM block of each certificate text, upper-case hex.
  std::unordered_set<std::string> Thumbprints;
  // Every read succeeded.
  bool Complete = false;
};

// managedCerts as of the certificates' change counter. While the counter
// stands still the same snapshot serves; once it moved, the list is read
// again and the certificate texts in one statement, hashing only those whose
// material revision moved. Thread-safe.
class managedCache {
 public:
  // Never fails: what cannot be read is left out, as the view builders do,
  // and such a snapshot is not kept.
  std::shared_ptr<const managedCerts> Current(const base::Context& ctx, const store::CertificateRepo& certs);

 private:
  struct thumb {
    std::int64_t Rev = 0;
    std::string Thumbprint;  // empty: the text holds no PEM block
  };
  base::Mutex mu_;
  std::optional<std::int64_t> count_ QV_GUARDED_BY(mu_);
  std::shared_ptr<const managedCerts> snapshot_ QV_GUARDED_BY(mu_);
  std::unordered_map<std::string, thumb> thumbs_ QV_GUARDED_BY(mu_);
};

// Everything the found view is built from, in a form that compares cheaply:
// the UI language, the change counters of tasks and findings, the managed
// snapshot (by identity: a snapshot is replaced whenever its counter moves),
// and per agent in list order what the view reads of it.
struct foundInputs {
  struct agent {
    std::string ID;
    // agentDisplayName of the agent.
    std::string Name;
    std::vector<std::string> Capabilities;
    std::optional<store::InventoryState> State;
    bool operator==(const agent&) const = default;
  };
  std::string Lang;
  std::int64_t Tasks = 0;
  std::int64_t Scans = 0;
  const managedCerts* Managed = nullptr;
  std::vector<agent> Agents;
  bool operator==(const foundInputs&) const = default;
};

// The last complete found view per UI language with its inputs.
// Thread-safe; readers keep the view they were handed.
class foundViewCache {
 public:
  // The view built from equal inputs, or null.
  std::shared_ptr<const views::FoundData> Find(const foundInputs& in);
  // Keeps view, built from in over managed (held so that its identity
  // stays unique while it is compared).
  void Keep(foundInputs in, std::shared_ptr<const managedCerts> managed, std::shared_ptr<const views::FoundData> view);

 private:
  struct entry {
    foundInputs In;
    std::shared_ptr<const managedCerts> Managed;
    std::shared_ptr<const views::FoundData> View;
  };
  base::Mutex mu_;
  std::map<std::string, entry> byLang_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::web
