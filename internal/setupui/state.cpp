#include <algorithm>
#include <chrono>
#include <cmath>

#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

constexpr double kGlideSeconds = 2.0;
constexpr double kFollowSeconds = 0.120;
constexpr double kFullWidthSeconds = 1.2;
constexpr auto kSheenPeriod = std::chrono::milliseconds(1600);

}  // namespace

double bar::tick(base::Time now) {
  const double dt = Seconds(now - last);
  if (dt <= 0) return shown;
  last = now;
  const double e1 = std::exp(-Seconds(now - started) / kGlideSeconds);
  const double target = from + (to - from) * (1 - e1);
  const double e2 = std::exp(-dt / kFollowSeconds);
  const double next = shown + (target - shown) * (1 - e2);
  double c = std::min(next, shown + dt / kFullWidthSeconds);
  if (from == 1 && to == 1 && c > 0.999) c = 1;
  shown = std::max(shown, c);
  return shown;
}

state::state(base::Time now) : started_(now) {
  bar_.started = now;
  bar_.last = now;
}

void state::begin(std::string_view step, double fraction, base::Time now) {
  base::MutexLock lock(mu_);
  if (failed_ || finished_) return;
  status_ = std::string(step);
  const double t = std::min(fraction, 1.0);
  if (t > bar_.to) {
    bar_.from = bar_.to;
    bar_.to = t;
    bar_.started = now;
  }
}

void state::finish(std::string_view result, std::string_view address, base::Time now) {
  base::MutexLock lock(mu_);
  if (failed_) return;
  status_ = std::string(result);
  address_ = std::string(address);
  finished_ = true;
  bar_.from = 1;
  bar_.to = 1;
  bar_.started = now;
}

void state::fail(std::string_view failure) {
  base::MutexLock lock(mu_);
  status_ = std::string(failure);
  address_.clear();
  failed_ = true;
  finished_ = false;
}

std::pair<view, bool> state::advance(base::Time now, std::string_view lang, double scale) {
  base::MutexLock lock(mu_);
  view v;
  v.scale = scale;
  v.lang = std::string(lang);
  v.status = status_;
  v.address = address_;
  v.failed = failed_;
  v.held = failed_ || (finished_ && !address_.empty());
  v.progress = bar_.tick(now);
  const auto since = std::chrono::duration_cast<base::Duration>(now - started_);
  const auto period = std::chrono::duration_cast<base::Duration>(kSheenPeriod);
  auto phase = since % period;
  if (phase < base::Duration::zero()) phase += period;
  v.sheen = Seconds(phase) / Seconds(period);
  bool close = false;
  // An address shown must stay until it has been read.
  if (finished_ && address_.empty() && bar_.done()) {
    if (base::IsZero(doneAt_)) doneAt_ = now;
    const auto wait = status_ == "winsetup.newer" ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(1500);
    close = now - doneAt_ >= wait;
  }
  return {std::move(v), close};
}

bool state::closable() const {
  base::MutexLock lock(mu_);
  return failed_ || (finished_ && !address_.empty());
}

}  // namespace quorvane::setupui
