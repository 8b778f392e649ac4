#include <algorithm>
#include <cctype>
#include <future>

#include "setupui/setupui.h"
#include "setupui/setupui_internal.h"

namespace quorvane::setupui {

std::string LangOf(std::string_view locale) {
  if (locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'd' &&
      std::tolower(static_cast<unsigned char>(locale[1])) == 'e') {
    return "de";
  }
  return "en";
}

Box::Box(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Box::~Box() { impl_->join(); }
void Box::Begin(std::string_view step, double fraction) { impl_->begin(step, fraction); }
void Box::Finish(std::string_view result, std::string_view address) { impl_->finish(result, address); }
void Box::Fail(std::string_view failure) { impl_->fail(failure); }
void Box::Wait() { impl_->wait(); }

Box::Impl::Impl(Deps d, art a, std::unique_ptr<windowHost> host)
    : d_(std::move(d)),
      clock_(d_.Now != nullptr ? *d_.Now : base::RealClock::Get()),
      st_(clock_.Now()),
      art_(std::move(a)),
      lang_(d_.Lang.empty() ? LangOf(userLocale()) : d_.Lang),
      host_(std::move(host)) {}

Result<void> Box::Impl::start() {
  std::promise<Result<void>> shown;
  auto answer = shown.get_future();
  thread_ = std::thread([this, &shown] {
    bool reported = false;
    auto ready = [&](Result<void> r) {
      if (reported) return;
      reported = true;
      shown.set_value(std::move(r));
    };
    if (auto reg = host_->registerBoxClass(); !reg) {
      ready(Wrap("RegisterClassEx", std::move(reg).error()));
    } else {
      host_->loop(*this, ready);
      ready(Error("window thread ended before the window was shown"));
    }
    std::lock_guard lock(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  });
  auto r = answer.get();
  if (!r) join();
  return r;
}

void Box::Impl::begin(std::string_view step, double fraction) { st_.begin(step, fraction, clock_.Now()); }
void Box::Impl::finish(std::string_view result, std::string_view address) {
  st_.finish(result, address, clock_.Now());
  // The buttons make the window taller.
  if (!address.empty()) replace();
}

void Box::Impl::fail(std::string_view failure) {
  st_.fail(failure);
  replace();
}

void Box::Impl::replace() {
  bool closed = false;
  {
    std::lock_guard lock(done_mu_);
    closed = done_;
  }
  if (!closed) host_->postReplace();
}

void Box::Impl::wait() {
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_; });
}

void Box::Impl::join() {
  if (thread_.joinable()) thread_.join();
  for (auto& t : open_log_) {
    if (t.joinable()) t.join();
  }
  open_log_.clear();
}

view Box::Impl::snapshot(bool* close) {
  auto [v, c] = st_.advance(clock_.Now(), lang_, scale_);
  if (close != nullptr) *close = c;
  return v;
}

Action Box::Impl::onTimer() {
  bool close = false;
  last_ = snapshot(&close);
  if (close) return Action::Destroy;
  size_ = art_.size(last_);
  return Action::Redraw;
}

Action Box::Impl::onCloseRequest() { return st_.closable() ? Action::Destroy : Action::None; }

Action Box::Impl::onKeyDown(bool enter_or_escape) { return enter_or_escape ? onCloseRequest() : Action::None; }

Action Box::Impl::onLeftButtonUp(int x, int y) {
  const std::string key = buttonAt(x, y);
  if (key == "winsetup.close") return Action::Destroy;
  if (key == "winsetup.open_log" && d_.OnOpenLog) open_log_.emplace_back(d_.OnOpenLog);
  return Action::None;
}

HitArea Box::Impl::onHitTest(int x, int y) { return buttonAt(x, y).empty() ? HitArea::Caption : HitArea::Client; }

std::pair<int, int> Box::Impl::onDPIChanged(int dpi) {
  scale_ = static_cast<double>(dpi & 0xFFFF) / 96;
  if (scale_ <= 0) scale_ = 1;
  size_ = art_.size(snapshot(nullptr));
  return size_;
}

std::pair<int, int> Box::Impl::place(int dpi) {
  scale_ = 1;
  if (dpi > 0) scale_ = static_cast<double>(dpi) / 96;
  size_ = art_.size(snapshot(nullptr));
  return size_;
}

std::string Box::Impl::buttonAt(int x, int y) {
  for (const auto& b : art_.buttons(last_)) {
    if (b.rect.Holds(x, y)) return b.text;
  }
  return "";
}

const std::vector<std::uint8_t>& Box::Impl::paintPixels() {
  if (last_.scale == 0) last_ = snapshot(nullptr);
  const Image img = art_.frame(last_);
  painted_ = {img.W, img.H};
  if (bgra_.size() != img.Pix.size()) bgra_.assign(img.Pix.size(), 0);
  for (std::size_t i = 0; i + 3 < img.Pix.size(); i += 4) {
    bgra_[i] = img.Pix[i + 2];
    bgra_[i + 1] = img.Pix[i + 1];
    bgra_[i + 2] = img.Pix[i];
    bgra_[i + 3] = 255;
  }
  return bgra_;
}

Result<std::unique_ptr<Box>> openWith(Deps d, std::unique_ptr<windowHost> host, const Assets& assets,
                                      std::unique_ptr<systemFont> sys) {
  QV_ASSIGN_OR_RETURN(auto a, newArt(assets, std::move(sys)));
  auto impl = std::make_unique<Box::Impl>(std::move(d), std::move(a), std::move(host));
  QV_RETURN_IF_ERROR(impl->start());
  return std::make_unique<Box>(std::move(impl));
}

Result<std::unique_ptr<Box>> Open(Deps deps) {
  return openWith(std::move(deps), newWindowHost(), EmbeddedAssets(), newSystemFont());
}

}  // namespace quorvane::setupui
