// The work one playback of a page may ask of the painter, counted in units
// of a few nanoseconds, and what each kind of drawing costs in them. Each
// drawing is charged before it is drawn (see EmfDevice); once one costs more
// than is left, nothing more of the page is drawn, so a hostile page cannot
// make the player work without bound at any resolution, and the viewer
// learns the picture is not whole.
#pragma once

#include <QPainterPath>
#include <QRect>
#include <QTransform>
#include <algorithm>
#include <cstdint>

namespace vel::gfx {

// Under two seconds of the painter's work on a current machine (a unit is
// some 2 to 12 ns, measured over real and hostile pages, on the screen, the
// page bitmap and a PDF printer); a real page needs at most a fifth of it at
// the page bitmap's size.
inline constexpr uint64_t kEmfWorkBudget = uint64_t{8} << 24;

// What a unit stands for, by kind of work (units each).
inline constexpr uint64_t kWorkPerRecord = 1;
inline constexpr uint64_t kWorkPerEdgePixel = 8;    // a pixel an edge crosses, rows and columns
inline constexpr uint64_t kWorkPerEdge = 32;        // setting an edge up
inline constexpr uint64_t kWorkPerDash = 64;        // a dash of a wide pen becomes a shape of its own
inline constexpr uint64_t kWorkPerGlyph = 64;       // looking a glyph up, placing and blitting it
inline constexpr uint64_t kWorkPerGlyphOutline = 4096;  // a glyph's outline (some 100 elements) kept in a path
inline constexpr uint64_t kWorkPerPathElement = 64;     // an element kept in a path until it is drawn
inline constexpr uint64_t kWorkPerRegionRect = 16;  // a rectangle of a clip region, stored or combined
inline constexpr uint64_t kWorkPerSavedState = 64;
inline constexpr uint64_t kWorkPerShadedPixel = 10;  // a gradient triangle's pixel, shaded one by one
inline constexpr uint64_t kWorkPerDecodedPixel = 4;  // a bitmap's pixel decoded, converted and drawn
inline constexpr uint64_t kWorkPerClipRect = 256;   // setting a clip of one rectangle
inline constexpr uint64_t kWorkPerDrawCall = 256;   // setting the painter up for one drawing
inline constexpr uint64_t kWorkPerLayer = 768;  // a drawing's layer under a mask clip, made and composited
inline constexpr uint64_t kWorkPerClipSpan = 1;     // a clip span walked on a row drawn under it
inline constexpr uint64_t kCopiedElementsPerUnit = 4;  // elements of a saved path copied
inline constexpr uint64_t kWorkPerPointRead = 32;  // a point of a record read into a path
inline constexpr uint64_t kWorkPerExaminedElement = 16;  // a path's element mapped and measured for its charge
inline constexpr uint64_t kWorkPerCopiedRegionRect = 16;  // a clip rectangle copied to be moved
inline constexpr uint64_t kWorkPerFontMade = 200000;  // a font looked up among the installed ones and opened
inline constexpr uint64_t kWorkPerEmbeddedFont = 1000000;  // a font a vector engine subsets and embeds
inline constexpr uint64_t kWorkPerVectorElement = 320;  // a path's element a vector engine writes out
inline constexpr uint64_t kWorkPerPrintedPage = 1000000;  // a vector engine's page written, compressed and closed
inline constexpr double kWorkPerGlyphPixel = 1.0 / 4;  // a pixel of a cached glyph blended
// A pixel filled in one colour (a solid brush or pen) as a span of an
// upright rectangle, or under the coverage of a shape's edges, or from an
// image or gradient (pattern brushes, gradients), in units (measured).
inline constexpr double kWorkPerSolidPixel = 1.0 / 32;
inline constexpr double kWorkPerCoveredPixel = 1.0 / 4;
inline constexpr double kWorkPerPatternPixel = 1;
// Cells the rasteriser keeps for one band of rows before it splits the band.
inline constexpr double kBandCells = 8192;
// Rows of the highest band it starts with.
inline constexpr double kBandRows = 64;

// Appends the figures of `p` to `to` element by element: QPainterPath's own
// addPath copies the whole path on many appends, which made thousands of
// glyph outlines take seconds.
void AppendPath(QPainterPath& to, const QPainterPath& p);

// How a path is stroked, in target pixels: `width` 0 for a one-pixel
// (cosmetic) pen; `dash_period` the length of one repeat of a styled pen's
// pattern, 0 for a solid pen.
struct StrokeWork {
  double width = 0;
  double dash_period = 0;
};

// The work of filling `path` (`fill_pixel` units a pixel, 0: not filled) and
// stroking it (`stroke`, when given), which `t` maps onto target pixels, on a
// device of `bounds`. Edges are counted by the rows
// and columns they cross whole, not only on the device: the rasteriser walks
// them whole. A fill that is not `smooth` (no antialiasing) is scanned row by
// row, each edge once. Saturates rather than overflows.
uint64_t PathWork(const QPainterPath& path, const QTransform& t, const QRect& bounds, double fill_pixel,
                  const StrokeWork* stroke, bool smooth = true);

// What a vector engine does with `path` (`t` onto the charged target):
// writes its elements, and turns a styled `stroke`'s dashes into shapes.
uint64_t VectorPathWork(const QPainterPath& path, const QTransform& t, const StrokeWork* stroke);

// Units of `v`, saturating; NaN counts as everything.
inline uint64_t ToWork(double v) {
  if (!(v >= 0)) return v < 0 ? 0 : UINT64_MAX;
  return v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v);
}

// Units of `a` * `b` saturating.
inline uint64_t MulWork(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace vel::gfx
