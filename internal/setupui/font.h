#pragma once
// The embedded fallback font, parsed by stb_truetype.

#include <stb/stb_truetype.h>

#include <string_view>

namespace quorvane::setupui {

struct font {
  std::string_view data;  // the embedded bytes, alive for the process
  stbtt_fontinfo info{};
  int unitsPerEm = 0;
};

}  // namespace quorvane::setupui
