#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "i18n/catalog.h"
#include "setupui/font.h"
#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

constexpr double kTextSize = 13;
// The usual cubic approximation of a quarter circle.
constexpr double kCornerControl = 0.44771525;

int px(double n, double s) { return roundHalfAway(n * s); }

Result<Image> DecodePNG(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return Error("no picture data");
  int w = 0, h = 0, channels = 0;
  stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                        &w, &h, &channels, 4);
  if (data == nullptr) return Error(std::string("decode PNG: ") + stbi_failure_reason());
  Image img(w, h);
  std::memcpy(img.Pix.data(), data, img.Pix.size());
  stbi_image_free(data);
  return img;
}

// The table directory must lie inside the data before stb_truetype reads it:
// the reader trusts the offsets it finds there.
Result<void> CheckFontTables(std::string_view data) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1]));
  };
  auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
  if (data.size() < 12) return Error("too short for an OpenType font");
  const std::size_t tables = u16(4);
  if (12 + tables * 16 > data.size()) return Error("table directory past the end");
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t rec = 12 + i * 16;
    const std::uint64_t offset = u32(rec + 8), length = u32(rec + 12);
    if (offset + length > data.size()) return Error("table past the end");
  }
  return Ok();
}

Result<std::unique_ptr<font>> ParseFont(std::string_view data) {
  QV_RETURN_IF_ERROR(CheckFontTables(data));
  auto f = std::make_unique<font>();
  f->data = data;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (stbtt_GetFontOffsetForIndex(bytes, 0) != 0 || stbtt_InitFont(&f->info, bytes, 0) == 0) {
    return Error("not a font the reader understands");
  }
  const auto* head = f->info.data + f->info.head;
  f->unitsPerEm = head[18] << 8 | head[19];
  if (f->unitsPerEm <= 0) return Error("no units per em");
  return f;
}

// Code points of UTF-8 text; a byte that starts no valid sequence gives U+FFFD.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// The glyph scale for a pixel size taken in whole 1/64 pixel units.
float GlyphScale(const font& f, double size) {
  const double ppem = std::floor(size * 64) / 64;
  return static_cast<float>(ppem / f.unitsPerEm);
}

std::uint8_t Mix(std::uint8_t under, std::uint8_t over, unsigned coverage) {
  const int d = static_cast<int>(over) - static_cast<int>(under);
  return static_cast<std::uint8_t>(static_cast<int>(under) + (d * static_cast<int>(coverage) + (d >= 0 ? 127 : -127)) / 255);
}

void Blend(Image& img, int x, int y, RGB c, unsigned coverage) {
  if (coverage == 0 || !img.In(x, y)) return;
  auto* p = img.At(x, y);
  p[0] = Mix(p[0], c.R, coverage);
  p[1] = Mix(p[1], c.G, coverage);
  p[2] = Mix(p[2], c.B, coverage);
  p[3] = 255;
}

void FillRect(Image& img, Rect r, RGB c) {
  for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, img.H); ++y) {
    for (int x = std::max(r.Left, 0); x < std::min(r.Right, img.W); ++x) {
      auto* p = img.At(x, y);
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = 255;
    }
  }
}

// A picture's rectangle (x, y, width, height at 96 dpi) at scale s.
Rect PictureRect(double x, double y, double w, double h, double s) {
  return {roundHalfAway(x * s), roundHalfAway(y * s), roundHalfAway((x + w) * s), roundHalfAway((y + h) * s)};
}

// The picture scaled into r with the Catmull-Rom kernel.
Image ScalePicture(const Image& pic, Rect r) {
  if (r.Width() <= 0 || r.Height() <= 0 || pic.W <= 0 || pic.H <= 0) return {};
  Image scaled(r.Width(), r.Height());
  stbir_resize_uint8_generic(pic.Pix.data(), pic.W, pic.H, pic.W * 4, scaled.Pix.data(), scaled.W, scaled.H,
                             scaled.W * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return scaled;
}

// A scaled picture drawn over the background at r's top-left corner.
void DrawPicture(Image& dst, const Image& scaled, Rect r) {
  for (int j = 0; j < scaled.H; ++j) {
    for (int i = 0; i < scaled.W; ++i) {
      const auto* sp = scaled.At(i, j);
      Blend(dst, r.Left + i, r.Top + j, {sp[0], sp[1], sp[2]}, sp[3]);
    }
  }
}

}  // namespace

int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }

RGB sheenPaint::at(int x) const {
  const double t = (x - center_) / width_;
  const double k = 0.35 * std::exp(-t * t);
  auto ch = [&](std::uint8_t c) { return static_cast<std::uint8_t>(std::floor((255 - c) * k + c)); };
  return {ch(kFill.R), ch(kFill.G), ch(kFill.B)};
}

void fillRound(Image& img, Rect r, const paint& p, double radius) {
  const int w = r.Width(), h = r.Height();
  if (w <= 0 || h <= 0) return;
  radius = std::clamp(radius, 0.0, std::min(w, h) / 2.0);
  // Path in 1/16 pixel units relative to the rectangle; the vertex type is a short.
  constexpr double kUnit = 16;
  auto v = [&](int type, double x, double y, double cx = 0, double cy = 0, double cx1 = 0, double cy1 = 0) {
    stbtt_vertex out{};
    out.type = static_cast<unsigned char>(type);
    out.x = static_cast<short>(std::lround(x * kUnit));
    out.y = static_cast<short>(std::lround(y * kUnit));
    out.cx = static_cast<short>(std::lround(cx * kUnit));
    out.cy = static_cast<short>(std::lround(cy * kUnit));
    out.cx1 = static_cast<short>(std::lround(cx1 * kUnit));
    out.cy1 = static_cast<short>(std::lround(cy1 * kUnit));
    return out;
  };
  if (w * kUnit > 32000 || h * kUnit > 32000) return;
  const double rr = radius, c = kCornerControl * rr;
  const double W = w, H = h;
  std::vector<stbtt_vertex> path = {
      v(STBTT_vmove, rr, 0),
      v(STBTT_vline, W - rr, 0),
      v(STBTT_vcubic, W, rr, W - rr + (rr - c), 0, W, rr - (rr - c)),
      v(STBTT_vline, W, H - rr),
      v(STBTT_vcubic, W - rr, H, W, H - rr + (rr - c), W - rr + (rr - c), H),
      v(STBTT_vline, rr, H),
      v(STBTT_vcubic, 0, H - rr, rr - (rr - c), H, 0, H - rr + (rr - c)),
      v(STBTT_vline, 0, rr),
      v(STBTT_vcubic, rr, 0, 0, rr - (rr - c), rr - (rr - c), 0),
  };
  std::vector<unsigned char> cover(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  stbtt__bitmap bm{w, h, w, cover.data()};
  stbtt_Rasterize(&bm, 0.1f, path.data(), static_cast<int>(path.size()), 1 / static_cast<float>(kUnit),
                  1 / static_cast<float>(kUnit), 0, 0, 0, 0, 0, nullptr);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const unsigned cov = cover[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)];
      if (cov != 0) Blend(img, r.Left + i, r.Top + j, p.at(r.Left + i), cov);
    }
  }
}

art::art() = default;
art::~art() = default;
art::art(art&&) noexcept = default;
art& art::operator=(art&&) noexcept = default;

Result<art> newArt(const Assets& assets, std::unique_ptr<systemFont> sys) {
  art a;
  auto icon = DecodePNG(assets.Icon);
  if (!icon) return Wrap("icon", std::move(icon).error());
  auto word = DecodePNG(assets.Wordmark);
  if (!word) return Wrap("wordmark", std::move(word).error());
  auto dorvik = DecodePNG(assets.Dorvik);
  if (!dorvik) return Wrap("dorvik logo", std::move(dorvik).error());
  auto face = ParseFont(assets.Font);
  if (!face) return Wrap("font", std::move(face).error());
  a.icon_ = std::move(*icon);
  a.word_ = std::move(*word);
  a.dorvik_ = std::move(*dorvik);
  a.face_ = std::move(*face);
  a.sys_ = std::move(sys);
  return a;
}

double art::measure(std::string_view text, double size) {
  if (sys_) {
    const double w = sys_->measure(text, size);
    if (w > 0) return w;
  }
  const float scale = GlyphScale(*face_, size);
  long long sum26 = 0;
  for (char32_t cp : CodePoints(text)) {
    const int g = stbtt_FindGlyphIndex(&face_->info, static_cast<int>(cp));
    if (g == 0) continue;
    int adv = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&face_->info, g, &adv, &lsb);
    sum26 += std::lround(adv * static_cast<double>(scale) * 64);
  }
  return static_cast<double>(sum26) / 64;
}

void art::drawText(Image& img, std::string_view text, RGB colour, int x, int baseline, double size) {
  if (sys_ && sys_->draw(img, text, colour, x, baseline, size)) return;
  const int width = static_cast<int>(std::ceil(measure(text, size)));
  const int box_h = static_cast<int>(std::ceil(1.6 * size));
  const int ascent = static_cast<int>(std::ceil(1.2 * size));
  const int cw = width + 2;
  if (cw <= 0 || box_h <= 0) return;
  std::vector<unsigned char> cover(static_cast<std::size_t>(cw) * static_cast<std::size_t>(box_h));
  std::vector<unsigned char> glyph;
  const float scale = GlyphScale(*face_, size);
  long long pen26 = 0;
  for (char32_t cp : CodePoints(text)) {
    const int g = stbtt_FindGlyphIndex(&face_->info, static_cast<int>(cp));
    if (g == 0) continue;
    int adv = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&face_->info, g, &adv, &lsb);
    const long long whole = pen26 / 64;
    const float shift = static_cast<float>(pen26 % 64) / 64;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&face_->info, g, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
    const int gw = x1 - x0, gh = y1 - y0;
    if (gw > 0 && gh > 0 && gw < 4096 && gh < 4096) {
      glyph.assign(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh), 0);
      stbtt_MakeGlyphBitmapSubpixel(&face_->info, glyph.data(), gw, gh, gw, scale, scale, shift, 0, g);
      for (int j = 0; j < gh; ++j) {
        const long long cy = ascent + y0 + j;
        if (cy < 0 || cy >= box_h) continue;
        for (int i = 0; i < gw; ++i) {
          const long long cx = whole + x0 + i;
          if (cx < 0 || cx >= cw) continue;
          auto& dst = cover[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(cx)];
          dst = std::max(dst, glyph[static_cast<std::size_t>(j) * static_cast<std::size_t>(gw) + static_cast<std::size_t>(i)]);
        }
      }
    }
    pen26 += std::lround(adv * static_cast<double>(scale) * 64);
  }
  const int top = baseline - ascent;
  for (int j = 0; j < box_h; ++j) {
    for (int i = 0; i < cw; ++i) {
      Blend(img, x + i, top + j, colour, cover[static_cast<std::size_t>(j) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(i)]);
    }
  }
}

std::vector<std::string> art::lines(const view& v) {
  const std::string text = v.address.empty() ? i18n::T(v.lang, v.status) : i18n::T(v.lang, v.status, v.address);
  const double limit = px(432, v.scale);
  const double size = kTextSize * v.scale;
  std::vector<std::string> out;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i) break;
    const std::string_view word(text.data() + i, j - i);
    std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (!line.empty() && measure(joined, size) > limit) {
      out.push_back(std::move(line));
      line = std::string(word);
    } else {
      line = std::move(joined);
    }
    i = j;
  }
  if (!line.empty() || out.empty()) out.push_back(std::move(line));
  return out;
}

std::pair<int, int> art::size(const view& v) {
  const auto n = static_cast<double>(lines(v).size());
  const double extra = v.held ? 56 : 0;
  return {px(480, v.scale), roundHalfAway((222 + 18 * n + extra) * v.scale)};
}

std::vector<button> art::buttons(const view& v) {
  if (!v.held) return {};
  const auto [ww, wh] = size(v);
  const double s = v.scale;
  std::vector<button> out;
  int right = ww - px(24, s);
  for (const char* key : {"winsetup.close", "winsetup.open_log"}) {
    const int width = px(32, s) + static_cast<int>(std::ceil(measure(i18n::T(v.lang, key), kTextSize * s)));
    out.push_back({{right - width, wh - px(20, s) - px(40, s), right, wh - px(20, s)}, key});
    right = right - width - px(8, s);
  }
  return out;
}

Image art::drawBase(const view& v) {
  ++base_draws_;
  const double s = v.scale;
  const auto [ww, wh] = size(v);
  Image img(ww, wh);
  FillRect(img, {0, 0, ww, wh}, kBackground);
  const Rect icon = PictureRect(115492.0 / 2755, 792.0 / 29, 3520.0 / 29, 3696.0 / 29, s);
  const Rect word = PictureRect(15448.0 / 95, 60, 24584.0 / 95, 56, s);
  const Rect dorvik = PictureRect(24, 14, 84, 2268.0 / 89, s);
  if (scaledFor_ != s) {
    iconScaled_ = ScalePicture(icon_, icon);
    wordScaled_ = ScalePicture(word_, word);
    dorvikScaled_ = ScalePicture(dorvik_, dorvik);
    scaledFor_ = s;
  }
  DrawPicture(img, iconScaled_, icon);
  DrawPicture(img, wordScaled_, word);
  DrawPicture(img, dorvikScaled_, dorvik);
  const RGB text_colour = v.failed ? kFailure : kStatus;
  const auto ls = lines(v);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const double lw = measure(ls[i], kTextSize * s);
    drawText(img, ls[i], text_colour, roundHalfAway((ww - lw) / 2), roundHalfAway((215 + 18 * static_cast<double>(i)) * s),
             kTextSize * s);
  }
  const int edge = std::max(1, roundHalfAway(s));
  for (const auto& b : buttons(v)) {
    fillRound(img, b.rect, solidPaint(kBorder), px(4, s));
    const Rect inner{b.rect.Left + edge, b.rect.Top + edge, b.rect.Right - edge, b.rect.Bottom - edge};
    fillRound(img, inner, solidPaint(kBackground), px(3, s));
    const std::string label = i18n::T(v.lang, b.text);
    const double lw = measure(label, kTextSize * s);
    drawText(img, label, kLabel, roundHalfAway(b.rect.Left + (b.rect.Width() - lw) / 2),
             roundHalfAway(b.rect.Top + (b.rect.Height() + 0.72 * kTextSize * s) / 2), kTextSize * s);
  }
  FillRect(img, {0, 0, ww, edge}, kBorder);
  FillRect(img, {0, wh - edge, ww, wh}, kBorder);
  FillRect(img, {0, 0, edge, wh}, kBorder);
  FillRect(img, {ww - edge, 0, ww, wh}, kBorder);
  return img;
}

void art::drawBar(Image& img, const view& v) {
  const double s = v.scale;
  const Rect track{px(24, s), px(184, s), px(456, s), px(192, s)};
  const double radius = track.Height() / 2.0;
  fillRound(img, track, solidPaint(kTrack), radius);
  const double f = v.failed ? 1 : std::clamp(v.progress, 0.0, 1.0);
  if (f <= 0) return;
  const int fill_w = std::max(roundHalfAway(track.Width() * f), track.Height());
  const Rect fill{track.Left, track.Top, track.Left + fill_w, track.Bottom};
  if (v.failed) {
    fillRound(img, fill, solidPaint(kFailure), radius);
  } else if (f < 1) {
    fillRound(img, fill, sheenPaint(track.Left + fill_w * v.sheen, 48 * s), radius);
  } else {
    fillRound(img, fill, solidPaint(kFill), radius);
  }
}

Image art::frame(const view& v) {
  if (!baseOpen_ || v.scale != baseKey_.scale || v.lang != baseKey_.lang || v.status != baseKey_.status ||
      v.address != baseKey_.address || v.failed != baseKey_.failed || v.held != baseKey_.held) {
    base_ = drawBase(v);
    baseKey_ = v;
    baseKey_.progress = 0;
    baseKey_.sheen = 0;
    baseOpen_ = true;
  }
  Image img = base_;
  drawBar(img, v);
  return img;
}

}  // namespace quorvane::setupui
