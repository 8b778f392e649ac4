#include "notify/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "logging/logging.h"
#include "notify/email_internal.h"
#include "notify/http_internal.h"
#include "notify/kept_internal.h"
#include "notify/limiter_internal.h"
#include "notify/render_internal.h"
#include "notify/status_internal.h"

namespace quorvane::notify {

namespace {

constexpr std::string_view kTypePRTG = "prtg";
constexpr auto kQueueFullLogGap = std::chrono::minutes(1);
// While a channel has more jobs waiting, its outcomes are written at most
// this often: the stored columns only keep the last sending and the last
// error, and one write per delivery would make the single database
// connection the bottleneck for every producer.
constexpr auto kRecordGap = std::chrono::seconds(1);

// One event fans out to several channels; the jobs share it.
struct Job {
  std::shared_ptr<const store::NotificationChannel> Channel;
  std::shared_ptr<const Event> Ev;
};

// Outcomes delivered but not yet written. Writing the last success and then,
// when the latest outcome failed, that failure leaves the row exactly as one
// write per delivery would.
struct Unrecorded {
  bool Succeeded = false;
  std::optional<Error> LastFailure;
  bool Empty() const { return !Succeeded && !LastFailure; }
  void Add(const Result<void>& outcome) {
    if (outcome) {
      Succeeded = true;
      LastFailure.reset();
    } else {
      LastFailure = outcome.error();
    }
  }
};

using SubscribedChannels = std::vector<std::shared_ptr<const store::NotificationChannel>>;

struct ChannelQueue {
  std::deque<Job> Jobs;
  bool InFlight = false;
  base::Time LastFullLog;
  std::size_t DroppedSinceLog = 0;
  Unrecorded Pending;
  std::shared_ptr<const store::NotificationChannel> PendingFor;  // the record Pending belongs to
  base::Time LastRecord;
};

}  // namespace

struct Dispatcher::State {
  State(base::Duration window, const base::Clock* clock) : lim(window, [clock] { return clock->Now(); }) {}

  limiter lim;

  base::Mutex senders_mu;
  std::unordered_map<std::string, std::shared_ptr<const Sender>> senders QV_GUARDED_BY(senders_mu);

  // The channels of each trigger (subscribed, or named by an enabled rule
  // for Also) as read at a store write count. Dispatches reuse them while
  // the count stands, so callers do not queue for the store's connection
  // behind every other dispatch and the workers' writes.
  keptAtWrites<SubscribedChannels> kept_subscribed;
  keptAtWrites<std::set<std::string>> kept_ruled;

  base::Mutex mu;
  std::condition_variable_any work_cv;
  std::condition_variable_any idle_cv;
  // By channel ID. Entries stay (channels are few) so the queue-full log keeps its pace.
  std::unordered_map<std::string, ChannelQueue> queues QV_GUARDED_BY(mu);
  // Channels with queued jobs and nothing in flight, in the order they became ready.
  std::deque<std::string> ready QV_GUARDED_BY(mu);
  std::size_t pending QV_GUARDED_BY(mu) = 0;  // queued plus in flight
  bool accepting QV_GUARDED_BY(mu) = true;
  bool drain_over QV_GUARDED_BY(mu) = false;
  bool stopped QV_GUARDED_BY(mu) = false;

  // The workers' context: never a caller's, cancelled when the drain ends.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::vector<std::thread> workers;
};

Dispatcher::Dispatcher(const store::ChannelRepo* channels, const store::RuleRepo* rules, const crypto::Cipher& cipher,
                       std::shared_ptr<logging::Logger> logger, DispatcherOptions options)
    : cipher_(cipher), logger_(std::move(logger)), options_(std::move(options)) {
  if (channels != nullptr) channels_.emplace(*channels);
  if (rules != nullptr) rules_.emplace(*rules);
  if (logger_ == nullptr) logger_ = logging::New("info", "text");
  if (options_.Clock == nullptr) options_.Clock = &base::RealClock::Get();
  if (options_.Workers == 0) options_.Workers = 1;
  state_ = std::make_unique<State>(options_.Window, options_.Clock);
  reads_ = std::make_shared<sharedStatusRead>();
  pulls_ = std::make_shared<keptAtWrites<std::vector<pullChannel>>>();
  auto http = std::make_shared<httpClient>();
  http->ExtraRootsPEM = options_.ExtraRootsPEM;
  http->TelegramAPI = options_.TelegramAPI;
  http_ = http;
  SetSender("email", newEmailSender(options_.ExtraRootsPEM));
  SetSender("teams", newTeamsSender(http_));
  SetSender("telegram", newTelegramSender(http_));
  SetSender("webhook", newWebhookSender(http_));
  SetSender("prtg", newPRTGSender(this));
  std::tie(state_->ctx, state_->cancel) = base::WithCancel(base::Context::Background());
  for (std::size_t i = 0; i < options_.Workers; ++i) state_->workers.emplace_back([this] { worker(); });
}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::SetSender(std::string type, std::shared_ptr<const Sender> sender) {
  base::MutexLock lock(state_->senders_mu);
  state_->senders[std::move(type)] = std::move(sender);
}

void Dispatcher::PushStatusSoon() { wake_.Notify(); }

void Dispatcher::Dispatch(const base::Context& ctx, const Event& ev) {
  if (!channels_ || !rules_) return;
  struct WakeOnExit {
    Dispatcher* d;
    ~WakeOnExit() { d->PushStatusSoon(); }
  } wake_on_exit{this};
  {
    base::MutexLock lock(state_->mu);
    if (!state_->accepting) return;
  }

  // Both counts are read before the rows: a write after them moves them
  // on, so what is kept is never older than the count it is kept under.
  const std::uint64_t writes = channels_->Writes() + rules_->Writes();
  auto subscribed_to = state_->kept_subscribed.Get(writes, ev.Trigger, [&]() -> Result<std::shared_ptr<const SubscribedChannels>> {
    // The trigger's channels in one read, so the producer holds the store's
    // single connection as briefly as possible.
    QV_ASSIGN_OR_RETURN(auto list, channels_->ListSubscribed(ctx, ev.Trigger));
    auto out = std::make_shared<SubscribedChannels>();
    out->reserve(list.size());
    std::set<std::string> seen;
    for (auto& ch : list) {
      if (seen.insert(ch.ID).second) out->push_back(std::make_shared<const store::NotificationChannel>(std::move(ch)));
    }
    return out;
  });
  if (!subscribed_to) {
    logger_->Error("notify: list rules", {{"trigger", ev.Trigger}, {"error", subscribed_to.error()}});
    return;
  }
  std::shared_ptr<const std::set<std::string>> also;
  if (!ev.Also.empty()) {
    auto ruled = state_->kept_ruled.Get(writes, ev.Also, [&]() -> Result<std::shared_ptr<const std::set<std::string>>> {
      QV_ASSIGN_OR_RETURN(auto list, rules_->ListByTrigger(ctx, ev.Also));
      auto ids = std::make_shared<std::set<std::string>>();
      for (auto& r : list) ids->insert(std::move(r.ChannelID));
      return ids;
    });
    if (!ruled) {
      logger_->Error("notify: list rules", {{"trigger", ev.Also}, {"error", ruled.error()}});
      return;
    }
    also = std::move(*ruled);
  }
  std::shared_ptr<const Event> shared;
  std::vector<std::shared_ptr<const store::NotificationChannel>> chosen;
  for (const auto& channel : **subscribed_to) {
    // The list holds each channel once; channels with an Also rule heard of the event there.
    if (also != nullptr && also->contains(channel->ID)) continue;
    if (!channel->Enabled || channel->Type == kTypePRTG) continue;
    if (!state_->lim.allow(LimiterKey(channel->ID, ev.Trigger, ev.Resolved, ev.CommonName))) {
      logger_->Debug("notify: suppressed duplicate",
                     {{"channel", channel->Name}, {"trigger", ev.Trigger}, {"cn", ev.CommonName}});
      continue;
    }
    if (shared == nullptr) shared = std::make_shared<const Event>(ev);
    chosen.push_back(channel);
  }
  if (!chosen.empty()) enqueue(ctx, chosen, shared);
}

void Dispatcher::enqueue(const base::Context& ctx,
                         const std::vector<std::shared_ptr<const store::NotificationChannel>>& channels,
                         const std::shared_ptr<const Event>& ev) {
  struct Dropped {
    std::shared_ptr<const store::NotificationChannel> Channel;
    std::size_t Count = 0;
  };
  std::vector<Dropped> to_report;
  std::size_t wakes = 0;
  {
    base::MutexLock lock(state_->mu);
    if (!state_->accepting) return;
    const base::Time now = options_.Clock->Now();
    for (const auto& channel : channels) {
      const std::string& id = channel->ID;
      ChannelQueue& q = state_->queues[id];
      if (q.Jobs.size() < options_.QueueLimit) {
        q.Jobs.push_back(Job{channel, ev});
        ++state_->pending;
        if (!q.InFlight && q.Jobs.size() == 1) {
          state_->ready.push_back(id);
          ++wakes;
        }
        continue;
      }
      ++q.DroppedSinceLog;
      if (!base::IsZero(q.LastFullLog) && now - q.LastFullLog < kQueueFullLogGap) continue;
      q.LastFullLog = now;
      to_report.push_back({channel, std::exchange(q.DroppedSinceLog, 0)});
    }
  }
  // Woken after the lock is given up, so a worker does not wake only to wait for it.
  for (std::size_t i = 0; i < wakes; ++i) state_->work_cv.notify_one();
  for (const auto& d : to_report) {
    logger_->Warn("notify: queue full",
                  {{"channel", d.Channel->Name}, {"trigger", ev->Trigger}, {"dropped", d.Count}});
    record(ctx, *d.Channel, Error(fmt::format("notification queue full: {} messages dropped", d.Count)));
  }
}

void Dispatcher::worker() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.work_cv.wait(lock, [&] { return s.drain_over || !s.ready.empty() || (!s.accepting && s.pending == 0); });
    if (s.drain_over || s.ready.empty()) return;
    std::string id = std::move(s.ready.front());
    s.ready.pop_front();
    ChannelQueue& q = s.queues[id];  // references into the map survive rehashing
    Job job = std::move(q.Jobs.front());
    q.Jobs.pop_front();
    q.InFlight = true;
    lock.unlock();
    Result<void> outcome = deliver(s.ctx, *job.Channel, *job.Ev);
    lock.lock();
    q.Pending.Add(outcome);
    q.PendingFor = job.Channel;
    // The channel stays in flight while its outcomes are written, so two
    // workers never write one channel's row out of order.
    const base::Time now = options_.Clock->Now();
    if (q.Jobs.empty() || s.drain_over || base::IsZero(q.LastRecord) || now - q.LastRecord >= kRecordGap) {
      Unrecorded pending = std::exchange(q.Pending, {});
      q.PendingFor.reset();
      q.LastRecord = now;
      lock.unlock();
      writeOutcomes(*job.Channel, pending.Succeeded, pending.LastFailure);
      lock.lock();
    }
    q.InFlight = false;
    --s.pending;
    if (!q.Jobs.empty()) {
      s.ready.push_back(id);
      s.work_cv.notify_one();
    }
    if (s.pending == 0) {
      s.idle_cv.notify_all();
      s.work_cv.notify_all();
    }
  }
}

Result<void> Dispatcher::deliver(const base::Context& ctx, const store::NotificationChannel& ch, const Event& ev) {
  auto outcome = send(ctx, ch, ev);
  if (!outcome) {
    logger_->Error("notify: send failed", {{"channel", ch.Name}, {"type", ch.Type}, {"error", outcome.error()}});
  } else {
    logger_->Info("notify: sent", {{"channel", ch.Name}, {"trigger", ev.Trigger}, {"resolved", ev.Resolved}});
  }
  return outcome;
}

void Dispatcher::writeOutcomes(const store::NotificationChannel& ch, bool succeeded,
                               const std::optional<Error>& last_failure) const {
  // Stored even when shutdown cancelled the send.
  const base::Context& ctx = base::Context::Background();
  if (succeeded) record(ctx, ch, Result<void>{});
  if (last_failure) record(ctx, ch, *last_failure);
}

Result<void> Dispatcher::send(const base::Context& ctx, const store::NotificationChannel& ch, const Event& ev) const {
  QV_ASSIGN_OR_RETURN(Config cfg, DecodeConfig(ch.ConfigEnc));
  Message msg = render(cfg, options_.Clock->Now(), ev);
  std::shared_ptr<const Sender> sender;
  {
    base::MutexLock lock(state_->senders_mu);
    if (auto it = state_->senders.find(ch.Type); it != state_->senders.end()) sender = it->second;
  }
  if (sender == nullptr) return Error("unknown channel type " + base::Quote(ch.Type));
  return sender->Send(ctx, Delivery{ch, cfg, msg});
}

void Dispatcher::record(const base::Context& ctx, const store::NotificationChannel& ch,
                        const Result<void>& outcome) const {
  if (ch.ID.empty() || !channels_) return;
  if (auto r = channels_->RecordResult(ctx, ch.ID, outcome); !r) {
    logger_->Warn("notify: store result", {{"channel", ch.Name}, {"error", r.error()}});
  }
}

Result<void> Dispatcher::SendTest(const base::Context& ctx, const store::NotificationChannel& ch) {
  auto outcome = send(ctx, ch, testEvent(options_.Clock->Now()));
  record(ctx, ch, outcome);
  return outcome;
}

Result<std::string> Dispatcher::EncodeConfig(const Config& cfg) const {
  std::string plain;
  try {
    // An object over std::map keeps its keys sorted.
    plain = nlohmann::json(cfg).dump();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("encode channel config: ") + e.what());
  }
  return cipher_.Encrypt(plain);
}

Result<Config> Dispatcher::DecodeConfig(std::string_view sealed) const {
  auto plain = cipher_.Decrypt(sealed);
  if (!plain) return Wrap("decrypt channel config", std::move(plain).error());
  auto doc = nlohmann::json::parse(plain->View(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("decode channel config: invalid JSON");
  if (!doc.is_object()) return Error("decode channel config: not a JSON object");
  Config cfg;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      return Error("decode channel config: the value of " + base::Quote(it.key()) + " is not text");
    }
    cfg.emplace(it.key(), it.value().get<std::string>());
  }
  return cfg;
}

void Dispatcher::Stop() {
  State& s = *state_;
  {
    base::MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.accepting = false;
    s.work_cv.notify_all();
  }
  auto [drain_ctx, drain_cancel] = base::WithTimeout(s.ctx, options_.DrainDeadline);
  std::size_t dropped = 0;
  // Outcomes of channels whose queue was cut while none of their jobs was in flight.
  std::vector<std::pair<std::shared_ptr<const store::NotificationChannel>, Unrecorded>> unwritten;
  {
    std::unique_lock lock(s.mu);
    s.idle_cv.wait_until(lock, *drain_ctx.Deadline(), [&] { return s.pending == 0; });
    s.drain_over = true;
    for (auto& [id, q] : s.queues) {
      dropped += q.Jobs.size();
      q.Jobs.clear();
      if (!q.InFlight && !q.Pending.Empty()) {
        unwritten.emplace_back(std::move(q.PendingFor), std::exchange(q.Pending, {}));
      }
    }
    s.ready.clear();
    s.pending -= dropped;
    s.work_cv.notify_all();
  }
  drain_cancel();
  for (const auto& [ch, pending] : unwritten) writeOutcomes(*ch, pending.Succeeded, pending.LastFailure);
  // Sends still in flight end with the workers' context.
  s.cancel();
  for (auto& t : s.workers) t.join();
  s.workers.clear();
  if (dropped > 0) logger_->Warn("notify: dropped on shutdown", {{"dropped", dropped}});
}

bool Dispatcher::WaitIdleForTest(base::Duration timeout) {
  std::unique_lock lock(state_->mu);
  return state_->idle_cv.wait_for(lock, timeout, [&] { return state_->pending == 0; });
}

void Dispatch(Dispatcher* d, const base::Context& ctx, const Event& ev) {
  if (d != nullptr) d->Dispatch(ctx, ev);
}

Result<void> SendTest(Dispatcher* d, const base::Context& ctx, const store::NotificationChannel& ch) {
  if (d == nullptr) return Error(ErrUnavailable);
  return d->SendTest(ctx, ch);
}

void PushStatusSoon(Dispatcher* d) {
  if (d != nullptr) d->PushStatusSoon();
}

Event testEvent(base::Time now) {
  Event ev;
  ev.Trigger = std::string(TriggerTest);
  ev.CommonName = "www.example.com";
  ev.Facts = {{std::string(FactDaysLeft), "14"}, {std::string(FactExpiresAt), base::FormatRFC3339(base::AddDate(now, 0, 0, 14))}};
  ev.Link = "/";
  return ev;
}

}  // namespace quorvane::notify
