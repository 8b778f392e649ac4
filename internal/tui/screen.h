#pragma once

// The screen as a grid of cells, and the renderer that sends a grid to the
// terminal as the difference from the previous one.

#include <memory>
#include <string>
#include <vector>

#include "tui/text.h"

namespace quorvane::tui {

struct Cell {
  std::string Bytes = " ";  // empty for the right half of a wide character
  Style Attr;
  bool operator==(const Cell&) const = default;
};

// Width × Height cells. Text lines past the width or the height are cut:
// the terminal never wraps or scrolls what the console draws.
class Grid {
 public:
  Grid(int width, int height);
  // Lays text out from the top-left cell.
  static Grid Of(const Text& text, int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  const Cell& At(int row, int col) const { return cells_[index(row, col)]; }
  // Row's characters, trailing blanks removed.
  std::string Line(int row) const;
  bool RowEquals(const Grid& other, int row) const;

 private:
  std::size_t index(int row, int col) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(col);
  }

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

// Turns grids into terminal output: the rows that changed since the last
// frame, each rewritten whole with 24-bit SGR codes. Not thread-safe.
class Renderer {
 public:
  // The bytes that bring the terminal from the last frame to grid; every
  // row after a size change or Invalidate.
  std::string Frame(const Grid& grid);
  // The next frame redraws everything (after the terminal was disturbed).
  void Invalidate() { last_.reset(); }

 private:
  std::unique_ptr<Grid> last_;
};

// The SGR sequence that sets exactly style (after a reset).
std::string SGR(const Style& style);

}  // namespace quorvane::tui
