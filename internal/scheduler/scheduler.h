#pragma once

// The renewal scheduler: the background loop that decides which
// certificates to order or renew, when, and how long to wait after a
// failure, and that warns as certificates approach their expiry.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "logging/logging.h"
#include "store/audit_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/history_repo.h"

namespace quorvane::scheduler {

// What a renewal gives back: the expiry of the certificate just issued.
struct RenewResult {
  base::Time NotAfter;
};

// Issues one certificate and stores its material before returning without
// error. Called from several renewal tasks at once.
using RenewFunc = std::function<Result<RenewResult>(const base::Context&, const store::Certificate&)>;

// Notice triggers.
inline constexpr std::string_view kTriggerIssued = "issued";
inline constexpr std::string_view kTriggerRenewed = "renewed";
inline constexpr std::string_view kTriggerRenewFailed = "renew_failed";
inline constexpr std::string_view kTriggerExpiring = "expiring";

// One event for the notification dispatcher.
struct Notice {
  std::string Trigger;
  // Set only on the renew_failed notice that ends a run of failures.
  bool Resolved = false;
  std::string CertID;
  std::string CommonName;
  // English failure text on a failure notice.
  std::string Detail;
  // The same text as encoded stored messages, so a channel reads it in its
  // own language; may be empty.
  std::string DetailText;
  // The new expiry after an issuance, the current one otherwise.
  base::Time NotAfter;
  // Whole days to expiry on an expiring notice.
  std::int64_t DaysLeft = 0;
};

// Receives notices, synchronously and possibly from several tasks at once;
// must be safe for concurrent calls.
using NotifyFunc = std::function<void(const base::Context&, const Notice&)>;

struct Status {
  base::Time LastScan;
  base::Time NextScan;
  std::int64_t Renewing = 0;
};

// Asks the scheduler for a pass soon; never blocks.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// Answers since when a certificate is being renewed.
class RenewalWatcher {
 public:
  virtual ~RenewalWatcher() = default;
  // When the certificate's renewal began (while it still waits in line:
  // when the pass took it on), or nullopt when none is under way.
  virtual std::optional<base::Time> RenewingSince(std::string_view cert_id) const = 0;
};

// Reports the last pass, the next pass and the renewals under way.
class SchedulerStatus {
 public:
  virtual ~SchedulerStatus() = default;
  virtual scheduler::Status Status() const = 0;
};

// At most this many threads run renewals unless Deps say otherwise, so
// thousands of due certificates do not cost thousands of threads. A renewal
// that waits for its CA (base::Pause) leaves its thread to the others, so
// the renewals under way are not bounded; one that blocks otherwise holds
// its thread, and the others of a pass wait in line for one.
inline constexpr int kMaxConcurrentRenewals = 32;

struct Deps {
  // Required: the candidates and the target of every outcome.
  const store::CertificateRepo* Certs = nullptr;
  // Without it no expiry warnings are made.
  const store::HistoryRepo* History = nullptr;
  const store::AuditRepo* Audit = nullptr;
  // Null: an info logger on standard error.
  std::shared_ptr<const logging::Logger> Logger;
  // Without it a pass does nothing at all.
  RenewFunc Renew;
  // Without it no notices and no expiry warnings.
  NotifyFunc Notify;
  // Zero or less: 1 hour, 5 minutes and 6 hours.
  base::Duration Interval{0};
  base::Duration BaseBackoff{0};
  base::Duration MaxBackoff{0};
  // Zero or less: kMaxConcurrentRenewals.
  int MaxConcurrent = 0;
};

// The renewal loop. Run drives it from one thread; Wake, RenewingSince and
// Status are safe from any thread. Each due certificate renews in a task of
// its own (on at most Deps::MaxConcurrent threads), never two for one
// certificate; every outcome is recorded in the row, the history and the
// audit log. Keeps nothing across restarts: back-off lives in the rows (in
// memory only while the store cannot record it).
class Scheduler final : public Waker, public RenewalWatcher, public SchedulerStatus {
 public:
  explicit Scheduler(Deps deps, const base::Clock& clock = base::RealClock::Get());
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Makes a pass at once, then one on every tick of the interval and after
  // every wake, until ctx ends; returns once every renewal task that had
  // begun has returned. Renewals still waiting in line are dropped then,
  // leaving their rows as they were.
  void Run(const base::Context& ctx);

  // Puts one request into the wake slot; a request already waiting absorbs it.
  void Wake() override;
  std::optional<base::Time> RenewingSince(std::string_view cert_id) const override;
  scheduler::Status Status() const override;

  // Called on the loop's thread after every pass, once its renewals are in
  // line, so tests count passes. Set it before Run.
  void SetPassHookForTest(std::function<void()> hook);

 private:
  void tick(const base::Context& ctx);
  void keepRenewalTimes(const base::Context& ctx);
  void process(const base::Context& ctx, const store::Certificate& cert);
  // retries: the failures in a row before this outcome (those the row holds
  // or, where it could not keep them, unstored_).
  void processFailure(const base::Context& ctx, const store::Certificate& cert, std::int64_t retries,
                      const Error& err);
  // Whether the definition changed during the order, so another pass is due.
  bool processSuccess(const base::Context& ctx, const store::Certificate& cert, std::int64_t retries,
                      base::Time not_after);
  void record(const base::Context& ctx, store::HistoryEntry history, store::AuditEntry audit);
  // The same within tx; a failure that ends the transaction is returned.
  Result<void> record(store::Tx& tx, store::HistoryEntry history, store::AuditEntry audit);
  void dispatch(const base::Context& ctx, const Notice& notice);
  void checkExpiring(const base::Context& ctx, base::Time now);
  void setNextScan(base::Time t);
  void addRenewing(std::int64_t delta);

  // The renewal line and its workers.
  void enqueue(const base::Context& ctx, std::vector<std::string> ids);
  void work(const base::Context& ctx);
  // One renewal taken from the line, on a fiber of a worker.
  void renewQueued(const base::Context& ctx, const std::string& id);
  // Ends a task: out of inflight, then the wake it asked for, then the count.
  void finish(const std::string& id, bool wake);
  void stopWorkers();

  const store::CertificateRepo& certs_;
  const store::HistoryRepo* history_;
  const store::AuditRepo* audit_;
  std::shared_ptr<const logging::Logger> logger_;
  RenewFunc renew_;
  NotifyFunc notify_;
  base::Duration interval_;
  base::Duration baseBackoff_;
  base::Duration maxBackoff_;
  int maxConcurrent_;
  const base::Clock& clock_;
  std::function<void()> pass_hook_;

  // Certificates with a renewal waiting or running, with the time it began.
  mutable base::Mutex inflightMu_;
  std::map<std::string, base::Time, std::less<>> inflight_ QV_GUARDED_BY(inflightMu_);
  // Failures the store could not record (a full disk, a read-only file):
  // their back-off and count are kept here until a write goes through, so
  // the certificate is retried after its delay, not at every pass, and its
  // failure notice goes out once per run.
  struct unstoredFailure {
    std::int64_t RetryCount = 0;
    base::Time NextAttemptAt;
  };
  std::map<std::string, unstoredFailure, std::less<>> unstored_ QV_GUARDED_BY(inflightMu_);

  base::Wake wake_;

  mutable base::Mutex mu_;
  base::Time lastScan_ QV_GUARDED_BY(mu_);
  base::Time nextScan_ QV_GUARDED_BY(mu_);
  std::int64_t renewing_ QV_GUARDED_BY(mu_) = 0;

  base::Mutex queueMu_;
  std::condition_variable_any queueCv_;
  // The IDs waiting for a worker; each reads its row when it starts.
  std::deque<std::string> queue_ QV_GUARDED_BY(queueMu_);
  int workers_ QV_GUARDED_BY(queueMu_) = 0;
  // Renewals taken from the line and not yet ended, on every worker.
  int live_ QV_GUARDED_BY(queueMu_) = 0;
  // What each worker sleeps on while its renewals wait.
  std::vector<base::Notifier*> workerWakes_ QV_GUARDED_BY(queueMu_);
  bool stopping_ QV_GUARDED_BY(queueMu_) = false;
  std::vector<std::thread> threads_ QV_GUARDED_BY(queueMu_);
};

}  // namespace quorvane::scheduler
