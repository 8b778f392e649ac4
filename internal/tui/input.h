#pragma once

// The terminal's input bytes as key events with the console's key names:
// printable characters as themselves, "up", "down", "left", "right", "tab",
// "shift+tab", "enter", "esc", "backspace", "end" and "ctrl+c". Other keys
// get names no binding uses ("home", "alt+x", "ctrl+d", ...).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::tui {

struct KeyEvent {
  std::string Key;
  bool operator==(const KeyEvent&) const = default;
};

// Text the terminal marked as pasted; never taken as key presses.
struct PasteEvent {
  std::string Text;  // at most Decoder::kMaxPaste bytes
  bool Truncated = false;
  bool operator==(const PasteEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent>;

// Decodes a stream of input bytes that may be split anywhere. Memory is
// bounded whatever arrives: an escape sequence longer than kMaxSequence is
// dropped, a paste is kept up to kMaxPaste bytes. Not thread-safe.
class Decoder {
 public:
  static constexpr std::size_t kMaxSequence = 64;
  static constexpr std::size_t kMaxPaste = 64 * 1024;

  // extra: key strings of the terminal's description (terminfo), as
  // {bytes, key name}, matched before the built-in forms.
  explicit Decoder(std::vector<std::pair<std::string, std::string>> extra = {});

  std::vector<InputEvent> Feed(std::string_view bytes);
  // Whether bytes wait that the next read may complete (a lone ESC).
  bool Pending() const { return !pending_.empty(); }
  // No byte came within the escape time-out: a waiting ESC is the Esc key.
  std::vector<InputEvent> Timeout();

 private:
  enum class step { Done, NeedMore };
  step decodeOne(std::vector<InputEvent>& out);
  step decodeEscape(std::vector<InputEvent>& out);
  void feedPaste(std::vector<InputEvent>& out);
  void consume(std::size_t n) { pending_.erase(0, n); }

  std::vector<std::pair<std::string, std::string>> extra_;
  std::string pending_;
  bool inPaste_ = false;
  bool discarding_ = false;  // inside an over-long escape sequence
  PasteEvent paste_;
};

}  // namespace quorvane::tui
