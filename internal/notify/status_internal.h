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

// One read of the state, and the pull documents made from it: pulls of one
// channel that share the read share its document too.
class statusRead {
 public:
  explicit statusRead(Result<Status> state) : State(std::move(state)) {}
  const Result<Status> State;
  // The document for key (the channel and its configuration), made by make
  // the first time it is asked for.
  std::string Document(const std::string& key, const std::function<std::string()>& make) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> docs_;
};

// Pulls that arrive together share one read of the state, as the store's
// single connection would run their reads one after another anyway. Each
// caller gets the result of a read that began after it asked, so an answer
// is never older than its request; nothing is kept for later callers.
class sharedStatusRead {
 public:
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
