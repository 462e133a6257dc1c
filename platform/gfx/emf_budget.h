// The work one playback of a page may ask of the painter, counted in units
// of about one target pixel's work, and what each kind of drawing costs in
// them. A record is charged before it is drawn; once a record costs more than
// is left, nothing more of the page is drawn, so a hostile page cannot make
// the player work without bound at any resolution, and the viewer learns the
// picture is not whole.
#pragma once

#include <QPainterPath>
#include <QRect>
#include <QTransform>
#include <algorithm>
#include <cstdint>

namespace vel::gfx {

// About two seconds of the painter's work on a current machine; every real
// page needs a small part of it.
inline constexpr uint64_t kEmfWorkBudget = uint64_t{1} << 28;

// The budget for printing on a page of `width` x `height` pixels: the one
// above up to the page bitmap of an A4 page at 600 dpi, more in proportion to
// the pixels of a larger page, up to 64 times.
inline uint64_t WorkBudgetFor(int width, int height) {
  constexpr double kReferencePixels = 2448.0 * 3196.0;
  const double factor = std::clamp(double(width) * double(height) / kReferencePixels, 1.0, 64.0);
  return static_cast<uint64_t>(double(kEmfWorkBudget) * factor);
}

// What a unit stands for, by kind of work (units each).
inline constexpr uint64_t kWorkPerRecord = 1;
inline constexpr uint64_t kWorkPerEdgePixel = 8;    // a pixel an edge crosses, rows and columns
inline constexpr uint64_t kWorkPerEdge = 32;        // setting an edge up
inline constexpr uint64_t kWorkPerDash = 64;        // a dash of a wide pen becomes a shape of its own
inline constexpr uint64_t kWorkPerGlyph = 64;       // looking a glyph up, placing and blitting it
inline constexpr uint64_t kWorkPerGlyphOutline = 16384;  // a glyph's outline (some 100 elements) kept in a path
inline constexpr uint64_t kWorkPerPathElement = 64;     // an element kept in a path until it is drawn
inline constexpr uint64_t kWorkPerRegionRect = 128;  // a rectangle of a clip region, stored or combined
inline constexpr uint64_t kWorkPerSavedState = 64;
inline constexpr uint64_t kWorkPerShadedPixel = 4;  // a gradient triangle's pixel, shaded one by one
// Cells the rasteriser keeps for one band of rows before it splits the band.
inline constexpr double kBandCells = 8192;
// Rows of the highest band it starts with.
inline constexpr double kBandRows = 32;

// Appends the figures of `p` to `to` element by element: QPainterPath's own
// addPath copies the whole path on many appends, which made thousands of
// glyph outlines take seconds.
void AppendPath(QPainterPath& to, const QPainterPath& p);

class EmfWorkBudget {
 public:
  explicit EmfWorkBudget(uint64_t units = kEmfWorkBudget) : left_(units) {}

  // Takes `units`; false when they are more than is left, and from then on
  // the budget stays spent: the rest of the page is not drawn.
  bool Charge(uint64_t units) {
    if (cut_) return false;
    if (units > left_) {
      cut_ = true;
      return false;
    }
    left_ -= units;
    spent_ += units;
    return true;
  }
  bool cut() const { return cut_; }
  uint64_t spent() const { return spent_; }

 private:
  uint64_t left_;
  uint64_t spent_ = 0;
  bool cut_ = false;
};

// How a path is stroked, in target pixels: `width` 0 for a one-pixel
// (cosmetic) pen; `dash_period` the length of one repeat of a styled pen's
// pattern, 0 for a solid pen.
struct StrokeWork {
  double width = 0;
  double dash_period = 0;
};

// The work of filling (`fill`) and stroking (`stroke`, when given) `path`,
// which `t` maps onto target pixels, on a device of `bounds`. Edges are counted by the rows
// and columns they cross whole, not only on the device: the rasteriser walks
// them whole. Saturates rather than overflows.
uint64_t PathWork(const QPainterPath& path, const QTransform& t, const QRect& bounds, bool fill,
                  const StrokeWork* stroke);

// Units of `a` * `b` saturating.
inline uint64_t MulWork(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace vel::gfx
