#pragma once

// What the application plans keep between page views of what they derive
// from the store: the managed certificates with the index that matches names
// against them, as of the certificates' names counter, the agents' decoded
// reports, as of each report's time and revision, and the plans themselves
// with all they were made from. Each hands out snapshots that never change,
// which a reader keeps for as long as it needs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "discover/report.h"
#include "store/certificate.h"
#include "web/agents/agentapps_internal.h"

namespace quorvane::logging {
class Logger;
}
namespace quorvane::store {
class AgentRepo;
class CertificateRepo;
}  // namespace quorvane::store

namespace quorvane::web {

// The certificates as the plans match them and the pickers list them: by
// common name with only ID, CommonName, SANs, IsCA and HTTPWebroot
// (CertificateRepo::ListNames), their index, and each of them by ID.
// The longest search text of a certificate picker, in bytes: no domain
// name is longer than 253, so a longer text could find nothing anyway.
inline constexpr std::size_t kMaxCertOptionsQuery = 256;

struct planCerts {
  explicit planCerts(std::vector<store::Certificate> certs);
  planCerts(const planCerts&) = delete;
  planCerts& operator=(const planCerts&) = delete;

  std::vector<store::Certificate> Certs;
  certIndex Index;
  std::unordered_map<std::string_view, const store::Certificate*> ByID;
};

// planCerts as of the certificates' names counter (NamesChangeCount):
// while it stands still the same snapshot serves, however often renewals,
// errors or material are written; once it moved only the rows stamped since
// the snapshot are read and merged into a copy of its list, and all of them
// after a deletion.
// Thread-safe.
class planCertCache {
 public:
  // Never fails: when the names cannot be read the snapshot holds none,
  // as the plans have always matched then, and it is not kept.
  std::shared_ptr<const planCerts> Current(const base::Context& ctx, const store::CertificateRepo& certs);

 private:
  base::Mutex mu_;
  std::optional<std::int64_t> count_ QV_GUARDED_BY(mu_);
  // The names' stamp and deletions' counter the snapshot's rows were read at.
  std::int64_t stamp_ QV_GUARDED_BY(mu_) = 0;
  std::int64_t removed_ QV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<const planCerts> snapshot_ QV_GUARDED_BY(mu_);
};

// A decoded report, trust rule applied, with what the plans read of it
// alone, worked out once per report: of each application the names it
// serves (certNames), the names its certificate is chosen by and its key;
// the shared certificate files with the names of all their applications;
// and the targets its suggestions claim.
struct planReport {
  explicit planReport(discover::Report report);
  planReport(const planReport&) = delete;
  planReport& operator=(const planReport&) = delete;

  struct app {
    std::vector<std::string> Names;
    // Its hosts, then the names of its certificate unless self-signed.
    std::vector<std::string> BestNames;
    std::string Key;
  };
  discover::Report Report;
  std::vector<app> Apps;
  // sharedFiles(Report.Apps), and the union of each group's names in the
  // order of its applications.
  std::map<std::string, std::vector<std::size_t>> Shared;
  std::map<std::string, std::vector<std::string>> SharedNames;
  std::set<std::string> Claimed;
};

// The decoded reports of the agents whose plans were asked for last, each
// with EnforceTrust applied, kept by agent ID with the report's time and
// revision. Reports are decoded again only when their time or revision
// moved; the least recently used go once the kept reports' texts or their
// number exceed a bound.
// Thread-safe.
class planReportCache {
 public:
  // The agent's report; null for an unknown agent, one without a report,
  // or one whose report cannot be read ("read agent scan result") or
  // decoded ("decode agent scan result", logged once per stored report).
  std::shared_ptr<const planReport> Current(const base::Context& ctx, const store::AgentRepo& agents,
                                                  std::string_view agent_id, const logging::Logger& log);
  // Takes the report an upload just stored, as the upload decoded it, in
  // place of the agent's kept one, so that the next view decodes nothing:
  // at and rev as SetInventory answered them, bytes the length of the text
  // it stored. Only an agent whose report is kept takes it (the uploads of
  // agents nobody views keep nothing), and only over an older report.
  void Stored(std::string_view agent_id, base::Time at, std::int64_t rev, std::size_t bytes, discover::Report report);

 private:
  struct entry {
    base::Time At;
    std::int64_t Rev = 0;
    // The length of the report's text, which the bound counts.
    std::size_t Bytes = 0;
    std::uint64_t LastUse = 0;
    // Null for an empty report or one that does not decode.
    std::shared_ptr<const planReport> Report;
  };
  // Puts fresh in place of the entry at it, then trims; what it replaces
  // or drops goes to dropped.
  void replace(std::unordered_map<std::string, entry>::iterator it, entry fresh,
               std::vector<std::shared_ptr<const planReport>>& dropped) QV_REQUIRES(mu_);
  // Drops the least recently used entries but the one of keep while the
  // kept texts or entries exceed their bounds, handing their reports to
  // dropped.
  void trim(const std::string& keep, std::vector<std::shared_ptr<const planReport>>& dropped)
      QV_REQUIRES(mu_);

  base::Mutex mu_;
  std::unordered_map<std::string, entry> entries_ QV_GUARDED_BY(mu_);
  std::size_t bytes_ QV_GUARDED_BY(mu_) = 0;
  std::uint64_t uses_ QV_GUARDED_BY(mu_) = 0;
};

// Everything a plan is made from, in a form that compares cheaply: the
// report and the certificates by identity (a snapshot is replaced whenever
// what it was read from changed), the agent's ID and capabilities, the hidden
// keys and of each of the agent's tasks, in order, what the plan reads.
struct planInputs {
  std::shared_ptr<const planReport> Report;
  std::shared_ptr<const planCerts> Certs;
  std::string AgentID;
  std::vector<std::string> Capabilities;
  std::set<std::string> Ignored;
  struct task {
    std::string CertificateID;
    std::string Type;
    std::string Config;
    bool operator==(const task&) const = default;
  };
  std::vector<task> Tasks;
  bool operator==(const planInputs&) const = default;
};

// The last plans of the agents viewed last, each with its inputs, which it
// holds so that their identities stay unique while they are compared.
// Thread-safe; readers keep the plans they were handed.
class planCache {
 public:
  // The plans built from equal inputs, or null.
  std::shared_ptr<const appPlans> Find(const planInputs& in);
  // Keeps plans, built from in, in place of the agent's earlier ones.
  void Keep(planInputs in, std::shared_ptr<const appPlans> plans);

 private:
  struct entry {
    planInputs In;
    std::shared_ptr<const appPlans> Plans;
    std::uint64_t LastUse = 0;
  };
  base::Mutex mu_;
  std::unordered_map<std::string, entry> byAgent_ QV_GUARDED_BY(mu_);
  std::uint64_t uses_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::web
