#include "tui/tui.h"

namespace quorvane::tui {

const std::vector<KeyBinding>& KeyBindings() {
  static const std::vector<KeyBinding> table{
      {"tabs", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "left", "right", "tab", "shift+tab"}, "1–7, ←/→, Tab"},
      {"move", {"up", "down", "k", "j"}, "↑/↓, k/j"},
      {"refresh", {"r"}, "r"},
      {"open", {"o", "w"}, "o"},
      {"listen", {"l"}, "l"},
      {"details", {"enter", "backspace"}, "Enter"},
      {"renew", {"R"}, "R"},
      {"dns-select", {" "}, "Space"},
      {"dns-save-test", {"s", "t"}, "s / t"},
      {"service", {"i", "u", "s", "S", "x", "X"}, "i / u / s / x"},
      {"settings-edit", {"enter", "esc", "backspace"}, "Enter / Esc"},
      {"settings-save-test", {"s", "t"}, "s / t"},
      {"settings-restart", {"R"}, "R"},
      {"log-follow", {"end", "G"}, "End"},
      {"quit", {"q", "esc", "ctrl+c"}, "q, Esc, Ctrl+C"},
  };
  return table;
}

}  // namespace quorvane::tui
