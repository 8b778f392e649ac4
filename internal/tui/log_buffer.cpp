#include "tui/log_buffer.h"

namespace quorvane::tui {

void LogBuffer::Write(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  base::MutexLock lock(mu_);
  if (max_ == 0) return;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view line = bytes.substr(0, nl);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    if (line.empty()) continue;
    if (lines_.size() < max_) {
      lines_.emplace_back(line);
    } else {
      lines_[head_].assign(line);
      head_ = (head_ + 1) % max_;
    }
  }
}

std::vector<std::string> LogBuffer::Lines() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) out.push_back(lines_[(head_ + i) % lines_.size()]);
  return out;
}

std::shared_ptr<LogBuffer> NewLogBuffer(std::size_t max) { return std::make_shared<LogBuffer>(max); }

}  // namespace quorvane::tui
