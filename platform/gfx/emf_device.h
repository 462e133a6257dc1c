// The one place where a metafile page is drawn: the player, its text and its
// fills hand every drawing, clip and state change to this device, which
// charges it to the page's budget from its own arguments in target pixels
// before the painter does the work. Nothing reaches the painter uncharged, so
// the charge follows what the painter does, whatever the records said.
//
// The device also stops a page that was cancelled or that has used more of
// its thread's time than any real page needs, and never hands the painter a
// clip whose size reaches the painter's integer arithmetic.
#pragma once

#include <QBitmap>
#include <QBrush>
#include <QColor>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>
#include <QRegion>
#include <QTransform>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_player.h"

namespace vel::gfx {

// A clip region of more rectangles than this is drawn through a mask image:
// the raster engine multiplies rows by rectangles in an int for every region
// it is given.
inline constexpr int kMaxClipRects = 2048;

// Runs of a mask read back as a clip region, at most: a real page's clip
// paths hold far fewer; more are cut short.
inline constexpr uint64_t kMaxMaskRuns = uint64_t{1} << 22;

// Pixels of the page bitmap of an A4 page: a printer's page is charged as if
// drawn at this size, whatever its dots, as a vector engine's work does not
// grow with them.
inline constexpr double kChargedPrinterPixels = 2448.0 * 3196.0;

// The larger scale of the two axes of `t`: a stretched transform draws at
// this size along one of them.
double LargerAxis(const QTransform& t);

struct EmfDeviceLimits {
  uint64_t budget = kEmfWorkBudget;
  double cpu_seconds = kPageCpuSeconds;
  const std::atomic<bool>* cancel = nullptr;
};

// How one drawing meets what is on the target already.
struct EmfPaint {
  QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
  QColor background;     // fills the gaps of hatched brushes and styled pens; invalid: none
  double opacity = 1.0;
  bool smooth = true;    // edges antialiased
};

class EmfDevice {
 public:
  // Draws on `painter`, whose state is kept and given back as it was when
  // the device goes.
  EmfDevice(QPainter& painter, const EmfDeviceLimits& limits);
  ~EmfDevice();
  EmfDevice(const EmfDevice&) = delete;
  EmfDevice& operator=(const EmfDevice&) = delete;

  // ---- the budget ----
  // Takes `units` of the budget; false when the page is stopped: spent,
  // cancelled, out of time or cut short by a cap. Once false, always false.
  bool Charge(uint64_t units);
  // Something of the page was dropped (a cap): the page is not whole.
  void CutShort() { cut_ = true; }
  bool stopped() const { return cut_ || cancelled_; }
  bool cut() const { return cut_; }
  bool cancelled() const { return cancelled_; }
  uint64_t spent() const { return spent_; }
  // The painter's device with a small margin, target pixels.
  const QRect& bounds() const { return bounds_; }

  // What filling with `brush` (when given) and stroking with `pen` (NoPen:
  // none) `path`, which `t` maps onto the target, costs on this device.
  uint64_t PathCost(const QPainterPath& path, const QTransform& t, const std::optional<QBrush>& brush,
                    const QPen& pen) const;
  // Target pixels to one pixel of what is charged: 1, less on a printer.
  double charge_scale() const { return charge_scale_; }
  // What covering `area` (target pixels) costs, `per_pixel` units a pixel,
  // on the device whatever the clip.
  uint64_t AreaCost(const QRectF& area, uint64_t per_pixel = 1) const;

  // ---- clipping ----
  // Sets the clip and the meta region (target pixels; none: the whole
  // device). Drawing is cut to both; their intersection is charged each time.
  void SetClip(const std::optional<QRegion>& clip, const std::optional<QRegion>& meta);
  // Narrows the clip to `rect` (`t` onto the target) until PopClipRect.
  void PushClipRect(const QRectF& rect, const QTransform& t);
  void PopClipRect();
  // The target pixels of `rects` (`t` onto the target), each rectangle drawn
  // into a mask, and of a path filled into a mask. Empty once stopped.
  QRegion RegionOfRects(const std::vector<QRectF>& rects, const QTransform& t);
  QRegion RegionOfPath(const QPainterPath& target_path);

  // ---- drawing ----
  // Fills `path` with `brush` (when given) and strokes it with `pen`, `t`
  // onto the target. Nothing is drawn when the charge is refused.
  bool DrawPath(const QPainterPath& path, const QTransform& t, const std::optional<QBrush>& brush, const QPen& pen,
                const EmfPaint& paint = {});
  // Draws `run` at `origin` in `colour`, `t` onto the target.
  bool DrawGlyphs(const QGlyphRun& run, QPointF origin, const QTransform& t, QColor colour);
  // Draws the part `source` of `image`, `t` mapping image pixels onto the target.
  bool DrawImage(const QRectF& source, const QImage& image, const QTransform& t, const EmfPaint& paint = {});

 private:
  template <class Draw>
  void Paint(const QRectF& target_box, const EmfPaint& paint, Draw&& draw);
  bool ChargeClipWalk(const QRectF& target_box);
  bool ChargeMeasuring(const QPainterPath& path);
  bool ChargePath(const QPainterPath& path, const QTransform& t, const std::optional<QBrush>& brush, const QPen& pen);
  uint64_t DrawCallCost() const;
  uint64_t RegionRectCost() const;
  uint64_t LayerCost() const;
  QRegion MaskToRegion(const QBitmap& mask, QPoint at);
  static QImage RectMask(const std::vector<QRectF>& rects, const QTransform& t, const QRect& box);
  void ReadCpu();

  QPainter& painter_;
  QRect bounds_;
  // Charges are counted on a target of at most the charged printer size.
  double charge_scale_ = 1.0;
  QRect charge_bounds_;
  bool raster_ = true;

  uint64_t left_;
  uint64_t spent_ = 0;
  bool cut_ = false;
  bool cancelled_ = false;
  const std::atomic<bool>* cancel_;
  double cpu_limit_;
  double cpu_start_ = 0;
  uint32_t calls_since_cpu_ = 0;
  uint64_t units_since_cpu_ = 0;

  // The clip in force: spans the painter walks on each row it draws, or a
  // mask image when the region has too many rectangles.
  double clip_spans_per_row_ = 0;
  int clip_rects_ = 0;  // of a region handed to the painter
  QRect clip_box_;
  std::optional<QImage> mask_;
  int pushed_ = 0;
  // Fonts a vector engine embeds when the page ends.
  std::set<QString> embedded_fonts_;
};

}  // namespace vel::gfx
