#include "tui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::tui {
namespace {

std::vector<std::string> keysOf(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<KeyEvent>(&e)) out.push_back(k->Key);
    if (const auto* p = std::get_if<PasteEvent>(&e)) out.push_back("paste:" + p->Text);
  }
  return out;
}

TEST(DecoderTest, SequencesBecomeKeyNames) {
  const struct {
    std::string_view name;
    std::string input;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "letters", .input = "qR1 ", .want = {"q", "R", "1", " "}},
      {.name = "utf-8", .input = "é€😀", .want = {"é", "€", "😀"}},
      {.name = "csi arrows", .input = "\x1b[A\x1b[B\x1b[C\x1b[D", .want = {"up", "down", "right", "left"}},
      {.name = "ss3 arrows", .input = "\x1bOA\x1bOB\x1bOC\x1bOD", .want = {"up", "down", "right", "left"}},
      {.name = "modified arrow", .input = "\x1b[1;5A", .want = {"up"}},
      {.name = "shift+tab", .input = "\x1b[Z", .want = {"shift+tab"}},
      {.name = "end forms", .input = "\x1b[F\x1bOF\x1b[4~\x1b[8~", .want = {"end", "end", "end", "end"}},
      {.name = "backspace forms", .input = "\x7f\x08", .want = {"backspace", "backspace"}},
      {.name = "enter forms", .input = "\r\n", .want = {"enter", "enter"}},
      {.name = "tab", .input = "\t", .want = {"tab"}},
      {.name = "ctrl+c", .input = "\x03", .want = {"ctrl+c"}},
      {.name = "double esc", .input = "\x1b\x1b[A", .want = {"esc", "up"}},
      {.name = "alt key is no plain key", .input = "\x1bq", .want = {"alt+q"}},
      {.name = "unknown csi dropped", .input = "\x1b[?1;2cq", .want = {"q"}},
      {.name = "invalid utf-8 dropped", .input = "\xff\xc3(q", .want = {"(", "q"}},
      {.name = "c1 as utf-8 dropped", .input = "\xc2\x9bq", .want = {"q"}},
      {.name = "paste is one event", .input = "\x1b[200~q\x1b[A\r\x1b[201~j", .want = {"paste:q\xEF\xBF\xBD[A\xEF\xBF\xBD", "j"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Decoder whole;
    auto got = whole.Feed(c.input);
    auto rest = whole.Timeout();
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(keysOf(got), c.want);
    // The same bytes one at a time give the same keys.
    Decoder split;
    std::vector<InputEvent> bytewise;
    for (char b : c.input) {
      auto part = split.Feed(std::string(1, b));
      bytewise.insert(bytewise.end(), part.begin(), part.end());
    }
    rest = split.Timeout();
    bytewise.insert(bytewise.end(), rest.begin(), rest.end());
    EXPECT_EQ(keysOf(bytewise), c.want);
  }
}

TEST(DecoderTest, LoneEscWaitsForTheTimeout) {
  Decoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(keysOf(d.Timeout()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
  // An ESC and a bracket left unfinished: the ESC, then the typed bracket.
  EXPECT_TRUE(d.Feed("\x1b[").empty());
  EXPECT_EQ(keysOf(d.Timeout()), (std::vector<std::string>{"esc", "["}));
}

TEST(DecoderTest, TerminalKeyStringsComeFirst) {
  Decoder d({{"\x1b[7$", "end"}, {"x", "ignored"}});
  EXPECT_EQ(keysOf(d.Feed("\x1b[7$x")), (std::vector<std::string>{"end", "x"}));
}

TEST(DecoderTest, EndlessInputStaysBounded) {
  Decoder d;
  // Parameters without a final byte, far past the sequence limit.
  std::string endless = "\x1b[";
  endless += std::string(1 << 20, '1');
  EXPECT_TRUE(d.Feed(endless).empty());
  EXPECT_EQ(keysOf(d.Feed("Aq")), std::vector<std::string>{"q"});

  // A 1 MB paste is one truncated event.
  std::string paste = "\x1b[200~" + std::string(1 << 20, 'a') + "\x1b[201~";
  std::vector<InputEvent> got;
  for (std::size_t i = 0; i < paste.size(); i += 4096) {
    auto part = d.Feed(std::string_view(paste).substr(i, 4096));
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), 1u);
  const auto& p = std::get<PasteEvent>(got[0]);
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.Text.size(), Decoder::kMaxPaste);
  EXPECT_EQ(keysOf(d.Feed("k")), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace quorvane::tui
