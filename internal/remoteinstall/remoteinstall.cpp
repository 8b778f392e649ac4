#include "remoteinstall/remoteinstall.h"

#include <utility>

namespace quorvane::remoteinstall {

Job::Job(std::string id, remoteinstall::Platform platform, std::string target, base::Time started,
         std::function<void()> notify, const base::Clock& clock)
    : ID(std::move(id)),
      Platform(std::move(platform)),
      Target(std::move(target)),
      Started(started),
      notify_(std::move(notify)),
      clock_(clock) {}

void Job::appendLine(base::Time at, i18n::Msg msg, std::optional<Error> err) {
  base::MutexLock lock(mu_);
  lines_.push_back(LogLine{.At = at, .Msg = std::move(msg), .Err = std::move(err)});
}

void Job::add(std::string_view key, std::vector<std::string> args) {
  appendLine(clock_.Now(), i18n::Msg{.Key = std::string(key), .Args = std::move(args)}, std::nullopt);
}

void Job::addLine(base::Time at, std::string_view key, std::vector<std::string> args, std::optional<Error> err) {
  appendLine(at, i18n::Msg{.Key = std::string(key), .Args = std::move(args)}, std::move(err));
}

void Job::logOutput(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) add("", {"  " + std::string(piece)});
    start = end + 1;
  }
}

void Job::finish(std::optional<Error> err) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  finished_ = now;
  ok_ = !err.has_value();
  if (err) {
    lines_.push_back(LogLine{.At = now, .Msg = i18n::M("msg.install.failed"), .Err = std::move(err)});
  } else {
    lines_.push_back(LogLine{.At = now, .Msg = i18n::M("msg.install.done"), .Err = std::nullopt});
  }
}

void Job::changed() {
  if (notify_) notify_();
}

remoteinstall::Snapshot Job::Snapshot() const {
  remoteinstall::Snapshot s{.ID = ID, .Platform = Platform, .Target = Target, .Started = Started};
  base::MutexLock lock(mu_);
  s.Finished = finished_;
  s.OK = ok_;
  if (host_key_ && answer_) s.HostKey = host_key_;
  s.Lines.reserve(lines_.size());
  for (const auto& line : lines_) s.Lines.push_back(line.In("en"));
  s.Log = lines_;
  return s;
}

}  // namespace quorvane::remoteinstall
