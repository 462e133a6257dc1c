#include "platform/gfx/emf_fills.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <algorithm>

namespace vel::gfx {

namespace {

constexpr uint64_t kVertexSize = 16;  // x, y, then red, green, blue and alpha in 16 bits each

// The colour channels are 16 bits wide; the device keeps their high bytes.
// The alpha channel is not used by gradient fills.
QRgb VertexColour(const LeReader& r, uint64_t off) {
  return qRgb(r.U16(off + 8) >> 8, r.U16(off + 10) >> 8, r.U16(off + 12) >> 8);
}

void DrawRectangle(EmfDevice& device, uint32_t mode, const GradientVertex& a, const GradientVertex& b,
                   const QTransform& to_target) {
  const QRectF rect = QRectF(a.at, b.at).normalized();
  if (rect.isEmpty()) return;
  if (!SaneRect(to_target.mapRect(rect))) return;
  // The colours hold on the edges through the vertices and run evenly between them.
  QLinearGradient gradient = mode == kGradientRectH ? QLinearGradient(a.at.x(), 0, b.at.x(), 0)
                                                    : QLinearGradient(0, a.at.y(), 0, b.at.y());
  gradient.setColorAt(0, QColor::fromRgb(a.colour));
  gradient.setColorAt(1, QColor::fromRgb(b.colour));
  QPainterPath area;
  area.addRect(rect);
  device.DrawPath(area, to_target, QBrush(gradient), QPen(Qt::NoPen));
}

double Cross(QPointF a, QPointF b) { return a.x() * b.y() - a.y() * b.x(); }

void DrawTriangle(EmfDevice& device, const std::array<GradientVertex, 3>& v, const QTransform& to_target) {
  const std::array<QPointF, 3> p = {to_target.map(v[0].at), to_target.map(v[1].at), to_target.map(v[2].at)};
  QPolygonF triangle;
  for (const QPointF& q : p) triangle << q;
  if (!SaneRect(triangle.boundingRect())) return;
  const double area = Cross(p[1] - p[0], p[2] - p[0]);
  if (std::fabs(area) < 1e-6) return;
  const QRect box = triangle.boundingRect().toAlignedRect().adjusted(-1, -1, 1, 1).intersected(device.bounds());
  // The shading is the work: each pixel of the box, before it is drawn.
  if (box.isEmpty() || !device.Charge(device.AreaCost(box, kWorkPerShadedPixel))) return;

  // Each pixel takes the corners' colours weighted by the barycentric
  // coordinates of its centre, held inside the triangle. A printer's page is
  // shaded at the resolution it is charged at.
  const double s = device.charge_scale();
  QImage shade(std::max(1, static_cast<int>(std::ceil(box.width() * s))),
               std::max(1, static_cast<int>(std::ceil(box.height() * s))), QImage::Format_RGB32);
  if (shade.isNull()) return;
  for (int y = 0; y < shade.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(shade.scanLine(y));
    for (int x = 0; x < shade.width(); ++x) {
      const QPointF c(box.left() + (x + 0.5) / s, box.top() + (y + 0.5) / s);
      double w[3] = {Cross(p[1] - c, p[2] - c) / area, Cross(p[2] - c, p[0] - c) / area, 0};
      w[0] = std::clamp(w[0], 0.0, 1.0);
      w[1] = std::clamp(w[1], 0.0, 1.0 - w[0]);
      w[2] = 1.0 - w[0] - w[1];
      double rgb[3] = {0, 0, 0};
      for (int k = 0; k < 3; ++k) {
        rgb[0] += w[k] * qRed(v[k].colour);
        rgb[1] += w[k] * qGreen(v[k].colour);
        rgb[2] += w[k] * qBlue(v[k].colour);
      }
      row[x] = qRgb(static_cast<int>(std::lround(rgb[0])), static_cast<int>(std::lround(rgb[1])),
                    static_cast<int>(std::lround(rgb[2])));
    }
  }
  QBrush brush(shade);
  brush.setTransform(QTransform::fromScale(1 / s, 1 / s) * QTransform::fromTranslate(box.left(), box.top()));
  QPainterPath path;
  path.addPolygon(triangle);
  path.closeSubpath();
  // Edges are not smoothed, as the platform's are not: the triangles of a
  // mesh meet without a seam.
  EmfPaint paint;
  paint.smooth = false;
  device.DrawPath(path, QTransform(), brush, QPen(Qt::NoPen), paint);
}

}  // namespace

std::optional<GradientFill> ReadGradientFill(const LeReader& r) {
  if (r.size() < 36) return std::nullopt;
  GradientFill fill;
  const uint64_t vertices = r.U32(24), pieces = r.U32(28);
  fill.mode = r.U32(32);
  if (fill.mode > kGradientTriangle) return std::nullopt;
  const uint64_t piece_size = fill.mode == kGradientTriangle ? 12 : 8;
  if (!r.Has(36, vertices * kVertexSize)) return std::nullopt;
  const uint64_t pieces_at = 36 + vertices * kVertexSize;
  if (!r.Has(pieces_at, pieces * piece_size)) return std::nullopt;
  fill.vertices.reserve(static_cast<size_t>(vertices));
  for (uint64_t i = 0; i < vertices; ++i) {
    const uint64_t off = 36 + i * kVertexSize;
    fill.vertices.push_back({QPointF(r.I32(off), r.I32(off + 4)), VertexColour(r, off)});
  }
  fill.pieces.reserve(static_cast<size_t>(pieces));
  const uint64_t corners = piece_size / 4;
  for (uint64_t i = 0; i < pieces; ++i) {
    std::array<uint32_t, 3> piece = {0, 0, 0};
    bool inside = true;
    for (uint64_t k = 0; k < corners; ++k) {
      piece[k] = r.U32(pieces_at + i * piece_size + 4 * k);
      inside = inside && piece[k] < vertices;
    }
    if (inside) fill.pieces.push_back(piece);
  }
  return fill;
}

void DrawGradientFill(EmfDevice& device, const GradientFill& fill, const QTransform& to_target) {
  if (!SaneTransform(to_target)) return;
  for (const auto& piece : fill.pieces) {
    if (fill.mode == kGradientTriangle) {
      DrawTriangle(device, {fill.vertices[piece[0]], fill.vertices[piece[1]], fill.vertices[piece[2]]}, to_target);
    } else {
      DrawRectangle(device, fill.mode, fill.vertices[piece[0]], fill.vertices[piece[1]], to_target);
    }
  }
}

}  // namespace vel::gfx
