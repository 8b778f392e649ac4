#pragma once

// Records of the page of certificates found on hosts (by agents and by the
// network scan), and the query that names one application of one scan.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// One place where a found certificate is used.
struct FoundUse {
  std::string AgentID;  // empty for a network-scan use
  std::string AgentName;
  std::string App;  // "kind · name", or the kind alone
  std::string ChooseURL;
  std::string Endpoint;      // network scan: name (or address) and port
  std::string EndpointAddr;  // network scan: address and port
  std::optional<TaskRow> Task;
  std::string TaskCertID;

  // No agent, but an endpoint.
  bool FromScan() const;
  // A task covers it, is not held and its deploy status is "ok".
  bool Deployed() const;
  // App before the first " · " (all of it without one).
  std::string UseKind() const;
  // App after the first " · " ("" without one).
  std::string UseName() const;
};

// Deployed uses of one kind.
struct FoundKindUses {
  std::string Kind;
  std::vector<FoundUse> Uses;

  // UseName of use when set, else Kind.
  std::string Label(const FoundUse& use) const;
  // Kind + " · " when some use has a name, else "".
  std::string Prefix() const;
};

// The uses of one found certificate on one agent.
struct FoundUseGroup {
  std::string AgentID;
  std::string AgentName;
  std::vector<FoundUse> Open;
  std::vector<FoundKindUses> Deployed;
};

// One certificate found on hosts, keyed by its thumbprint.
struct FoundCert {
  std::string Thumbprint;
  std::string Subject;
  std::string Issuer;
  std::vector<std::string> Names;
  base::Time NotAfter;
  bool SelfSigned = false;
  std::int64_t Internal = 0;
  std::string Status;  // "missing", "covered", "done", "quorvane" or "internal"
  std::string MatchID;
  std::string MatchName;
  std::string CreateURL;
  std::vector<FoundUse> Uses;

  struct ShortNames {
    std::vector<std::string> Names;
    std::int64_t More = 0;
  };
  // All names when there are at most 4, else the first 4 and how many are left out.
  ShortNames NamesShort() const;
  // Status "done" or "quorvane".
  bool Settled() const;
  struct Count {
    std::int64_t Done = 0;
    std::int64_t Total = 0;
  };
  // Over the uses with an agent: how many there are, how many are deployed.
  Count Progress() const;
  // Done × 100 / total, truncated; 0 without agent uses.
  std::int64_t ProgressPercent() const;
  // Uses by agent in the order of first use (each agentless use alone);
  // groups with open uses first, otherwise in that order.
  std::vector<FoundUseGroup> UseGroups() const;
};

// The found-certificates page.
struct FoundData {
  std::vector<FoundCert> Certs;
  std::map<std::string, std::int64_t> Counts;
  bool ShowAll = false;
  bool ShowDone = false;
  std::string Ranges;
  bool ScanRunning = false;
  base::Time LastScan;
  std::string Flash;
  // The page answers the scan panel's own form ("Save ranges", "Scan now"):
  // the panel stays unfolded on the ranges just sent.
  bool ScanAnswer = false;
  // The findings of a view kept for many requests, shared instead of copied
  // into each (the copy cost as much as writing the page); when set, they
  // stand for Certs and Counts.
  std::shared_ptr<const FoundData> Shared;

  const std::vector<FoundCert>& Findings() const { return Shared ? Shared->Certs : Certs; }
  const std::map<std::string, std::int64_t>& StatusCounts() const { return Shared ? Shared->Counts : Counts; }
  // "internal" only with ShowAll, "done" and "quorvane" only with ShowDone.
  bool Visible(const FoundCert& cert) const;
  std::int64_t VisibleCount() const;
  // Counts of "done" plus "quorvane".
  std::int64_t Settled() const;
  bool HasLastScan() const;
  // "/certificates/found" with "all=1" and "done=1" for the flags that are set.
  std::string FilterURL(bool all, bool done) const;
};

// An instant as decimal Unix nanoseconds; it names one inventory scan.
std::string ScanStamp(base::Time t);
// "app=<index>&scan=<stamp>", values query-escaped.
std::string FindQuery(std::int64_t index, std::string_view scan_stamp);

// The short keys of the open findings (status "covered" or "missing"): the
// first 12 characters of each thumbprint, in list order, repeats kept.
std::vector<std::string> FoundOpenKeys(const std::vector<FoundCert>& certs);

// The found-certificates page: the seen-keys marker, the head, the notice,
// the network scan panel (operators only), the status tiles and the card
// with the filter links and the rows of the visible findings. clock gives
// the expiry colours and must outlive the component.
html::Component FoundCertificatesPage(const base::Context& ctx, const base::Clock& clock, User user, FoundData data);

// The found badge: one span holding the number of keys (not empty), with
// the keys for the page frame's seen-keys script. No page frame.
html::Component FoundBadge(const base::Context& ctx, std::vector<std::string> keys);

// Badge classes of a found certificate's status.
std::string_view foundBadgeClass(std::string_view status);
// "" when unset; "text-crit" below 14 days left (or expired); "text-warn"
// below 30 days; else "text-slate-300".
std::string_view foundExpiryClass(const FoundCert& cert, const base::Clock& clock);

}  // namespace quorvane::web::views
