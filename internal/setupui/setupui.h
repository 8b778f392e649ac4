#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quorvane::setupui {

// A catalogue key such as "winsetup.copying", shown as its text in the
// window's language.
using Text = std::string;

// What Open needs. Empty fields take their defaults.
struct Deps {
  // Language code; empty means the language of the user's locale.
  std::string Lang;
  // The clock; null means the system clock. Must outlive the box.
  const base::Clock* Now = nullptr;
  // The "Open log" button's action, run on a thread of its own; empty does nothing.
  std::function<void()> OnOpenLog;
};

class Box;

// Opens the progress window and returns once it is shown. Fails with the
// drawing resources' errors ("icon: ...", "wordmark: ...", "dorvik logo: ...",
// "font: ..."), "RegisterClassEx: ..." or "CreateWindowEx: ...". Systems
// without a window system always fail; the installer then runs without one.
Result<std::unique_ptr<Box>> Open(Deps deps);

// "de" for every locale whose lower-cased name starts with "de", else "en".
std::string LangOf(std::string_view locale);

// One progress window. Begin, Finish and Fail may be called from any thread,
// before or after the window has closed.
class Box {
 public:
  class Impl;
  explicit Box(std::unique_ptr<Impl> impl);
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Reports a step: the text changes; the bar rises only when fraction is
  // above the current target. Ignored after Finish or Fail.
  void Begin(std::string_view step, double fraction);
  // Reports success; the window closes by itself once the bar is full.
  // With an address, the text shows it in place of its %s and the window
  // stays, with its buttons, until the user closes it. Ignored after Fail.
  void Finish(std::string_view result, std::string_view address = {});
  // Reports a failure: red text and bar, the Close and Open log buttons, and
  // the window stays until the user closes it. Overrides a Finish.
  void Fail(std::string_view failure);
  // Blocks until the window has closed.
  void Wait();

  Impl& ImplForTest() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::setupui
