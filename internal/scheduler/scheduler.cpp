#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "scheduler/fibers.h"
#include "scheduler/timing_internal.h"

namespace quorvane::scheduler {
namespace {

constexpr std::string_view kActor = "scheduler";

base::Duration OrDefault(base::Duration d, base::Duration fallback) { return d > base::Duration::zero() ? d : fallback; }


std::string DateText(base::Time t) {
  base::CivilTime c = base::ToUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day);
}

}  // namespace

Scheduler::Scheduler(Deps deps, const base::Clock& clock)
    : certs_(*deps.Certs),
      history_(deps.History),
      audit_(deps.Audit),
      logger_(deps.Logger ? std::move(deps.Logger) : logging::New("info", "text")),
      renew_(std::move(deps.Renew)),
      notify_(std::move(deps.Notify)),
      interval_(OrDefault(deps.Interval, std::chrono::hours(1))),
      baseBackoff_(OrDefault(deps.BaseBackoff, std::chrono::minutes(5))),
      maxBackoff_(OrDefault(deps.MaxBackoff, std::chrono::hours(6))),
      maxConcurrent_(deps.MaxConcurrent > 0 ? deps.MaxConcurrent : kMaxConcurrentRenewals),
      clock_(clock) {}

Scheduler::~Scheduler() { stopWorkers(); }

void Scheduler::Run(const base::Context& ctx) {
  logger_->Info("renewal scheduler started", {{"interval", base::FormatDuration(interval_)}});
  {
    base::MutexLock lock(queueMu_);
    stopping_ = false;
  }
  base::Time next_tick = base::Plus(clock_.Now(), interval_);
  setNextScan(base::Plus(clock_.Now(), interval_));
  tick(ctx);
  if (pass_hook_) pass_hook_();
  while (true) {
    base::WaitOutcome out = base::WaitUntil(ctx, clock_, next_tick, &wake_);
    if (out == base::WaitOutcome::Done) break;
    if (out == base::WaitOutcome::Elapsed) {
      base::Time now = clock_.Now();
      // Like a ticker that fell behind: one tick for all that were missed,
      // and the next one keeps the phase.
      auto missed = (now - next_tick) / interval_;
      next_tick = base::Plus(next_tick, interval_ * (missed + 1));
      setNextScan(base::Plus(now, interval_));
    }
    tick(ctx);
    if (pass_hook_) pass_hook_();
  }
  stopWorkers();
  logger_->Info("renewal scheduler stopped");
}

void Scheduler::Wake() { wake_.Notify(); }

void Scheduler::SetPassHookForTest(std::function<void()> hook) { pass_hook_ = std::move(hook); }

std::optional<base::Time> Scheduler::RenewingSince(std::string_view cert_id) const {
  base::MutexLock lock(inflightMu_);
  auto it = inflight_.find(cert_id);
  if (it == inflight_.end()) return std::nullopt;
  return it->second;
}

scheduler::Status Scheduler::Status() const {
  base::MutexLock lock(mu_);
  return {.LastScan = lastScan_, .NextScan = nextScan_, .Renewing = renewing_};
}

void Scheduler::tick(const base::Context& ctx) {
  if (!renew_) return;
  {
    base::MutexLock lock(mu_);
    lastScan_ = clock_.Now();
  }
  base::Time now = clock_.Now();
  keepRenewalTimes(ctx);
  // Each row is judged while the store hands it out: a renewal records its
  // outcome in the row before it leaves inflight_, and cannot write while
  // this read holds the connection, so a row read as due is either still
  // renewing here or not renewed yet. Only the IDs taken on are copied.
  std::vector<std::string> taken;
  auto read = certs_.EachRenewable(ctx, now, [&](const store::RenewalCandidate& cert) -> Result<void> {
    if (!due(cert, now)) return Ok();
    base::MutexLock lock(inflightMu_);
    if (auto held = unstored_.find(cert.ID); held != unstored_.end() && held->second.NextAttemptAt > now) return Ok();
    if (inflight_.emplace(cert.ID, now).second) taken.emplace_back(cert.ID);  // else still renewing
    return Ok();
  });
  // Those taken on before a failing read are due all the same.
  if (!taken.empty()) {
    addRenewing(static_cast<std::int64_t>(taken.size()));
    enqueue(ctx, std::move(taken));
  }
  if (!read) {
    logger_->Error("list renewable certificates", {{"error", read.error()}});
    return;
  }
  checkExpiring(ctx, now);
}

void Scheduler::keepRenewalTimes(const base::Context& ctx) {
  // Rows new or changed since the last pass get their renewal time worked
  // out once, so a pass compares numbers instead of reading dates.
  auto unknown = certs_.ListRenewAtUnknown(ctx);
  if (!unknown) {
    logger_->Error("list certificates without renewal time", {{"error", unknown.error()}});
    return;
  }
  for (auto& cert : *unknown) cert.RenewAt = renewAt(cert);
  auto kept = certs_.KeepRenewAt(ctx, *unknown);
  if (!kept) logger_->Error("keep renewal times", {{"error", kept.error()}});
}

void Scheduler::enqueue(const base::Context& ctx, std::vector<std::string> ids) {
  base::MutexLock lock(queueMu_);
  for (auto& id : ids) queue_.push_back(std::move(id));
  while (workers_ < maxConcurrent_ && workers_ < live_ + static_cast<int>(queue_.size())) {
    ++workers_;
    threads_.emplace_back([this, ctx] { work(ctx); });
  }
  for (base::Notifier* w : workerWakes_) w->Signal();
  queueCv_.notify_all();
}

void Scheduler::work(const base::Context& ctx) {
  // Each renewal runs as a fiber of this thread: while it waits for its CA
  // the thread runs the others, so the renewals under way are not bounded
  // by the threads (at most maxConcurrent_), and a pass's renewals start at
  // once.
  base::Notifier wake;
  fiberHost host(wake);
  std::unique_lock<base::Mutex> lock(queueMu_);
  workerWakes_.push_back(&wake);
  while (true) {
    // Its share of the line, one at a time, so the renewals spread over the threads.
    while (!queue_.empty() && host.Live() * workers_ <= live_ + static_cast<int>(queue_.size())) {
      std::string id = std::move(queue_.front());
      queue_.pop_front();
      ++live_;
      lock.unlock();
      host.Start([this, &ctx, id = std::move(id)] { renewQueued(ctx, id); });
      lock.lock();
    }
    if (host.Live() == 0) {
      if (stopping_ && queue_.empty()) break;
      queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      continue;
    }
    lock.unlock();
    host.Step();
    lock.lock();
  }
  std::erase(workerWakes_, &wake);
}

void Scheduler::renewQueued(const base::Context& ctx, const std::string& id) {
  if (ctx.Done()) {
    // Shutting down: an order not begun is left for the next start.
    finish(id, false);
  } else {
    {
      base::MutexLock in(inflightMu_);
      inflight_[id] = clock_.Now();
    }
    // The pass read only what the due rule needs; the order needs the row.
    auto full = certs_.Get(ctx, id);
    if (full) {
      process(ctx, *full);
    } else {
      // A row deleted since the pass is simply gone.
      if (!full.error().Is(store::ErrNoRows)) {
        logger_->Error("read certificate to renew", {{"id", id}, {"error", full.error()}});
      }
      finish(id, false);
    }
  }
  base::MutexLock lock(queueMu_);
  --live_;
}

void Scheduler::stopWorkers() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(queueMu_);
    stopping_ = true;
    threads.swap(threads_);
    for (base::Notifier* w : workerWakes_) w->Signal();
  }
  queueCv_.notify_all();
  for (auto& t : threads) t.join();
  base::MutexLock lock(queueMu_);
  workers_ = 0;
}

void Scheduler::process(const base::Context& ctx, const store::Certificate& cert) {
  logger_->Info("renewing certificate", {{"id", cert.ID}, {"common_name", cert.CommonName}});
  auto result = renew_(ctx, cert);
  std::int64_t retries = cert.RetryCount;
  {
    base::MutexLock lock(inflightMu_);
    if (auto held = unstored_.find(cert.ID); held != unstored_.end()) {
      retries = std::max(retries, held->second.RetryCount);
    }
  }
  bool wake = false;
  if (!result && ctx.Done()) {
    // Stopped with the server: no failure of the certificate, so no back-off
    // and no notice; the row stays due for the next start.
    logger_->Info("renewal interrupted by shutdown", {{"id", cert.ID}});
  } else if (!result) {
    processFailure(ctx, cert, retries, result.error());
  } else {
    wake = processSuccess(ctx, cert, retries, result->NotAfter);
  }
  finish(cert.ID, wake);
}

void Scheduler::processFailure(const base::Context& ctx, const store::Certificate& cert, std::int64_t retries,
                               const Error& err) {
  std::int64_t attempt = retries + 1;
  base::Time next = base::Plus(clock_.Now(), backoff(retries, baseBackoff_, maxBackoff_));
  logger_->Error("renewal failed", {{"id", cert.ID},
                                    {"common_name", cert.CommonName},
                                    {"attempt", attempt},
                                    {"next_attempt", base::FormatRFC3339(next)},
                                    {"error", err}});
  std::string msg = i18n::ErrorText(err).Encode();
  // As on success: the row and its records in one transaction.
  auto marked = certs_.RecordFailed(ctx, cert.ID, err.Message(), msg, attempt, next, [&](store::Tx& tx) {
    return record(tx,
                  {.CertificateID = cert.ID, .Event = std::string(store::kEventRenewFailed),
                   .Detail = err.Message(), .DetailMsg = msg},
                  {.Actor = std::string(kActor), .Action = "certificate.renew_failed", .Target = cert.CommonName,
                   .Detail = err.Message(), .DetailMsg = msg});
  });
  if (!marked) logger_->Error("persist renewal failure", {{"id", cert.ID}, {"error", marked.error()}});
  {
    base::MutexLock lock(inflightMu_);
    if (marked) {
      unstored_.erase(cert.ID);
    } else {
      unstored_[cert.ID] = {.RetryCount = attempt, .NextAttemptAt = next};
    }
  }
  // Only the first failure of a run is news; the end of the run is reported on success.
  if (retries == 0) {
    dispatch(ctx, {.Trigger = std::string(kTriggerRenewFailed), .CertID = cert.ID, .CommonName = cert.CommonName,
                   .Detail = err.Message(), .DetailText = msg, .NotAfter = cert.NotAfter});
  }
}

bool Scheduler::processSuccess(const base::Context& ctx, const store::Certificate& cert, std::int64_t retries,
                               base::Time not_after) {
  {
    base::MutexLock lock(inflightMu_);
    unstored_.erase(cert.ID);
  }
  std::string event(base::IsZero(cert.LastRenewedAt) ? store::kEventIssued : store::kEventRenewed);
  std::string until = base::FormatRFC3339(not_after);
  // The row, its history and the audit entry are written in one transaction,
  // so a renewal costs the store one commit for its outcome.
  auto changed = certs_.RecordRenewed(ctx, cert, not_after, [&](store::Tx& tx) {
    return record(tx,
                  {.CertificateID = cert.ID, .Event = event, .Detail = "valid until " + until,
                   .DetailMsg = i18n::TextOf("msg.history.valid_until", i18n::TimeArg(not_after)).Encode(),
                   .NotAfter = not_after},
                  {.Actor = std::string(kActor), .Action = "certificate." + event, .Target = cert.CommonName});
  });
  bool stale = changed && changed->has_value();
  if (!changed) {
    logger_->Error("persist renewal success", {{"id", cert.ID}, {"error", changed.error()}});
  } else if (stale) {
    logger_->Info("certificate changed while it was ordered; the new definition is ordered next",
                  {{"id", cert.ID}, {"common_name", cert.CommonName}, {"ca", (*changed)->CADirURL}});
  }
  logger_->Info("certificate renewed", {{"id", cert.ID}, {"common_name", cert.CommonName}, {"not_after", until}});
  dispatch(ctx, {.Trigger = event, .CertID = cert.ID, .CommonName = cert.CommonName, .NotAfter = not_after});
  if (retries > 0) {
    dispatch(ctx, {.Trigger = std::string(kTriggerRenewFailed), .Resolved = true, .CertID = cert.ID,
                   .CommonName = cert.CommonName, .NotAfter = not_after});
  }
  return stale;
}

void Scheduler::finish(const std::string& id, bool wake) {
  {
    base::MutexLock lock(inflightMu_);
    inflight_.erase(id);
  }
  if (wake) wake_.Notify();
  addRenewing(-1);
}

void Scheduler::record(const base::Context& ctx, store::HistoryEntry history, store::AuditEntry audit) {
  if (history_) {
    std::string cert_id = history.CertificateID;
    if (auto added = history_->Add(ctx, std::move(history)); !added) {
      logger_->Error("write history", {{"certificate_id", cert_id}, {"error", added.error()}});
    }
  }
  if (audit_ && !audit.Action.empty()) {
    std::string action = audit.Action;
    if (auto added = audit_->Add(ctx, std::move(audit)); !added) {
      logger_->Error("write audit", {{"action", action}, {"error", added.error()}});
    }
  }
}

Result<void> Scheduler::record(store::Tx& tx, store::HistoryEntry history, store::AuditEntry audit) {
  // A history row the engine refuses (its certificate was deleted during the
  // order) is logged and left out, and the audit entry is still written; any
  // other failure ends the transaction.
  if (history_) {
    std::string cert_id = history.CertificateID;
    if (auto added = history_->Add(tx, std::move(history)); !added) {
      logger_->Error("write history", {{"certificate_id", cert_id}, {"error", added.error()}});
      if (!added.error().Is(store::ErrConstraint)) return added;
    }
  }
  if (audit_ && !audit.Action.empty()) {
    std::string action = audit.Action;
    if (auto added = audit_->Add(tx, std::move(audit)); !added) {
      logger_->Error("write audit", {{"action", action}, {"error", added.error()}});
      if (!added.error().Is(store::ErrConstraint)) return added;
    }
  }
  return Ok();
}

void Scheduler::dispatch(const base::Context& ctx, const Notice& notice) {
  if (notify_) notify_(ctx, notice);
}

void Scheduler::checkExpiring(const base::Context& ctx, base::Time now) {
  if (!notify_ || !history_) return;
  auto expiring = certs_.ListExpiringBefore(ctx, base::AddDate(now, 0, 0, kExpiryStages[0]));
  if (!expiring) {
    logger_->Error("list approaching-expiry certificates", {{"error", expiring.error()}});
    return;
  }
  // The warnings already given come in one read from the earliest stage on.
  std::vector<std::pair<const store::Certificate*, base::Time>> due;
  std::optional<base::Time> earliest;
  for (const auto& cert : *expiring) {
    if (std::optional<base::Time> stage = expiryStage(cert.NotAfter, now)) {
      due.emplace_back(&cert, *stage);
      earliest = earliest ? std::min(*earliest, *stage) : *stage;
    }
  }
  if (due.empty()) return;
  auto warned = history_->LatestEventsSince(ctx, store::kEventExpiring, *earliest);
  if (!warned) {
    logger_->Error("read expiry warnings", {{"error", warned.error()}});
    return;
  }
  for (const auto& [certp, stage] : due) {
    const store::Certificate& cert = *certp;
    // Entries keep whole seconds: one in the stage's second counts.
    if (auto it = warned->find(cert.ID); it != warned->end() && it->second >= base::FromUnix(base::ToUnix(stage))) {
      continue;
    }
    std::int64_t days = daysLeft(cert.NotAfter, now);
    logger_->Info("certificate expiry warning", {{"id", cert.ID}, {"common_name", cert.CommonName}, {"days", days}});
    record(ctx,
           {.CertificateID = cert.ID, .Event = std::string(store::kEventExpiring),
            .Detail = fmt::format("expires in {} days ({})", days, DateText(cert.NotAfter)),
            .DetailMsg = i18n::TextOf("msg.history.expires", days, i18n::DateArg(cert.NotAfter)).Encode(),
            .NotAfter = cert.NotAfter},
           {});
    dispatch(ctx, {.Trigger = std::string(kTriggerExpiring), .CertID = cert.ID, .CommonName = cert.CommonName,
                   .NotAfter = cert.NotAfter, .DaysLeft = days});
  }
}

void Scheduler::setNextScan(base::Time t) {
  base::MutexLock lock(mu_);
  nextScan_ = t;
}

void Scheduler::addRenewing(std::int64_t delta) {
  base::MutexLock lock(mu_);
  renewing_ += delta;
}

}  // namespace quorvane::scheduler
