#pragma once
// The window's state, drawing and message handling, shared by the files of
// this package and its tests only.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "setupui/setupui.h"

namespace quorvane::setupui {

// An opaque colour.
struct RGB {
  std::uint8_t R = 0, G = 0, B = 0;
  bool operator==(const RGB&) const = default;
};

inline constexpr RGB kBackground{0xFF, 0xFF, 0xFF};
inline constexpr RGB kTrack{0xE2, 0xE8, 0xF0};
inline constexpr RGB kBorder{0xCB, 0xD5, 0xE1};
inline constexpr RGB kLabel{0x0F, 0x17, 0x2A};
inline constexpr RGB kStatus{0x56, 0x65, 0x7B};
inline constexpr RGB kFailure{0xDC, 0x26, 0x26};
inline constexpr RGB kFill{0x04, 0x4F, 0x76};

// An image with red, green, blue and alpha bytes per pixel, rows top down.
struct Image {
  int W = 0, H = 0;
  std::vector<std::uint8_t> Pix;

  Image() = default;
  Image(int w, int h) : W(w), H(h), Pix(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {}
  bool In(int x, int y) const { return x >= 0 && y >= 0 && x < W && y < H; }
  std::uint8_t* At(int x, int y) {
    return &Pix[(static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x)) * 4];
  }
  const std::uint8_t* At(int x, int y) const {
    return &Pix[(static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x)) * 4];
  }
  RGB ColourAt(int x, int y) const {
    const auto* p = At(x, y);
    return {p[0], p[1], p[2]};
  }
};

// A rectangle in pixels; left and top inside, right and bottom outside.
struct Rect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Holds(int x, int y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
  bool operator==(const Rect&) const = default;
};

struct button {
  Rect rect;
  Text text;
};

// What one frame is drawn from.
struct view {
  double scale = 0;  // 0: no snapshot taken yet
  std::string lang;
  Text status;
  std::string address;  // the status text's argument; empty: none
  bool failed = false;
  bool held = false;  // stays until the user closes it, with its buttons
  double progress = 0;
  double sheen = 0;
};

// The shown fraction's animation.
struct bar {
  double from = 0, to = 0;
  base::Time started;
  double shown = 0;
  base::Time last;

  // Advances shown to now and returns it.
  double tick(base::Time now);
  bool done() const { return shown >= 1; }
};

// What the installer has reported.
class state {
 public:
  explicit state(base::Time now);

  void begin(std::string_view step, double fraction, base::Time now);
  void finish(std::string_view result, std::string_view address, base::Time now);
  void fail(std::string_view failure);
  // The snapshot at now, and whether the window should close now.
  std::pair<view, bool> advance(base::Time now, std::string_view lang, double scale);
  bool closable() const;

 private:
  mutable base::Mutex mu_;
  bar bar_ QV_GUARDED_BY(mu_);
  Text status_ QV_GUARDED_BY(mu_) = "winsetup.checking";
  std::string address_ QV_GUARDED_BY(mu_);
  bool failed_ QV_GUARDED_BY(mu_) = false;
  bool finished_ QV_GUARDED_BY(mu_) = false;
  base::Time doneAt_ QV_GUARDED_BY(mu_);
  base::Time started_;
};

// Measures and draws with the system's interface font. Implementations that
// cannot answer 0 and false, and the embedded font is used instead.
class systemFont {
 public:
  virtual ~systemFont() = default;
  virtual double measure(std::string_view text, double size) = 0;
  virtual bool draw(Image& img, std::string_view text, RGB colour, double x, double baseline, double size) = 0;
};

// The platform's system font: GDI's "Segoe UI" on Windows; elsewhere one that always declines.
std::unique_ptr<systemFont> newSystemFont();

// The pictures and the font, as embedded bytes.
struct Assets {
  std::string_view Icon, Wordmark, Dorvik, Font;
};

// The installer program's own copies.
Assets EmbeddedAssets();

struct font;

// The drawing resources of one window; used by the window's thread only.
class art {
 public:
  ~art();
  art(art&&) noexcept;
  art& operator=(art&&) noexcept;

  std::pair<int, int> size(const view& v);
  std::vector<std::string> lines(const view& v);
  std::vector<button> buttons(const view& v);
  Image frame(const view& v);
  double measure(std::string_view text, double size);
  void drawText(Image& img, std::string_view text, RGB colour, int x, int baseline, double size);

  // How often the static parts were drawn; tests use it to see the cache work.
  int BaseDrawsForTest() const { return base_draws_; }

 private:
  friend Result<art> newArt(const Assets& assets, std::unique_ptr<systemFont> sys);
  art();
  Image drawBase(const view& v);
  void drawBar(Image& img, const view& v);

  Image icon_, word_, dorvik_;
  // The pictures scaled for one scale: a new status at the same scale reuses them.
  double scaledFor_ = 0;
  Image iconScaled_, wordScaled_, dorvikScaled_;
  std::unique_ptr<font> face_;
  std::unique_ptr<systemFont> sys_;
  view baseKey_;
  Image base_;
  bool baseOpen_ = false;
  int base_draws_ = 0;
};

// Decodes the three pictures and parses the font, in that order.
Result<art> newArt(const Assets& assets, std::unique_ptr<systemFont> sys);

// A paint source whose colour depends on x only.
class paint {
 public:
  virtual ~paint() = default;
  virtual RGB at(int x) const = 0;
};

class solidPaint final : public paint {
 public:
  explicit solidPaint(RGB c) : c_(c) {}
  RGB at(int) const override { return c_; }

 private:
  RGB c_;
};

// The moving light band over the bar's fill.
class sheenPaint final : public paint {
 public:
  sheenPaint(double center, double width) : center_(center), width_(width) {}
  RGB at(int x) const override;

 private:
  double center_, width_;
};

// Fills a rounded rectangle with anti-aliasing over the existing pixels.
void fillRound(Image& img, Rect r, const paint& p, double radius);

// round(v): halves away from zero.
int roundHalfAway(double v);

// What a platform's window host does with a Box: one thread per window.
class windowHost {
 public:
  virtual ~windowHost() = default;
  // Registers the window class; a failure is remembered and returned to
  // every later caller without trying again.
  virtual Result<void> registerBoxClass() = 0;
  // Creates and shows the window, reports the outcome through ready exactly
  // once, and on success runs the message loop until the window is destroyed.
  virtual void loop(Box::Impl& box, const std::function<void(Result<void>)>& ready) = 0;
  // Asks the window thread to run Box::Impl::place (posted by Fail).
  virtual void postReplace() = 0;
};

// The platform's host: Win32 on Windows; elsewhere registration always fails.
std::unique_ptr<windowHost> newWindowHost();

// What a message handler asks its host to do.
enum class Action { None, Destroy, Redraw };

// Whether a point of the non-client hit test is a button or the draggable caption.
enum class HitArea { Client, Caption };

class Box::Impl {
 public:
  Impl(Deps d, art a, std::unique_ptr<windowHost> host);

  // Opens the window on its own thread; returns once it is shown or failed.
  Result<void> start();

  // The reports of Box.
  void begin(std::string_view step, double fraction);
  void finish(std::string_view result, std::string_view address);
  void fail(std::string_view failure);
  void wait();
  void join();

  // Message handling, on the window's thread only.
  // Timer: a snapshot becomes last; Destroy when it says close, else Redraw
  // (the window takes size() first when it changed).
  Action onTimer();
  Action onKeyDown(bool enter_or_escape);
  Action onCloseRequest();
  Action onLeftButtonUp(int x, int y);
  HitArea onHitTest(int x, int y);
  // A new resolution: the window's new size.
  std::pair<int, int> onDPIChanged(int dpi);
  // Placement: scale from the monitor's resolution (0: none reported), then the size for a snapshot.
  std::pair<int, int> place(int dpi);
  // The pixels to paint: blue, green, red and 255 per pixel, rows top down.
  const std::vector<std::uint8_t>& paintPixels();
  // The width and height of what paintPixels returned last.
  std::pair<int, int> paintedSize() const { return painted_; }

  std::string buttonAt(int x, int y);
  std::pair<int, int> size() const { return size_; }
  const view& last() const { return last_; }
  art& drawing() { return art_; }
  state& st() { return st_; }
  const std::string& lang() const { return lang_; }

 private:
  view snapshot(bool* close);
  // Asks the window's thread to take its new size, unless it has closed.
  void replace();

  Deps d_;
  const base::Clock& clock_;
  state st_;
  art art_;
  std::string lang_;
  std::unique_ptr<windowHost> host_;
  std::thread thread_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  double scale_ = 1;
  view last_;
  std::vector<std::uint8_t> bgra_;
  std::pair<int, int> painted_{0, 0};
  std::pair<int, int> size_{0, 0};
  std::vector<std::thread> open_log_;
};

// Opens a box on the given host and resources (Open uses the platform's).
Result<std::unique_ptr<Box>> openWith(Deps d, std::unique_ptr<windowHost> host, const Assets& assets,
                                      std::unique_ptr<systemFont> sys);

// The user's default locale name from the system, or "".
std::string userLocale();

}  // namespace quorvane::setupui
