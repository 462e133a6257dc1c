// Gradient fills of metafile pages (rectangles shaded across or down, and
// triangles shaded between their corners), and the checks on geometry that
// the player and its fills share.
#pragma once

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QRgb>
#include <QTransform>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gfx/emf_device.h"
#include "platform/gfx/le_reader.h"

namespace vel::gfx {

// A shape reaching further than this from the target (in target pixels) is
// nonsense from a broken transform and is skipped.
inline constexpr double kMaxTargetCoord = 1e6;

inline bool Finite(double v) { return std::isfinite(v); }

inline bool SaneTransform(const QTransform& t) {
  const double v[] = {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()};
  for (double x : v)
    if (!Finite(x) || std::fabs(x) > 1e9) return false;
  return true;
}

inline bool SaneRect(const QRectF& r) {
  return Finite(r.left()) && Finite(r.top()) && Finite(r.right()) && Finite(r.bottom()) &&
         std::fabs(r.left()) < kMaxTargetCoord && std::fabs(r.right()) < kMaxTargetCoord &&
         std::fabs(r.top()) < kMaxTargetCoord && std::fabs(r.bottom()) < kMaxTargetCoord;
}

enum GradientMode : uint32_t { kGradientRectH = 0, kGradientRectV = 1, kGradientTriangle = 2 };

struct GradientVertex {
  QPointF at;  // logical units
  QRgb colour;
};

// An EMR_GRADIENTFILL record: its vertices and, per rectangle or triangle, the
// indexes of its vertices (a rectangle uses the first two).
struct GradientFill {
  uint32_t mode = kGradientRectH;
  std::vector<GradientVertex> vertices;
  std::vector<std::array<uint32_t, 3>> pieces;
};

// Reads the record; nullopt when its mode is unknown or its counts do not fit
// inside it. Pieces naming a vertex the record does not have are left out.
std::optional<GradientFill> ReadGradientFill(const LeReader& r);

// Draws the fill on `device` under its clip. `to_target` maps logical units
// onto the target. Each triangle is shaded in an image over the part of the
// device it covers, whose pixels are charged first; once the budget is spent
// nothing more is drawn.
void DrawGradientFill(EmfDevice& device, const GradientFill& fill, const QTransform& to_target);

}  // namespace vel::gfx
