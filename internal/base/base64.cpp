#include "base/base64.h"

#include <array>
#include <fmt/format.h>

namespace quorvane::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeBase64Values() {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); i++) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}
constexpr auto kBase64Values = MakeBase64Values();

std::string EncodeBase64With(std::string_view data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    if (pad) out += "=";
  }
  return out;
}

Error IllegalBase64(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

Result<std::string> DecodeBase64With(std::string_view text, bool pad) {
  std::size_t body = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return IllegalBase64(text.size() - text.size() % 4);
    std::size_t pads = 0;
    while (pads < 2 && body > 0 && text[body - 1] == '=') {
      body--;
      pads++;
    }
    // Padding completes the last group exactly: one "=" after three symbols, two after two.
    if ((pads == 1 && body % 4 != 3) || (pads == 2 && body % 4 != 2)) return IllegalBase64(body);
  }
  if (body % 4 == 1) return IllegalBase64(body - 1);
  std::string out;
  out.reserve(body * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; i++) {
    signed char v = kBase64Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return IllegalBase64(i);
    acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over after the last whole byte must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return IllegalBase64(body - 1);
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view data) { return EncodeBase64With(data, true); }
std::string EncodeBase64Raw(std::string_view data) { return EncodeBase64With(data, false); }
Result<std::string> DecodeBase64(std::string_view text) { return DecodeBase64With(text, true); }
Result<std::string> DecodeBase64Raw(std::string_view text) { return DecodeBase64With(text, false); }

}  // namespace quorvane::base
