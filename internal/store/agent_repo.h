#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

inline constexpr std::string_view kAgentOnline = "online";
inline constexpr std::string_view kAgentOffline = "offline";

// The largest inventory SetInventory stores: twice what the agent API reads
// of an upload, so a report that was decoded and written again always fits.
inline constexpr std::size_t kMaxInventoryBytes = 8 * 1024 * 1024;

// One enrolled agent. The commands the server has for it are request times;
// the inventory and the ignored applications are read separately.
struct Agent {
  std::string ID;
  std::int64_t Number = 0;
  std::string Name;
  std::string Hostname;
  std::string Status;
  std::vector<std::string> Capabilities;
  base::Time LastSeenAt;
  base::Time CreatedAt;
  std::string SecretHash;
  base::Time CertNotAfter;
  std::string Version;
  std::string Platform;
  std::vector<std::string> Addresses;
  std::string RemoteAddr;
  base::Time RestartRequestedAt;
  base::Time ScanRequestedAt;
  base::Time UpdateRequestedAt;
  base::Time UpdateStartedAt;
  base::Time OutdatedSince;
  base::Time AutoUpdateAt;
  std::string UpdateFrom;
  std::string FQDN;
  base::Time InventoryAt;
  base::Time RemoveRequestedAt;
  std::string RemoveError;
  std::string Application;
  std::string OSName;

  bool RemovePending() const { return !base::IsZero(RemoveRequestedAt); }
  // A scan was requested and no inventory has arrived since.
  bool ScanPending() const { return !base::IsZero(ScanRequestedAt) && InventoryAt < ScanRequestedAt; }
};

// What one heartbeat reports; empty values keep the stored ones, except the
// capabilities, which are always replaced.
struct HeartbeatInfo {
  std::string Hostname;
  std::vector<std::string> Capabilities;
  std::string Version;
  std::string Platform;
  std::vector<std::string> Addresses;
  std::string RemoteAddr;
  std::string Application;
  std::string OSName;
};

// The heartbeat's answer.
struct AgentCommands {
  bool Restart = false;
  bool Scan = false;
  bool Update = false;
  bool Remove = false;

  bool operator==(const AgentCommands&) const = default;
};

// A recorded heartbeat: its answer, and the fields a heartbeat writes as they
// were before it and as they are after it (ID, Status, Hostname,
// Capabilities, LastSeenAt, Version, Platform, Addresses, RemoteAddr,
// Application and OSName; the other fields stay empty).
struct HeartbeatOutcome {
  AgentCommands Commands;
  Agent Before, After;
};

// The last discovery report of one agent and the application keys its
// operators chose to ignore.
struct AgentScan {
  std::string Inventory;
  std::set<std::string> Ignored;
};

// What tells a reader whether its copy of an agent's report is current: the
// report's time and its revision, which every stored report raises (two
// reports in one second share the time, never the revision); beside them
// the hidden application keys, a list that does not decode counting as none.
struct InventoryState {
  base::Time At;
  std::int64_t Rev = 0;
  std::set<std::string> Ignored;

  bool operator==(const InventoryState&) const = default;
};

// One stored report with its time and revision; JSON is empty without one.
struct StoredInventory {
  base::Time At;
  std::int64_t Rev = 0;
  std::string JSON;
};

// An agent as the status summary sees it.
struct AgentNameStatus {
  std::string Name;
  std::string Hostname;
  std::string Status;
};

// How many agents there are, and how many of them are online.
struct AgentCounts {
  std::int64_t Total = 0;
  std::int64_t Online = 0;
};

// Enrolled agents, their numbering, commands and inventories. Stateless over
// the shared DB; safe from any thread. Create, Heartbeat,
// DeleteFailedEnrollment and SetAppIgnored each run in one transaction.
class AgentRepo {
 public:
  explicit AgentRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  AgentRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Stores a new agent with the next number, filling ID (when empty),
  // CreatedAt, Status (offline when empty) and Number in the caller's record.
  // A number is never handed out twice, except by DeleteFailedEnrollment.
  Result<void> Create(const base::Context& ctx, Agent& agent) const;
  // nullopt when no agent has this ID.
  Result<std::optional<Agent>> Get(const base::Context& ctx, std::string_view id) const;
  // Every agent by number, then host name; inventories are not read.
  Result<std::vector<Agent>> List(const base::Context& ctx) const;
  // The number of agents and of online agents, for pages that show only counts.
  Result<AgentCounts> Counts(const base::Context& ctx) const;
  // The number of agents per status, in one aggregate statement; a status no
  // agent has is absent.
  Result<std::map<std::string, std::int64_t, std::less<>>> CountByStatus(const base::Context& ctx) const;
  // Name, host name and status of every agent, ordered by number and host name.
  Result<std::vector<AgentNameStatus>> ListNameStatus(const base::Context& ctx) const;
  // The store's write count (DB::Writes): equal twice, no row of the store
  // changed in between, so agents read in between are still the rows.
  std::uint64_t Writes() const { return db_.Writes(); }

  // Records a heartbeat and hands out the pending commands, in one
  // transaction: with a removal pending only Remove; otherwise a restart
  // once, an update once (clearing the restart too), and a scan until an
  // inventory at or after the request arrives. An unknown ID answers nothing.
  Result<AgentCommands> Heartbeat(const base::Context& ctx, std::string_view id, const HeartbeatInfo& info) const;
  // Heartbeat, also answering what it changed, read in the same transaction;
  // nullopt, with nothing written, when no agent has this ID.
  Result<std::optional<HeartbeatOutcome>> RecordHeartbeat(const base::Context& ctx, std::string_view id,
                                                          const HeartbeatInfo& info) const;

  // Each of these also within the caller's transaction (Tx&) on this
  // repository's database.
  Result<bool> RequestRestart(const base::Context& ctx, std::string_view id) const;
  Result<bool> RequestRestart(Tx& tx, std::string_view id) const;
  Result<bool> RequestUpdate(const base::Context& ctx, std::string_view id) const;
  Result<bool> RequestUpdate(Tx& tx, std::string_view id) const;
  Result<bool> RequestScan(const base::Context& ctx, std::string_view id) const;
  Result<bool> RequestScan(Tx& tx, std::string_view id) const;
  // Asks for removal and empties the last removal error.
  Result<bool> RequestRemove(const base::Context& ctx, std::string_view id) const;
  Result<bool> RequestRemove(Tx& tx, std::string_view id) const;
  // Withdraws the removal request, keeping error_text (empty for an
  // operator's cancellation) as the removal error.
  Result<void> CancelRemove(const base::Context& ctx, std::string_view id, std::string_view error_text) const;
  Result<void> CancelRemove(Tx& tx, std::string_view id, std::string_view error_text) const;

  // Stores the discovery report unchanged, stamped now, and answers the
  // inventory state it left, as ReadInventoryState reads it (all empty for an
  // unknown agent, which is no error). A report above kMaxInventoryBytes is
  // refused and the stored one stays.
  Result<InventoryState> SetInventory(const base::Context& ctx, std::string_view id, std::string_view report_json) const;
  // Every agent that has an inventory, by ID. An ignore list that is not a
  // JSON list of strings gives an empty set here.
  Result<std::map<std::string, AgentScan>> Scans(const base::Context& ctx) const;
  // The inventory state of every agent, by ID, in one statement; copies no report.
  Result<std::map<std::string, InventoryState>> InventoryStates(const base::Context& ctx) const;
  // One agent's inventory state as InventoryStates gives it; all empty for an
  // unknown agent. Copies no report.
  Result<InventoryState> ReadInventoryState(const base::Context& ctx, std::string_view id) const;
  // One agent's report with its time and revision read together; all empty
  // for an unknown agent.
  Result<StoredInventory> ReadInventory(const base::Context& ctx, std::string_view id) const;
  // Every agent's report as ReadInventory gives it, in one statement, handed
  // to visit while the connection is held: visit must not use the store, and
  // the texts last only until visit returns, so a caller copies just those it keeps.
  struct InventoryView {
    base::Time At;
    std::int64_t Rev = 0;
    std::string_view JSON;
  };
  using VisitInventory = std::function<Result<void>(std::string_view id, const InventoryView& stored)>;
  Result<void> EachInventory(const base::Context& ctx, const VisitInventory& visit) const;
  // The report JSON; empty for an unknown agent or one without a report.
  Result<std::string> Inventory(const base::Context& ctx, std::string_view id) const;
  // The ignored application keys; empty for an unknown agent. A stored list
  // that is not a JSON list of strings fails with "decode ignored apps: ...".
  Result<std::set<std::string>> IgnoredApps(const base::Context& ctx, std::string_view id) const;
  // Adds or removes one key; fails with ErrNoRows for an unknown agent.
  Result<void> SetAppIgnored(const base::Context& ctx, std::string_view id, std::string_view key,
                             bool ignored) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> SetAppIgnored(Tx& tx, std::string_view id, std::string_view key, bool ignored) const;

  // Sets online agents offline that were last seen before bound, or never.
  Result<void> MarkStaleOffline(const base::Context& ctx, base::Time bound) const;
  // The expiry of the newest client certificate; the zero time clears it.
  Result<void> SetCertExpiry(const base::Context& ctx, std::string_view id, base::Time not_after) const;
  Result<bool> SetName(const base::Context& ctx, std::string_view id, std::string_view name) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> SetName(Tx& tx, std::string_view id, std::string_view name) const;
  Result<void> SetFQDN(const base::Context& ctx, std::string_view id, std::string_view fqdn) const;
  // Outdated keeps the first time it was marked; not outdated clears it.
  Result<void> SetOutdated(const base::Context& ctx, std::string_view id, bool outdated, base::Time since) const;
  // Requests an update on the server's own account, at the given time.
  Result<void> RequestAutoUpdate(const base::Context& ctx, std::string_view id, base::Time at) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> RequestAutoUpdate(Tx& tx, std::string_view id, base::Time at) const;

  // Deletes the agent; its deployment tasks stay, without agent.
  Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Delete(Tx& tx, std::string_view id) const;
  // Deletes an agent whose enrolment failed and gives its number back while
  // no other agent has enrolled since. An unknown ID is no error.
  Result<void> DeleteFailedEnrollment(const base::Context& ctx, std::string_view id) const;

 private:
  Result<bool> setNow(const base::Context& ctx, std::string_view id, std::string_view column) const;
  Result<bool> setNow(Tx& tx, std::string_view id, std::string_view column) const;
  std::string now() const;

  DB& db_;
  const base::Clock* clock_;
};

}  // namespace quorvane::store
