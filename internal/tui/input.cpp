#include "tui/input.h"

#include "tui/text.h"

namespace quorvane::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::string controlKeyName(unsigned char b) {
  switch (b) {
    case 0x03:
      return "ctrl+c";
    case '\r':
    case '\n':
      return "enter";
    case '\t':
      return "tab";
    case 0x08:
    case 0x7f:
      return "backspace";
    case 0x1b:
      return "esc";
    case 0x00:
      return "ctrl+@";
    default:
      if (b < 0x20) return std::string("ctrl+") + static_cast<char>('a' + b - 1);
      return "";
  }
}

// The cursor and edit keys that CSI and SS3 share, by final byte.
std::string finalKeyName(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'F':
      return "end";
    case 'H':
      return "home";
    default:
      return "";
  }
}

// The key of a CSI sequence by its parameters and final byte; empty for
// sequences the console has no use for.
std::string csiKeyName(std::string_view params, char final) {
  if (final == 'Z') return "shift+tab";
  if (final != '~') return finalKeyName(final);
  const auto first = params.substr(0, params.find(';'));
  if (first == "4" || first == "8") return "end";
  if (first == "1" || first == "7") return "home";
  if (first == "3") return "delete";
  return "";
}

std::string ss3KeyName(char c) { return c == 'M' ? "enter" : finalKeyName(c); }

}  // namespace

Decoder::Decoder(std::vector<std::pair<std::string, std::string>> extra) {
  for (auto& e : extra) {
    // Only escape sequences: a plain byte keeps its own meaning.
    if (e.first.size() >= 2 && e.first[0] == '\x1b' && e.first.size() <= kMaxSequence) extra_.push_back(std::move(e));
  }
}

std::vector<InputEvent> Decoder::Feed(std::string_view bytes) {
  std::vector<InputEvent> out;
  pending_.append(bytes);
  while (!pending_.empty()) {
    if (inPaste_) {
      feedPaste(out);
      if (inPaste_) break;
      continue;
    }
    if (decodeOne(out) == step::NeedMore) break;
  }
  return out;
}

std::vector<InputEvent> Decoder::Timeout() {
  std::vector<InputEvent> out;
  if (inPaste_ || discarding_ || pending_.empty()) return out;
  if (pending_[0] == '\x1b') {
    // An incomplete sequence that stopped: the ESC was pressed alone and
    // what follows is typed text.
    out.push_back(KeyEvent{"esc"});
    consume(1);
  }
  while (!pending_.empty() && decodeOne(out) == step::Done) {
  }
  // Whatever is still incomplete (a cut-off character) is dropped.
  pending_.clear();
  return out;
}

void Decoder::feedPaste(std::vector<InputEvent>& out) {
  const auto end = pending_.find(kPasteEnd);
  const std::size_t take = end == std::string::npos
                               // Keep what may be the start of the end marker.
                               ? (pending_.size() > kPasteEnd.size() ? pending_.size() - (kPasteEnd.size() - 1) : 0)
                               : end;
  const std::size_t room = kMaxPaste - paste_.Text.size();
  paste_.Text.append(pending_, 0, std::min(take, room));
  if (take > room) paste_.Truncated = true;
  if (end == std::string::npos) {
    consume(take);
    return;
  }
  consume(end + kPasteEnd.size());
  inPaste_ = false;
  // A paste is one event: pasted line breaks or escapes act on nothing.
  std::string cleaned;
  ForEachGlyph(paste_.Text, [&](const Glyph& g) { cleaned += g.Bytes; });
  paste_.Text = cutBytes(cleaned, kMaxPaste);
  out.push_back(std::move(paste_));
  paste_ = {};
}

Decoder::step Decoder::decodeOne(std::vector<InputEvent>& out) {
  const auto b = static_cast<unsigned char>(pending_[0]);
  if (discarding_) {
    // Skip to the final byte of the over-long sequence.
    std::size_t i = 0;
    while (i < pending_.size() && !(pending_[i] >= 0x40 && pending_[i] <= 0x7e)) ++i;
    if (i == pending_.size()) {
      pending_.clear();
      return step::NeedMore;
    }
    consume(i + 1);
    discarding_ = false;
    return step::Done;
  }
  if (b == 0x1b) return decodeEscape(out);
  if (b < 0x20 || b == 0x7f) {
    if (auto name = controlKeyName(b); !name.empty()) out.push_back(KeyEvent{std::move(name)});
    consume(1);
    return step::Done;
  }
  if (b < 0x80) {
    out.push_back(KeyEvent{std::string(1, static_cast<char>(b))});
    consume(1);
    return step::Done;
  }
  // A UTF-8 character, maybe cut by the read.
  const std::size_t want = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 1;
  if (pending_.size() < want) {
    bool prefix_ok = true;
    for (std::size_t k = 1; k < pending_.size(); ++k) {
      prefix_ok = prefix_ok && (static_cast<unsigned char>(pending_[k]) & 0xc0) == 0x80;
    }
    if (prefix_ok && want > 1) return step::NeedMore;
  }
  char32_t cp = 0;
  bool valid = false;
  const int n = textdetail::DecodeUTF8(pending_, 0, cp, valid);
  if (valid && cp >= 0xa0) out.push_back(KeyEvent{pending_.substr(0, static_cast<std::size_t>(n))});
  consume(static_cast<std::size_t>(n));
  return step::Done;
}

Decoder::step Decoder::decodeEscape(std::vector<InputEvent>& out) {
  for (const auto& [seq, name] : extra_) {
    if (pending_.starts_with(seq)) {
      out.push_back(KeyEvent{name});
      consume(seq.size());
      return step::Done;
    }
  }
  if (pending_.size() == 1) return step::NeedMore;  // a lone ESC, or the start of a sequence
  for (const auto& [seq, name] : extra_) {
    if (std::string_view(seq).starts_with(pending_)) return step::NeedMore;
  }
  const char kind = pending_[1];
  if (kind == '[') {
    std::size_t i = 2;
    while (i < pending_.size() && !(pending_[i] >= 0x40 && pending_[i] <= 0x7e)) {
      if (i >= kMaxSequence) {
        // Endless parameters: drop them and whatever follows up to the final byte.
        pending_.erase(0, i);
        discarding_ = true;
        return step::Done;
      }
      ++i;
    }
    if (i == pending_.size()) return step::NeedMore;
    const std::string_view params = std::string_view(pending_).substr(2, i - 2);
    const char final = pending_[i];
    if (pending_.starts_with(kPasteStart)) {
      consume(kPasteStart.size());
      inPaste_ = true;
      return step::Done;
    }
    if (auto name = csiKeyName(params, final); !name.empty()) out.push_back(KeyEvent{std::move(name)});
    consume(i + 1);
    return step::Done;
  }
  if (kind == 'O') {
    if (pending_.size() < 3) return step::NeedMore;
    if (auto name = ss3KeyName(pending_[2]); !name.empty()) out.push_back(KeyEvent{std::move(name)});
    consume(3);
    return step::Done;
  }
  if (kind == '\x1b') {
    // ESC ESC: the first is the Esc key on its own.
    out.push_back(KeyEvent{"esc"});
    consume(1);
    return step::Done;
  }
  // ESC and a key: the key with Alt, which no binding uses.
  consume(1);
  std::vector<InputEvent> inner;
  if (decodeOne(inner) == step::NeedMore) {
    pending_.insert(0, 1, '\x1b');
    return step::NeedMore;
  }
  for (auto& e : inner) {
    if (auto* k = std::get_if<KeyEvent>(&e)) out.push_back(KeyEvent{"alt+" + k->Key});
  }
  return step::Done;
}

}  // namespace quorvane::tui
