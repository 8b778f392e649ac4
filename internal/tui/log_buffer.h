#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "logging/logging.h"

namespace quorvane::tui {

// The console's in-memory log: the last max lines the server's logger
// wrote. Thread-safe; the logger writes from any thread, the console reads.
class LogBuffer final : public logging::Writer {
 public:
  explicit LogBuffer(std::size_t max) : max_(max) {}

  // Takes every non-empty line of bytes (trailing line breaks removed,
  // carriage returns kept) and drops the oldest beyond max. Never fails.
  void Write(std::string_view bytes) override;
  // A copy of the kept lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  const std::size_t max_;
  mutable base::Mutex mu_;
  // A ring of max_ slots once full; head_ is the oldest line then.
  std::vector<std::string> lines_ QV_GUARDED_BY(mu_);
  std::size_t head_ QV_GUARDED_BY(mu_) = 0;
};

std::shared_ptr<LogBuffer> NewLogBuffer(std::size_t max);

}  // namespace quorvane::tui
