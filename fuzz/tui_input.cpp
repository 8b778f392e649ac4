// The console's input decoder and its renderer over any bytes: the same
// bytes give the same events whether they come at once or split anywhere;
// every key has a name and pasted text stays within its limit; and text
// drawn from the same bytes reaches the terminal with no control
// sequence but the renderer's own.

#include <variant>

#include "fuzz.h"
#include "tui/input.h"
#include "tui/screen.h"

namespace {

using namespace quorvane;

std::vector<tui::InputEvent> decode(std::string_view bytes, std::size_t step) {
  tui::Decoder d;
  std::vector<tui::InputEvent> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    auto part = d.Feed(bytes.substr(i, step));
    out.insert(out.end(), part.begin(), part.end());
  }
  auto rest = d.Timeout();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void checkFrame(const std::string& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == 0x1b) {
      if (i + 1 >= out.size() || out[i + 1] != '[') fuzz::Fail("an escape that is no CSI reached the terminal");
      std::size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      if (j >= out.size() || std::string_view("mHJK").find(out[j]) == std::string_view::npos) {
        fuzz::Fail("a control sequence the renderer does not send reached the terminal");
      }
      i = j;
      continue;
    }
    if (b < 0x20 || b == 0x7f) fuzz::Fail("a control byte reached the terminal", std::to_string(b));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const std::size_t step = 1 + data[0] % 7;
  const std::string_view bytes = fuzz::AsText(data + 1, size - 1);
  const auto whole = decode(bytes, bytes.size() + 1);
  const auto split = decode(bytes, step);
  if (whole != split) fuzz::Fail("split reads decode differently", "step " + std::to_string(step));
  for (const auto& e : whole) {
    if (const auto* k = std::get_if<tui::KeyEvent>(&e); k != nullptr && k->Key.empty()) {
      fuzz::Fail("a key without a name");
    }
    if (const auto* p = std::get_if<tui::PasteEvent>(&e); p != nullptr) {
      if (p->Text.size() > tui::Decoder::kMaxPaste) fuzz::Fail("a paste beyond its limit");
      if (p->Text.find('\x1b') != std::string::npos) fuzz::Fail("a paste that holds an escape");
    }
  }
  tui::Renderer r;
  checkFrame(r.Frame(tui::Grid::Of(tui::Text(bytes), 40, 8)));
  return 0;
}
