#pragma once

// The PRTG summary and documents, for the status code and its tests.
// Included by notify/*.cpp only.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "notify/sender.h"
#include "notify/status.h"
#include "store/channel_repo.h"

namespace quorvane::notify {

struct prtgValue {
  std::string Name;
  int Value = 0;
};

struct prtgSummary {
  int Level = 0;  // 0 OK, 1 warning, 2 error
  std::string Text;
  int FailedRenewals = 0;
  std::int64_t FailedDeployments = 0;
  int AgentsDown = 0;
  int NextDays = 0;
  bool HasNext = false;
  std::vector<prtgValue> Certs;
  std::vector<prtgValue> Agents;

  nlohmann::json advancedPayload(const Config& cfg) const;
};

// A state that was read, or the error of its read; held shared.
class readState {
 public:
  explicit readState(Result<std::shared_ptr<const Status>> state) : state_(std::move(state)) {}
  explicit operator bool() const { return state_.has_value(); }
  const Status& operator*() const { return **state_; }
  const Status* operator->() const { return state_->get(); }
  const Error& error() const { return state_.error(); }
  // The object itself: equal pointers are one read's state.
  const Status* Identity() const { return state_ ? state_->get() : nullptr; }

 private:
  Result<std::shared_ptr<const Status>> state_;
};

// One read of the state, and the pull documents made from it: pulls of one
// channel that share the read share its document too.
class statusRead {
 public:
  explicit statusRead(Result<std::shared_ptr<const Status>> state) : State(std::move(state)) {}
  const readState State;
  // The document for key (the channel and its configuration) at now, made
  // by make the first time it is asked for, and again when some
  // certificate's whole days left at now differ from those when it was made.
  std::string Document(const std::string& key, base::Time now, const std::function<std::string()>& make) const;
  // Takes over the documents of an earlier read whose state equals this
  // one's; documents of its own stay.
  void KeepDocumentsOf(const statusRead& earlier) const;

 private:
  struct document {
    std::string Body;
    base::Time MadeAt;
  };
  mutable std::mutex mu_;
  mutable std::map<std::string, document> docs_;
};

// Pulls that arrive together share one read of the state, as the store's
// single connection would run their reads one after another anyway. Each
// caller gets the result of a read that began after it asked, so an answer
// is never older than its request. A read that finds the state of the one
// before hands out that one again, with its documents.
class sharedStatusRead {
 public:
  std::shared_ptr<const statusRead> Get(const base::Context& ctx, const SharedStatusFunc& source);
  std::shared_ptr<const statusRead> Get(const base::Context& ctx, const StatusFunc& source);
  // Callers waiting for a read to finish.
  int WaitingForTest();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  int waiting_ = 0;
  std::shared_ptr<const statusRead> last_;
};

// A certificate's whole days left at now, as the summary counts them: the
// only way a summary depends on the time.
int daysLeft(base::Time not_after, base::Time now);
// Whether every issued certificate of st has as many whole days left at a as at b.
bool sameDaysLeft(const Status& st, base::Time a, base::Time b);
// An enabled pull channel and its configuration.
struct pullChannel {
  store::NotificationChannel Channel;
  Config Cfg;
};

// The warning and error limits in days.
std::pair<int, int> prtgDays(const Config& cfg);
prtgSummary summarize(const Status& st, const Config& cfg, base::Time now);
// The document of a state that cannot be read.
nlohmann::json prtgErrorDocument();
// JSON text holding only ASCII: other characters as lower-case \u escapes
// (surrogate pairs above U+FFFF).
std::string asciiJSON(const nlohmann::json& value);
// Judges a successful answer of a push receiver.
Result<void> checkPRTGAnswer(std::string_view content_type, std::string_view body);
// The simple push address: the stored one with value and text set.
Result<std::string> simplePushURL(std::string_view url, int level, std::string_view text);

}  // namespace quorvane::notify
