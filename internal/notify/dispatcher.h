#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "notify/channels.h"
#include "notify/endpoints.h"
#include "notify/event.h"
#include "notify/sender.h"
#include "notify/status.h"
#include "store/channel_repo.h"
#include "store/rule_repo.h"

namespace quorvane::crypto {
class Cipher;
}
namespace quorvane::logging {
class Logger;
}

namespace quorvane::notify {

struct httpClient;
class sharedStatusRead;
struct pullChannel;
template <class T>
class keptAtWrites;

// SendTest on no dispatcher.
inline constexpr Sentinel ErrUnavailable{"notifications are not available"};

struct DispatcherOptions {
  // Source of "now" for the limiter, rendering and the queue-full log.
  const base::Clock* Clock = &base::RealClock::Get();
  // Repeats of one message on one channel are held back this long; zero or less lets all pass.
  base::Duration Window = std::chrono::hours(1);
  // Delivery workers shared by all channels.
  std::size_t Workers = 8;
  // Jobs waiting per channel; a full queue drops the new job. Jobs share the
  // event and the channel record, so a full queue costs about a megabyte.
  std::size_t QueueLimit = 10000;
  // How long Stop keeps delivering queued jobs before it drops the rest.
  base::Duration DrainDeadline = std::chrono::seconds(10);
  std::string TelegramAPI = std::string(kTelegramAPI);
  // Certificates (PEM) that the channels' TLS connections trust besides the system's roots.
  std::string ExtraRootsPEM;
};

// Turns events into messages on the notification channels. One per server.
//
// Dispatch decides in the caller's task who hears of an event (rules, Also,
// the channels, the duplicate limiter) and queues one delivery per channel;
// a fixed pool of workers sends them, one at a time per channel in FIFO
// order, under the dispatcher's own context. Every public method is safe
// from any thread. A null Dispatcher* means no notifications: use the free
// functions below, which accept one.
class Dispatcher {
 public:
  // Either repository may be null (then Dispatch does nothing); cipher must
  // outlive the dispatcher; a null logger means a default one. Installs the
  // senders of the built-in channel types and starts the workers.
  Dispatcher(const store::ChannelRepo* channels, const store::RuleRepo* rules, const crypto::Cipher& cipher,
             std::shared_ptr<logging::Logger> logger, DispatcherOptions options = {});
  // Stops (as Stop does) if not yet stopped.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the sender of a channel type; replaces an earlier one.
  void SetSender(std::string type, std::shared_ptr<const Sender> sender);

  // Queues the event for every chosen channel and returns; never fails, does
  // no network I/O and never waits for a worker. Ends by hurrying the status push.
  void Dispatch(const base::Context& ctx, const Event& ev);

  // Sends the test message to one channel (stored or not) at once, bypassing
  // rules, the enabled flag, the limiter and the queue; records the outcome
  // when the channel has an ID. Returns the send error.
  Result<void> SendTest(const base::Context& ctx, const store::NotificationChannel& ch);

  // The configuration as a sealed JSON object with sorted keys.
  Result<std::string> EncodeConfig(const Config& cfg) const;
  // Unseals and decodes; fails with "decrypt channel config: ..." or
  // "decode channel config: ..." (also for any value that is not text).
  Result<Config> DecodeConfig(std::string_view sealed) const;

  // A non-blocking put into the one-slot wake of the status push.
  void PushStatusSoon();
  // The wake the status loop waits on.
  base::Wake& StatusWake() { return wake_; }

  const std::string& TelegramAPI() const { return options_.TelegramAPI; }

  // The bot's first name and user name (getMe). Fails with
  // "telegram channel: bot_token required", a TelegramError or the
  // transport's error with the token masked.
  Result<std::pair<std::string, std::string>> TelegramBot(const base::Context& ctx, std::string_view token);
  // The chats of the bot's pending updates, each once, sorted by lower-case
  // title. Updates are not confirmed, so a later call sees them again.
  Result<std::vector<TelegramChat>> TelegramChats(const base::Context& ctx, std::string_view token);

  // The source of the state that PRTG channels report (the store's, through
  // RepoStatus). Without one nothing is pushed and pulls get the error document.
  void SetStatusSource(StatusFunc source);
  // The same over the store; pulls of an unchanged store then share one
  // state without a copy.
  void SetStatusSource(RepoStatus source);

  // The PRTG push loop: a pass at once, then every 5 minutes and 2 seconds
  // after a wake (PushStatusSoon), until ctx ends. Returns at once without a
  // channel repository or a status source. Run it once per server.
  void RunStatus(const base::Context& ctx);

  // The pull answer for the key of GET /prtg/{key}: the ASCII JSON document
  // and true, or empty text and false when no enabled pull channel has this
  // key (also for a key of the wrong form, checked before anything is read).
  // Thread-safe; any number may run at once.
  std::pair<std::string, bool> PullStatus(const base::Context& ctx, std::string_view key);

  // Stops accepting jobs, delivers queued ones until the drain deadline,
  // drops and counts the rest, and joins the workers. Called by the server
  // run before the database closes. Idempotent.
  void Stop();

  // Blocks until no job is queued or in flight, or timeout passes; returns
  // whether the queues are idle.
  bool WaitIdleForTest(base::Duration timeout);

 private:
  struct State;
  Result<void> deliver(const base::Context& ctx, const store::NotificationChannel& ch, const Event& ev);
  void writeOutcomes(const store::NotificationChannel& ch, bool succeeded, const std::optional<Error>& last_failure) const;
  Result<void> send(const base::Context& ctx, const store::NotificationChannel& ch, const Event& ev) const;
  void record(const base::Context& ctx, const store::NotificationChannel& ch, const Result<void>& outcome) const;
  // Queues one job per channel, all sharing ev, under one hold of the queues' lock.
  void enqueue(const base::Context& ctx, const std::vector<std::shared_ptr<const store::NotificationChannel>>& channels,
               const std::shared_ptr<const Event>& ev);
  void worker();
  friend class prtgSender;
  Result<void> pushConfig(const base::Context& ctx, const Config& cfg) const;
  Result<void> pushStatus(const base::Context& ctx, const store::NotificationChannel& ch) const;
  void pushAll(const base::Context& ctx) const;
  SharedStatusFunc statusSource() const;

  std::optional<store::ChannelRepo> channels_;
  std::optional<store::RuleRepo> rules_;
  const crypto::Cipher& cipher_;
  std::shared_ptr<logging::Logger> logger_;
  DispatcherOptions options_;
  base::Wake wake_;
  std::shared_ptr<const httpClient> http_;
  mutable base::Mutex status_mu_;
  SharedStatusFunc status_ QV_GUARDED_BY(status_mu_);
  std::shared_ptr<sharedStatusRead> reads_;
  // The enabled pull channels, so pulls between writes do not list and
  // unseal every channel again.
  std::shared_ptr<keptAtWrites<std::vector<pullChannel>>> pulls_;
  std::unique_ptr<State> state_;
};

// The same operations on a dispatcher that may be absent.
void Dispatch(Dispatcher* d, const base::Context& ctx, const Event& ev);
// ErrUnavailable without a dispatcher.
Result<void> SendTest(Dispatcher* d, const base::Context& ctx, const store::NotificationChannel& ch);
void PushStatusSoon(Dispatcher* d);

}  // namespace quorvane::notify
