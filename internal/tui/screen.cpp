#include "tui/screen.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::tui {

Grid::Grid(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

Grid Grid::Of(const Text& text, int width, int height) {
  Grid g(width, height);
  int row = 0;
  int col = 0;
  for (const auto& span : text.Spans()) {
    if (row >= g.height_) break;
    ForEachGlyph(span.Text, [&](const Glyph& glyph) {
      if (row >= g.height_) return;
      if (glyph.Bytes == "\n") {
        ++row;
        col = 0;
        return;
      }
      if (glyph.Width == 0) {
        // A combining mark joins the character before it on this row.
        if (col > 0) {
          int c = col - 1;
          while (c > 0 && g.cells_[g.index(row, c)].Bytes.empty()) --c;
          g.cells_[g.index(row, c)].Bytes += glyph.Bytes;
        }
        return;
      }
      if (col + glyph.Width > g.width_) {
        // A wide character that does not fit leaves a blank, as terminals do.
        if (col < g.width_) g.cells_[g.index(row, col)] = Cell{" ", span.Attr};
        col = g.width_;
        return;
      }
      g.cells_[g.index(row, col)] = Cell{glyph.Bytes, span.Attr};
      for (int k = 1; k < glyph.Width; ++k) g.cells_[g.index(row, col + k)] = Cell{"", span.Attr};
      col += glyph.Width;
    });
  }
  return g;
}

std::string Grid::Line(int row) const {
  std::string out;
  for (int c = 0; c < width_; ++c) out += At(row, c).Bytes;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool Grid::RowEquals(const Grid& other, int row) const {
  if (other.width_ != width_) return false;
  return std::equal(cells_.begin() + static_cast<std::ptrdiff_t>(index(row, 0)),
                    cells_.begin() + static_cast<std::ptrdiff_t>(index(row, 0) + static_cast<std::size_t>(width_)),
                    other.cells_.begin() + static_cast<std::ptrdiff_t>(other.index(row, 0)));
}

std::string SGR(const Style& style) {
  std::string out = "\x1b[0";
  if (style.Bold) out += ";1";
  if (style.Underline) out += ";4";
  const auto rgb = [&](int base, std::uint32_t c) {
    out += fmt::format(";{};2;{};{};{}", base, (c >> 16) & 0xff, (c >> 8) & 0xff, c & 0xff);
  };
  if (style.FG) rgb(38, *style.FG);
  if (style.BG) rgb(48, *style.BG);
  out += "m";
  return out;
}

std::string Renderer::Frame(const Grid& grid) {
  std::string out;
  const bool full = !last_ || last_->Width() != grid.Width() || last_->Height() != grid.Height();
  if (full) out += "\x1b[0m\x1b[2J";
  for (int row = 0; row < grid.Height(); ++row) {
    if (!full && last_->RowEquals(grid, row)) continue;
    out += fmt::format("\x1b[{};1H", row + 1);
    // The row is written up to its last non-blank cell, then erased to its
    // end. A character in the last column only marks a pending wrap, which
    // the next cursor move clears, so nothing scrolls.
    int end = grid.Width();
    while (end > 0 && grid.At(row, end - 1) == Cell{}) --end;
    std::optional<Style> current;
    for (int col = 0; col < end; ++col) {
      const Cell& c = grid.At(row, col);
      if (c.Bytes.empty()) continue;
      if (!current || !(*current == c.Attr)) {
        out += SGR(c.Attr);
        current = c.Attr;
      }
      out += c.Bytes;
    }
    out += "\x1b[0m";
    // At the last column the cursor still stands on the written cell.
    if (end < grid.Width()) out += "\x1b[K";
  }
  last_ = std::make_unique<Grid>(grid);
  return out;
}

}  // namespace quorvane::tui
