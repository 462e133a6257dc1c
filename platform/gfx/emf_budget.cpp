#include "platform/gfx/emf_budget.h"

#include <QLineF>
#include <algorithm>
#include <cmath>

namespace vel::gfx {

namespace {

double Area(const QRectF& r) { return std::max(0.0, r.width()) * std::max(0.0, r.height()); }

double Manhattan(QPointF a, QPointF b) { return std::fabs(b.x() - a.x()) + std::fabs(b.y() - a.y()); }

// The fraction [t0, t1] of the segment a-b inside `r` (Liang-Barsky); false when none is.
bool Clip(QPointF a, QPointF b, const QRectF& r, bool rows_only, double& t0, double& t1) {
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  t0 = 0;
  t1 = 1;
  const double p[4] = {-dy, dy, -dx, dx};
  const double q[4] = {a.y() - r.top(), r.bottom() - a.y(), a.x() - r.left(), r.right() - a.x()};
  for (int i = 0; i < (rows_only ? 2 : 4); ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::max(t0, t);
    else t1 = std::min(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

// What the edges of a shape ask of the rasteriser. It walks each edge whole,
// cell by cell, and records the cells on the device's rows (those left or
// right of it too); when one band of rows holds more cells than its pool,
// it splits the band and walks every edge crossing each part again.
struct EdgeWork {
  double edges = 0;
  double length = 0;      // every edge whole
  double on_rows = 0;     // cells recorded: the edges' parts on the device's rows
  double row_length = 0;  // each edge's whole length times the device rows it crosses
  double on_device = 0;   // the edges' parts on the device

  void Add(QPointF a, QPointF b, const QRectF& device) {
    const double len = Manhattan(a, b);
    edges += 1;
    length += len;
    double t0 = 0, t1 = 0;
    if (Clip(a, b, device, true, t0, t1)) {
      on_rows += (t1 - t0) * len;
      row_length += len * (t1 - t0) * std::fabs(b.y() - a.y());
    }
    if (Clip(a, b, device, false, t0, t1)) on_device += (t1 - t0) * len;
  }

  // Walking the edges, band by band: bands are a few dozen rows high at
  // most, fewer when they hold many cells.
  double Walk(double rows) const {
    const double bands = 1 + std::max(rows / kBandRows, on_rows / kBandCells);
    return edges * kWorkPerEdge + (length + row_length * bands / std::max(rows, 1.0)) * kWorkPerEdgePixel;
  }
};


}  // namespace

// Whether `path` is one rectangle that `t` keeps upright: the painter fills
// it span by span without walking its edges.
bool UprightRect(const QPainterPath& path, const QTransform& t) {
  if (path.elementCount() != 5 || t.type() > QTransform::TxScale) return false;
  for (int i = 1; i < 5; ++i) {
    const QPainterPath::Element a = path.elementAt(i - 1), b = path.elementAt(i);
    if (b.type != QPainterPath::LineToElement || (a.x != b.x && a.y != b.y)) return false;
  }
  return path.elementAt(0).x == path.elementAt(4).x && path.elementAt(0).y == path.elementAt(4).y;
}

uint64_t PathWork(const QPainterPath& path, const QTransform& t, const QRect& bounds, double fill_pixel,
                  const StrokeWork* stroke, bool smooth) {
  const QRectF device(bounds);

  // Segments of the path (curves by their control polygons, which are no
  // shorter than the curves), each figure closed for the fill.
  EdgeWork open, closing;
  QPointF last, start;
  bool have = false;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QPointF p = t.map(QPointF(e.x, e.y));
    if (!std::isfinite(p.x()) || !std::isfinite(p.y())) return UINT64_MAX;
    if (e.type == QPainterPath::MoveToElement) {
      if (have) closing.Add(last, start, device);
      start = p;
    } else if (have) {
      open.Add(last, p, device);
    }
    last = p;
    have = true;
  }
  if (have) closing.Add(last, start, device);
  const QRectF covered = t.mapRect(path.controlPointRect());
  const double rows = device.height();
  // A path whose reach misses the device is dropped by the painter unwalked.
  const double reach = stroke ? std::max(1.0, stroke->width) : 0.0;
  if (!covered.adjusted(-reach, -reach, reach, reach).intersects(device)) return 0;
  double work = 0;
  if (fill_pixel > 0 && UprightRect(path, t)) {
    work += 4 * kWorkPerEdge + Area(covered.intersected(device)) * fill_pixel;
  } else if (fill_pixel > 0) {
    EdgeWork all = open;
    all.edges += closing.edges;
    all.length += closing.length;
    all.on_rows += closing.on_rows;
    all.row_length += closing.row_length;
    const double walk = smooth ? all.Walk(rows) : all.edges * kWorkPerEdge + all.on_rows * kWorkPerEdgePixel;
    work += walk + Area(covered.intersected(device)) * std::max(fill_pixel, kWorkPerCoveredPixel);
  }
  if (stroke) {
    const double w = std::max(1.0, stroke->width);
    if (stroke->width <= 1) {
      // A one-pixel pen is drawn line by line, each cut to the device first.
      work += open.edges * kWorkPerEdge + open.on_device;
    } else {
      // A wide pen's outline (both sides of each segment, a join at each
      // end) is filled like any shape, and so are the pixels under the pen.
      EdgeWork outline;
      const double joins = 4 * (open.edges + 1) * w;
      outline.edges = 4 * (open.edges + 1);
      outline.length = 2 * open.length + joins;
      outline.on_rows = 2 * open.on_rows + joins;
      outline.row_length = 2 * open.row_length + joins * w;
      const double pixels = std::min(Area(covered.adjusted(-w, -w, w, w).intersected(device)), (open.length + w) * w);
      work += outline.Walk(rows) + pixels * kWorkPerSolidPixel;
      if (stroke->dash_period > 0) work += (open.length / std::max(stroke->dash_period, 1.0) + 1) * kWorkPerDash;
    }
  }
  return ToWork(work);
}

uint64_t VectorPathWork(const QPainterPath& path, const QTransform& t, const StrokeWork* stroke) {
  double work = double(path.elementCount()) * kWorkPerVectorElement;
  if (stroke && stroke->dash_period > 0) {
    double length = 0;
    for (int i = 1; i < path.elementCount(); ++i) {
      const QPainterPath::Element a = path.elementAt(i - 1), b = path.elementAt(i);
      if (b.type == QPainterPath::MoveToElement) continue;
      length += Manhattan(t.map(QPointF(a.x, a.y)), t.map(QPointF(b.x, b.y)));
    }
    work += (length / std::max(stroke->dash_period, 1.0) + 1) * kWorkPerDash;
  }
  return ToWork(work);
}

void AppendPath(QPainterPath& to, const QPainterPath& p) {
  for (int i = 0; i < p.elementCount(); ++i) {
    const QPainterPath::Element e = p.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        to.moveTo(e.x, e.y);
        break;
      case QPainterPath::LineToElement:
        to.lineTo(e.x, e.y);
        break;
      case QPainterPath::CurveToElement:
        if (i + 2 < p.elementCount()) {
          const QPainterPath::Element c2 = p.elementAt(i + 1), end = p.elementAt(i + 2);
          to.cubicTo(e.x, e.y, c2.x, c2.y, end.x, end.y);
          i += 2;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace vel::gfx
