#pragma once

// Shared by i18n's Windows files only.

namespace quorvane::i18n {

// Writes c as one or two UTF-16 units into out; returns how many.
inline int EncodeUTF16(char32_t c, wchar_t (&out)[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<wchar_t>(c);
    return 1;
  }
  out[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  return 2;
}

}  // namespace quorvane::i18n
