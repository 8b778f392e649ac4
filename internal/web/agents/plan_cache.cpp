#include "web/agents/plan_cache_internal.h"

#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"

namespace quorvane::web {

namespace {

// A report of 2,000 applications has some 700 kB of text and takes several
// times that decoded; the reports of a few dozen such agents stay within this.
constexpr std::size_t kKeptReportBytes = 32 * 1024 * 1024;
// Reports that hold little (or did not decode) are bounded by number.
constexpr std::size_t kKeptReports = 64;
// A plan of 2,000 applications holds some 5 MB of rows.
constexpr std::size_t kKeptPlans = 8;

}  // namespace

planReport::planReport(discover::Report report)
    : Report(std::move(report)), Shared(sharedFiles(Report.Apps)), Claimed(claimedTargets(Report.Apps)) {
  Apps.reserve(Report.Apps.size());
  for (const discover::App& a : Report.Apps) {
    app facts{.Names = certNames(a), .BestNames = a.Hosts, .Key = appKey(a)};
    if (a.Cert && !a.Cert->SelfSigned) {
      facts.BestNames.insert(facts.BestNames.end(), a.Cert->DNSNames.begin(), a.Cert->DNSNames.end());
    }
    Apps.push_back(std::move(facts));
  }
  for (const auto& [file, members] : Shared) {
    std::vector<std::string>& names = SharedNames[file];
    std::unordered_set<std::string_view> seen;
    for (auto pos : members) {
      for (const std::string& n : Apps[pos].Names) {
        if (seen.insert(n).second) names.push_back(n);
      }
    }
  }
}

planCerts::planCerts(std::vector<store::Certificate> certs) : Certs(std::move(certs)), Index(Certs) {
  ByID.reserve(Certs.size());
  for (const auto& c : Certs) ByID.emplace(c.ID, &c);
}

namespace {

// The kept list with the changed rows in place of their earlier versions,
// in the list's order (common name, then ID) for the index's ties.
std::vector<store::Certificate> merged(const std::vector<store::Certificate>& kept,
                                       std::vector<store::Certificate> changed) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(changed.size());
  for (const auto& c : changed) ids.insert(c.ID);
  auto before = [](const store::Certificate& a, const store::Certificate& b) {
    return std::tie(a.CommonName, a.ID) < std::tie(b.CommonName, b.ID);
  };
  std::vector<store::Certificate> out;
  out.reserve(kept.size() + changed.size());
  auto next = changed.begin();
  for (const auto& c : kept) {
    if (ids.contains(c.ID)) continue;
    while (next != changed.end() && before(*next, c)) out.push_back(std::move(*next++));
    out.push_back(c);
  }
  while (next != changed.end()) out.push_back(std::move(*next++));
  return out;
}

}  // namespace

std::shared_ptr<const planCerts> planCertCache::Current(const base::Context& ctx,
                                                        const store::CertificateRepo& certs) {
  // The counter is read before the rows: a write after it moves it on, so
  // a snapshot is never newer in name than in content.
  auto count = certs.NamesChangeCount(ctx);
  std::shared_ptr<const planCerts> kept;
  std::int64_t stamp = 0;
  std::int64_t removed = 0;
  {
    base::MutexLock lock(mu_);
    if (count && count_ == *count && snapshot_) return snapshot_;
    kept = snapshot_;
    stamp = stamp_;
    removed = removed_;
  }
  bool complete = count.has_value();
  auto changes = certs.NamesChangedSince(ctx, kept ? std::optional(stamp) : std::nullopt);
  // A deleted row leaves nothing stamped: the list is read whole.
  if (changes && kept && changes->Removed != removed) {
    kept = nullptr;
    changes = certs.NamesChangedSince(ctx, std::nullopt);
  }
  std::vector<store::Certificate> list;
  if (!changes) {
    complete = false;
  } else if (kept) {
    list = merged(kept->Certs, std::move(changes->Changed));
  } else {
    list = std::move(changes->Changed);
  }
  auto snapshot = std::make_shared<const planCerts>(std::move(list));
  // The snapshot replaced is freed after the lock, where it holds up no reader.
  std::shared_ptr<const planCerts> replaced;
  if (complete) {
    base::MutexLock lock(mu_);
    // A reader that was slower with an older list leaves the newer one.
    if (!count_ || *count >= *count_) {
      count_ = *count;
      stamp_ = changes->Stamp;
      removed_ = changes->Removed;
      replaced = std::exchange(snapshot_, snapshot);
    }
  }
  return snapshot;
}

std::shared_ptr<const planReport> planReportCache::Current(const base::Context& ctx,
                                                                 const store::AgentRepo& agents,
                                                                 std::string_view agent_id,
                                                                 const logging::Logger& log) {
  const std::string id(agent_id);
  auto state = agents.ReadInventoryState(ctx, id);
  if (!state) {
    log.Error("read agent scan result", {{"agent", id}, {"error", state.error()}});
    return nullptr;
  }
  // Every stored report comes with its time: without one there is no text to read.
  if (base::IsZero(state->At)) return nullptr;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.Rev == state->Rev && it->second.At == state->At) {
      it->second.LastUse = ++uses_;
      return it->second.Report;
    }
  }

  // Time and revision are read with the text, so the entry names what it holds.
  auto stored = agents.ReadInventory(ctx, id);
  if (!stored) {
    log.Error("read agent scan result", {{"agent", id}, {"error", stored.error()}});
    return nullptr;
  }
  entry fresh{.At = stored->At, .Rev = stored->Rev, .Bytes = 0, .LastUse = 0, .Report = nullptr};
  if (!stored->JSON.empty()) {
    auto decoded = discover::DecodeReport(stored->JSON);
    if (decoded) {
      decoded->EnforceTrust();
      fresh.Bytes = stored->JSON.size();
      fresh.Report = std::make_shared<const planReport>(std::move(*decoded));
    } else {
      log.Error("decode agent scan result", {{"agent", id}, {"error", decoded.error()}});
    }
  }
  std::shared_ptr<const planReport> out = fresh.Report;

  // Reports replaced or dropped are freed after the lock.
  std::vector<std::shared_ptr<const planReport>> dropped;
  base::MutexLock lock(mu_);
  auto [it, added] = entries_.try_emplace(id);
  // A reader that was slower with an older report leaves the newer one.
  if (!added && it->second.Rev > fresh.Rev) return out;
  fresh.LastUse = ++uses_;
  replace(it, std::move(fresh), dropped);
  return out;
}

void planReportCache::Stored(std::string_view agent_id, base::Time at, std::int64_t rev, std::size_t bytes,
                             discover::Report report) {
  const std::string id(agent_id);
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.Rev >= rev) return;
  }
  // As a view keeps what it decoded from the stored text.
  report.EnforceTrust();
  entry fresh{.At = at,
              .Rev = rev,
              .Bytes = bytes,
              .LastUse = 0,
              .Report = std::make_shared<const planReport>(std::move(report))};
  // Whatever is not kept is freed after the lock.
  std::vector<std::shared_ptr<const planReport>> dropped;
  base::MutexLock lock(mu_);
  auto it = entries_.find(id);
  // Dropped, or a view or upload kept a newer report in between.
  if (it == entries_.end() || it->second.Rev >= rev) return;
  // An upload is no view: the entry keeps its place in the order of use.
  fresh.LastUse = it->second.LastUse;
  replace(it, std::move(fresh), dropped);
}

void planReportCache::replace(std::unordered_map<std::string, entry>::iterator it, entry fresh,
                              std::vector<std::shared_ptr<const planReport>>& dropped) {
  bytes_ -= it->second.Bytes;
  bytes_ += fresh.Bytes;
  dropped.push_back(std::exchange(it->second, std::move(fresh)).Report);
  trim(it->first, dropped);
}

void planReportCache::trim(const std::string& keep, std::vector<std::shared_ptr<const planReport>>& dropped) {
  while (entries_.size() > 1 && (bytes_ > kKeptReportBytes || entries_.size() > kKeptReports)) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != keep && (oldest == entries_.end() || it->second.LastUse < oldest->second.LastUse)) oldest = it;
    }
    bytes_ -= oldest->second.Bytes;
    dropped.push_back(std::move(oldest->second.Report));
    entries_.erase(oldest);
  }
}

std::shared_ptr<const appPlans> planCache::Find(const planInputs& in) {
  base::MutexLock lock(mu_);
  auto it = byAgent_.find(in.AgentID);
  if (it == byAgent_.end() || !(it->second.In == in)) return nullptr;
  it->second.LastUse = ++uses_;
  return it->second.Plans;
}

void planCache::Keep(planInputs in, std::shared_ptr<const appPlans> plans) {
  // What is replaced or dropped is freed after the lock.
  entry old;
  std::vector<entry> dropped;
  base::MutexLock lock(mu_);
  auto it = byAgent_.try_emplace(in.AgentID).first;
  old = std::exchange(it->second, entry{.In = std::move(in), .Plans = std::move(plans), .LastUse = ++uses_});
  while (byAgent_.size() > kKeptPlans) {
    auto oldest = byAgent_.end();
    for (auto e = byAgent_.begin(); e != byAgent_.end(); ++e) {
      if (oldest == byAgent_.end() || e->second.LastUse < oldest->second.LastUse) oldest = e;
    }
    dropped.push_back(std::move(oldest->second));
    byAgent_.erase(oldest);
  }
}

}  // namespace quorvane::web
