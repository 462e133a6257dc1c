#include "platform/gfx/emf_device.h"

#include <QBitmap>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QRawFont>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace vel::gfx {

namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The processor time is read every so many calls, or sooner when the calls
// since the last reading were charged much.
constexpr uint32_t kCallsPerCpuReading = 32;
constexpr uint64_t kUnitsPerCpuReading = uint64_t{1} << 22;

QRectF Area(const QRectF& r, const QRect& within) { return r.intersected(QRectF(within)); }

double Pixels(const QRectF& r) { return std::max(0.0, r.width()) * std::max(0.0, r.height()); }


// The stroke of `pen` on the target, `t` onto it: what it costs.
StrokeWork StrokeOf(const QPen& pen, double scale) {
  StrokeWork w;
  if (pen.isCosmetic()) return w;
  w.width = pen.widthF() * scale;
  if (pen.style() != Qt::SolidLine) {
    double period = 0;
    for (qreal d : pen.dashPattern()) period += d;
    w.dash_period = period * std::max(w.width, 1.0);
  }
  return w;
}

}  // namespace

double LargerAxis(const QTransform& t) {
  return std::max(std::hypot(t.m11(), t.m12()), std::hypot(t.m21(), t.m22()));
}

EmfDevice::EmfDevice(QPainter& painter, const EmfDeviceLimits& limits)
    : painter_(painter), left_(limits.budget), cancel_(limits.cancel), cpu_limit_(limits.cpu_seconds) {
  cpu_start_ = ThreadCpuSeconds();
  const QPaintDevice* device = painter.device();
  bounds_ = device ? QRect(-2, -2, device->width() + 4, device->height() + 4) : QRect(-2, -2, 4, 4);
  const QPaintEngine* engine = painter.paintEngine();
  raster_ = engine && engine->type() == QPaintEngine::Raster;
  // A printer's page is charged as the page bitmap's size is: its engine
  // draws vectors, whose work does not grow with the dots.
  const double pixels = double(bounds_.width()) * bounds_.height();
  if ((device && device->devType() == QInternal::Printer) || !raster_)
    charge_scale_ = std::min(1.0, std::sqrt(kChargedPrinterPixels / std::max(pixels, 1.0)));
  charge_bounds_ = QTransform::fromScale(charge_scale_, charge_scale_).mapRect(QRectF(bounds_)).toAlignedRect();
  // A vector engine writes, compresses and closes the page when it ends.
  if (!raster_) Charge(kWorkPerPrintedPage);
  painter_.save();
  painter_.setRenderHint(QPainter::Antialiasing, true);
  painter_.setRenderHint(QPainter::TextAntialiasing, true);
  painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter_.setBackgroundMode(Qt::TransparentMode);
  SetClip(std::nullopt, std::nullopt);
}

EmfDevice::~EmfDevice() {
  for (; pushed_ > 0; --pushed_) painter_.restore();
  painter_.restore();
}

// A vector engine writes each drawing's state and each clip rectangle out
// (measured: some eight times the raster engine's setup, four times its
// region work).
uint64_t EmfDevice::DrawCallCost() const { return raster_ ? kWorkPerDrawCall : 8 * kWorkPerDrawCall; }
uint64_t EmfDevice::LayerCost() const { return raster_ ? kWorkPerLayer : 8 * kWorkPerLayer; }
uint64_t EmfDevice::RegionRectCost() const { return raster_ ? kWorkPerRegionRect : 4 * kWorkPerRegionRect; }

void EmfDevice::ReadCpu() {
  calls_since_cpu_ = 0;
  units_since_cpu_ = 0;
  if (ThreadCpuSeconds() - cpu_start_ > cpu_limit_) cut_ = true;
}

bool EmfDevice::Charge(uint64_t units) {
  if (stopped()) return false;
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
    cancelled_ = true;
    return false;
  }
  units_since_cpu_ = units > kUnitsPerCpuReading ? kUnitsPerCpuReading : units_since_cpu_ + units;
  if (++calls_since_cpu_ >= kCallsPerCpuReading || units_since_cpu_ >= kUnitsPerCpuReading) ReadCpu();
  if (cut_ || units > left_) {
    cut_ = true;
    return false;
  }
  left_ -= units;
  spent_ += units;
  return true;
}

uint64_t EmfDevice::PathCost(const QPainterPath& path, const QTransform& t, const std::optional<QBrush>& brush,
                             const QPen& pen) const {
  const QTransform charged = t * QTransform::fromScale(charge_scale_, charge_scale_);
  const StrokeWork stroke = StrokeOf(pen, LargerAxis(charged));
  // A vector engine writes the path's elements out and fills no pixel; a
  // styled pen's dashes it turns into shapes of their own.
  if (!raster_) return VectorPathWork(path, charged, pen.style() != Qt::NoPen ? &stroke : nullptr);
  // Pixels are filled within the clip only.
  const QRect within = QTransform::fromScale(charge_scale_, charge_scale_).mapRect(QRectF(clip_box_)).toAlignedRect();
  double fill_pixel = 0;
  if (brush && brush->style() != Qt::NoBrush) {
    const Qt::BrushStyle style = brush->style();
    const bool image = style == Qt::TexturePattern || style == Qt::LinearGradientPattern ||
                       style == Qt::RadialGradientPattern || style == Qt::ConicalGradientPattern;
    fill_pixel = style == Qt::SolidPattern ? kWorkPerSolidPixel : image ? kWorkPerPatternPixel : kWorkPerCoveredPixel;
  }
  return PathWork(path, charged, within.intersected(charge_bounds_), fill_pixel,
                  pen.style() != Qt::NoPen ? &stroke : nullptr);
}

// Measuring a path for its charge walks every element: charged first, so
// that a path refused as too costly has still paid for being measured.
bool EmfDevice::ChargeMeasuring(const QPainterPath& path) {
  return Charge(MulWork(uint64_t(path.elementCount()), kWorkPerExaminedElement));
}

bool EmfDevice::ChargePath(const QPainterPath& path, const QTransform& t, const std::optional<QBrush>& brush,
                           const QPen& pen) {
  return ChargeMeasuring(path) && Charge(DrawCallCost() + PathCost(path, t, brush, pen));
}

uint64_t EmfDevice::AreaCost(const QRectF& area, uint64_t per_pixel) const {
  return MulWork(ToWork(Pixels(Area(area, bounds_)) * charge_scale_ * charge_scale_), per_pixel);
}

// The raster engine walks the clip's spans on every row it draws under a
// clip of several rectangles.
bool EmfDevice::ChargeClipWalk(const QRectF& target_box) {
  if (clip_spans_per_row_ <= 0) return true;
  const QRectF box = Area(target_box, clip_box_);
  const double rows = std::max(0.0, box.height()) + 1;
  return Charge(ToWork(rows * clip_spans_per_row_ * charge_scale_ * double(kWorkPerClipSpan)));
}

void EmfDevice::SetClip(const std::optional<QRegion>& clip, const std::optional<QRegion>& meta) {
  clip_spans_per_row_ = 0;
  mask_.reset();
  // The meta region is intersected on every use.
  uint64_t units = kWorkPerClipRect;
  if (clip && meta) units += MulWork(uint64_t(clip->rectCount()) + uint64_t(meta->rectCount()), kWorkPerRegionRect);
  clip_rects_ = 0;
  if (!Charge(units)) return;
  painter_.setTransform(QTransform());
  // No clip is the whole device: clipping is never switched off, as Qt's
  // raster engine kept a switched-off clip and took a later region of several
  // rectangles into it still switched off, so that only some drawings honoured it.
  QRegion region = clip ? *clip : QRegion(bounds_);
  if (meta) region = region.intersected(*meta);
  const int rects = region.rectCount();
  clip_box_ = region.boundingRect().intersected(bounds_);
  if (rects == 0) {
    painter_.setClipRect(QRect(0, 0, 0, 0));  // nothing is drawn
    return;
  }
  if (rects == 1) {
    painter_.setClipRect(clip_box_);
    return;
  }
  // Handed to the painter, or walked once into a mask.
  if (!Charge(rects <= kMaxClipRects ? MulWork(uint64_t(rects), RegionRectCost()) : uint64_t(rects) / 8)) return;
  // Rectangles sharing their top make one band of rows.
  int bands = 0, top = INT32_MIN;
  for (const QRect& r : region) {
    if (r.top() != top) ++bands;
    top = r.top();
  }
  clip_spans_per_row_ = double(rects) / std::max(1, bands);
  if (rects <= kMaxClipRects) {
    painter_.setClipRegion(region);
    clip_rects_ = rects;
    return;
  }
  // Too many rectangles for the painter: a mask of the clip's box, which
  // each drawing is composited through; on a printer at the resolution it
  // is charged at.
  const double s = charge_scale_;
  QImage mask(std::max(1, static_cast<int>(std::ceil(clip_box_.width() * s))),
              std::max(1, static_cast<int>(std::ceil(clip_box_.height() * s))), QImage::Format_Alpha8);
  // Filling the mask is a pass of memset over its box.
  if (clip_box_.isEmpty() || !Charge(AreaCost(clip_box_) / 16) || mask.isNull()) {
    CutShort();
    return;
  }
  mask.fill(0);
  for (const QRect& r : region) {
    const QRectF in = QRectF(r.intersected(clip_box_).translated(-clip_box_.topLeft()));
    const int x0 = static_cast<int>(in.left() * s), y0 = static_cast<int>(in.top() * s);
    const int x1 = std::min(mask.width(), static_cast<int>(std::ceil(in.right() * s)));
    const int y1 = std::min(mask.height(), static_cast<int>(std::ceil(in.bottom() * s)));
    for (int y = y0; y < y1; ++y) std::memset(mask.scanLine(y) + x0, 0xFF, size_t(std::max(0, x1 - x0)));
  }
  mask_ = std::move(mask);
  clip_spans_per_row_ = 0;  // the painter walks one rectangle
  painter_.setClipRect(clip_box_);
}

void EmfDevice::PushClipRect(const QRectF& rect, const QTransform& t) {
  // The painter combines the region with the rectangle, and sets the region
  // again when the rectangle is popped.
  if (!Charge(kWorkPerClipRect + MulWork(2 * uint64_t(clip_rects_), RegionRectCost()))) return;
  painter_.save();
  ++pushed_;
  painter_.setTransform(t);
  painter_.setClipRect(rect, Qt::IntersectClip);
}

void EmfDevice::PopClipRect() {
  if (pushed_ == 0) return;
  painter_.restore();
  --pushed_;
}

// The mask read back as rectangles: a rectangle a run of set pixels on a
// row, charged once known (their number is bounded by the mask's pixels).
QRegion EmfDevice::MaskToRegion(const QBitmap& mask, QPoint at) {
  // The runs are counted first: the painter's conversion grows faster than
  // their number, and a clip of more than a real page holds is not made.
  const QImage bits = mask.toImage().convertToFormat(QImage::Format_Mono);
  uint64_t runs = 0;
  for (int y = 0; y < bits.height(); ++y) {
    const uchar* row = bits.constScanLine(y);
    bool inside = false;
    for (int x = 0; x < bits.width(); ++x) {
      const bool set = (row[x >> 3] >> (7 - (x & 7))) & 1;
      runs += set && !inside;
      inside = set;
    }
  }
  if (runs > kMaxMaskRuns) {
    CutShort();
    return {};
  }
  if (!Charge(MulWork(runs, kWorkPerRegionRect))) return {};
  return QRegion(mask).translated(at);
}

QRegion EmfDevice::RegionOfRects(const std::vector<QRectF>& rects, const QTransform& t) {
  constexpr size_t kDirectUnions = 32;
  // Each rectangle is united or drawn into the mask on its own: its rows'
  // bits set directly where it stays upright, else a drawing of its own.
  const bool upright = t.type() <= QTransform::TxScale;
  QRectF area;
  uint64_t units = 0;
  for (const QRectF& r : rects) {
    const QRectF m = t.mapRect(r);
    area = area.united(m);
    const uint64_t each = upright ? kWorkPerRegionRect + AreaCost(m) / 512 : DrawCallCost() + AreaCost(m);
    units = std::min<uint64_t>(units + each, UINT64_MAX / 2);
  }
  if (rects.size() <= kDirectUnions && upright) {
    if (!Charge(MulWork(rects.size() + 1, kWorkPerRegionRect))) return {};
    QRegion out;
    for (const QRectF& r : rects) {
      const QRectF m = t.mapRect(r).intersected(QRectF(bounds_));
      if (m.isEmpty()) continue;
      const QPoint tl(static_cast<int>(std::lround(m.left())), static_cast<int>(std::lround(m.top())));
      const QPoint br(static_cast<int>(std::lround(m.right())), static_cast<int>(std::lround(m.bottom())));
      if (br.x() > tl.x() && br.y() > tl.y()) out += QRect(tl, QPoint(br.x() - 1, br.y() - 1));
    }
    return out;
  }
  const QRect box = area.intersected(QRectF(bounds_)).toAlignedRect().intersected(bounds_);
  // The mask is read back as rectangles, row by row, at the target's own
  // resolution (a printer's too).
  if (box.isEmpty() || !Charge(units) || !Charge(ToWork(Pixels(box)))) return {};
  if (upright) return MaskToRegion(QBitmap::fromImage(RectMask(rects, t, box)), box.topLeft());
  QBitmap mask(box.size());
  if (mask.isNull()) return {};
  mask.fill(Qt::color0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setTransform(t * QTransform::fromTranslate(-box.left(), -box.top()));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::color1);
    for (const QRectF& r : rects) p.drawRect(r);
  }
  return MaskToRegion(mask, box.topLeft());
}

// Rectangles that stay rectangles set their bits row by row: the painter
// spent tens of microseconds on each page-tall rectangle, far more than the
// pixels it sets. A pixel is inside when its centre is, as the painter fills.
QImage EmfDevice::RectMask(const std::vector<QRectF>& rects, const QTransform& t, const QRect& box) {
  QImage mask(box.size(), QImage::Format_Mono);
  if (mask.isNull()) return mask;
  mask.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  mask.fill(0);
  const QTransform to_mask = t * QTransform::fromTranslate(-box.left(), -box.top());
  auto edge = [](double v, int most) { return static_cast<int>(std::clamp(std::floor(v + 0.5), 0.0, double(most))); };
  for (const QRectF& r : rects) {
    const QRectF m = to_mask.mapRect(r).normalized();
    const int x0 = edge(m.left(), mask.width()), x1 = edge(m.right(), mask.width());
    const int y0 = edge(m.top(), mask.height()), y1 = edge(m.bottom(), mask.height());
    if (x0 >= x1) continue;
    for (int y = y0; y < y1; ++y) {
      uchar* row = mask.scanLine(y);
      int x = x0;
      for (; x < x1 && (x & 7); ++x) row[x >> 3] |= uchar(0x80 >> (x & 7));
      const int whole = (x1 - x) >> 3;
      if (whole > 0) {
        std::memset(row + (x >> 3), 0xFF, size_t(whole));
        x += whole << 3;
      }
      for (; x < x1; ++x) row[x >> 3] |= uchar(0x80 >> (x & 7));
    }
  }
  return mask;
}

QRegion EmfDevice::RegionOfPath(const QPainterPath& target_path) {
  const QRect box = target_path.boundingRect().intersected(QRectF(bounds_)).toAlignedRect().intersected(bounds_);
  if (box.isEmpty()) return {};
  // The path filled into the mask without smoothing, at the target's own
  // resolution, which is then read back as rectangles pixel by pixel.
  if (!ChargeMeasuring(target_path) ||
      !Charge(DrawCallCost() + PathWork(target_path, QTransform(), box, kWorkPerSolidPixel, nullptr, false)) ||
      !Charge(ToWork(Pixels(box))))
    return {};
  QBitmap mask(box.size());
  if (mask.isNull()) return {};
  mask.fill(Qt::color0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.translate(-box.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::color1);
    p.drawPath(target_path);
  }
  return MaskToRegion(mask, box.topLeft());
}

// Draws through `draw(painter, offset)`, straight onto the target, or under a
// mask clip into a layer of the drawing's box that the mask then cuts.
template <class Draw>
void EmfDevice::Paint(const QRectF& target_box, const EmfPaint& paint, Draw&& draw) {
  const auto setup = [&](QPainter& p, QPainter::CompositionMode mode) {
    p.setCompositionMode(mode);
    p.setOpacity(paint.opacity);
    p.setRenderHint(QPainter::Antialiasing, paint.smooth);
    if (paint.background.isValid()) {
      p.setBackgroundMode(Qt::OpaqueMode);
      p.setBackground(paint.background);
    }
  };
  const auto reset = [&](QPainter& p) {
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setOpacity(1.0);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBackgroundMode(Qt::TransparentMode);
  };
  if (!mask_) {
    setup(painter_, paint.mode);
    draw(painter_, QTransform());
    reset(painter_);
    return;
  }
  const QRect box = target_box.toAlignedRect().adjusted(-1, -1, 1, 1).intersected(clip_box_);
  // Filled, drawn on, cut by the mask and composited: passes over each
  // pixel (a vector engine then writes the layer out as an image).
  if (box.isEmpty() || !Charge(LayerCost() + MulWork(AreaCost(box), raster_ ? 1 : 4))) return;
  const double s = charge_scale_;
  QImage layer(std::max(1, static_cast<int>(std::ceil(box.width() * s))),
               std::max(1, static_cast<int>(std::ceil(box.height() * s))), QImage::Format_ARGB32_Premultiplied);
  if (layer.isNull()) return;
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.setRenderHints(painter_.renderHints());
    setup(p, QPainter::CompositionMode_SourceOver);
    draw(p, QTransform(s, 0, 0, s, -box.left() * s, -box.top() * s));
    p.setTransform(QTransform());
    p.setOpacity(1.0);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const QPointF at = QPointF(box.topLeft() - clip_box_.topLeft()) * s;
    p.drawImage(QPointF(0, 0), *mask_, QRectF(at, QSizeF(layer.size())));
  }
  painter_.setTransform(QTransform());
  painter_.setCompositionMode(paint.mode);
  painter_.drawImage(QRectF(QPointF(box.topLeft()), QSizeF(layer.size()) / s), layer);
  painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

bool EmfDevice::DrawPath(const QPainterPath& path, const QTransform& t, const std::optional<QBrush>& brush,
                         const QPen& pen, const EmfPaint& paint) {
  const bool fill = brush && brush->style() != Qt::NoBrush;
  const bool stroke = pen.style() != Qt::NoPen;
  if (!fill && !stroke) return false;
  QRectF box = t.mapRect(path.controlPointRect());
  const double w = stroke ? (pen.isCosmetic() ? 1.0 : pen.widthF() * LargerAxis(t)) + 1 : 1;
  box.adjust(-w, -w, w, w);
  if (!ChargePath(path, t, brush, pen) || !ChargeClipWalk(box)) return false;
  Paint(box, paint, [&](QPainter& p, const QTransform& offset) {
    p.setTransform(t * offset);
    if (fill) p.fillPath(path, *brush);
    if (stroke) p.strokePath(path, pen);
  });
  return true;
}

bool EmfDevice::DrawGlyphs(const QGlyphRun& run, QPointF origin, const QTransform& t, QColor colour) {
  const QList<QPointF> positions = run.positions();
  if (positions.isEmpty()) return false;
  // Each glyph is looked up and blitted at its size on the target, along the
  // longer axis of a stretched transform.
  const double size = run.rawFont().pixelSize();
  const double cell = size * LargerAxis(t) * charge_scale_;
  const double device = double(charge_bounds_.width()) * charge_bounds_.height();
  // A raster engine blends each glyph's cell from its cache; a vector engine
  // writes the glyph's index, and at the page's end each font's glyphs once.
  const uint64_t per_glyph = kWorkPerGlyph + (raster_ ? ToWork(std::min(cell * cell, device) * kWorkPerGlyphPixel) : 0);
  if (!raster_) {
    const QRawFont& font = run.rawFont();
    const QString key = font.familyName() + u'/' + font.styleName();
    if (embedded_fonts_.insert(key).second && !Charge(kWorkPerEmbeddedFont)) return false;
  }
  QRectF box;
  for (const QPointF& p : positions) box = box.united(QRectF(p + origin, QSizeF(1, 1)));
  box = t.mapRect(box.adjusted(-size, -size, size, size));
  if (!Charge(DrawCallCost() + MulWork(uint64_t(positions.size()), per_glyph)) || !ChargeClipWalk(box)) return false;
  Paint(box, EmfPaint{}, [&](QPainter& p, const QTransform& offset) {
    p.setTransform(t * offset);
    p.setPen(colour);
    p.drawGlyphRun(origin, run);
  });
  return true;
}

bool EmfDevice::DrawImage(const QRectF& source, const QImage& image, const QTransform& t, const EmfPaint& paint) {
  const QRectF box = t.mapRect(source);
  if (!Charge(DrawCallCost() + AreaCost(box.intersected(QRectF(clip_box_)))) || !ChargeClipWalk(box)) return false;
  Paint(box, paint, [&](QPainter& p, const QTransform& offset) {
    p.setTransform(t * offset);
    p.drawImage(source, image, source);
  });
  return true;
}

}  // namespace vel::gfx
