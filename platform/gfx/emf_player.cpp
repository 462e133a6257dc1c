/*
 * Reads an enhanced metafile and plays its records onto an EmfDevice, which charges, clips and
 * draws each shape. FromBytes checks the header and keeps a copy of the bytes. PlayEnhMetaFile
 * builds the playback transform from the header's frame onto the target rectangle and runs a
 * Player, whose Run walks the record chain and passes each record to Dispatch. Handlers either
 * change the device-context state (mapping, objects, clip, saved states) or build a shape in
 * logical units that DrawShape maps through the world, page and playback transforms. A path
 * bracket is kept in reference-device units and clip regions in target pixels; both are shared
 * with saved states until changed, and the clip reaches the device lazily before the next drawing.
 */
#include "platform/gfx/emf_player.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRegion>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <span>
#include <map>
#include <memory>
#include <variant>

#include "platform/gfx/dib.h"
#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_device.h"
#include "platform/gfx/emf_fills.h"
#include "platform/gfx/emf_fonts.h"
#include "platform/gfx/emf_text.h"
#include "platform/gfx/le_reader.h"

namespace vel::gfx {

namespace {

// Record types by the number each record starts with. Each 16-bit point form lies 83 above its
// 32-bit form (kPolyBezier16 85, kPolyBezier 2), which Poly uses to map one onto the other.
enum Record : uint32_t {
  kHeader = 1,
  kPolyBezier = 2,
  kPolygon = 3,
  kPolyline = 4,
  kPolyBezierTo = 5,
  kPolylineTo = 6,
  kPolyPolyline = 7,
  kPolyPolygon = 8,
  kSetWindowExtEx = 9,
  kSetWindowOrgEx = 10,
  kSetViewportExtEx = 11,
  kSetViewportOrgEx = 12,
  kSetBrushOrgEx = 13,
  kEof = 14,
  kSetPixelV = 15,
  kSetMapMode = 17,
  kSetBkMode = 18,
  kSetPolyFillMode = 19,
  kSetRop2 = 20,
  kSetStretchBltMode = 21,
  kSetTextAlign = 22,
  kSetTextColor = 24,
  kSetBkColor = 25,
  kOffsetClipRgn = 26,
  kMoveToEx = 27,
  kSetMetaRgn = 28,
  kExcludeClipRect = 29,
  kIntersectClipRect = 30,
  kScaleViewportExtEx = 31,
  kScaleWindowExtEx = 32,
  kSaveDc = 33,
  kRestoreDc = 34,
  kSetWorldTransform = 35,
  kModifyWorldTransform = 36,
  kSelectObject = 37,
  kCreatePen = 38,
  kCreateBrushIndirect = 39,
  kDeleteObject = 40,
  kAngleArc = 41,
  kEllipse = 42,
  kRectangle = 43,
  kRoundRect = 44,
  kArc = 45,
  kChord = 46,
  kPie = 47,
  kSelectPalette = 48,
  kCreatePalette = 49,
  kLineTo = 54,
  kArcTo = 55,
  kPolyDraw = 56,
  kSetArcDirection = 57,
  kSetMiterLimit = 58,
  kBeginPath = 59,
  kEndPath = 60,
  kCloseFigure = 61,
  kFillPath = 62,
  kStrokeAndFillPath = 63,
  kStrokePath = 64,
  kFlattenPath = 65,
  kWidenPath = 66,
  kSelectClipPath = 67,
  kAbortPath = 68,
  kGdiComment = 70,
  kFillRgn = 71,
  kPaintRgn = 74,
  kExtSelectClipRgn = 75,
  kBitBlt = 76,
  kStretchBlt = 77,
  kSetDiBitsToDevice = 80,
  kStretchDiBits = 81,
  kExtCreateFontIndirectW = 82,
  kExtTextOutA = 83,
  kExtTextOutW = 84,
  kPolyTextOutA = 96,
  kPolyTextOutW = 97,
  kPolyBezier16 = 85,
  kPolygon16 = 86,
  kPolyline16 = 87,
  kPolyBezierTo16 = 88,
  kPolylineTo16 = 89,
  kPolyPolyline16 = 90,
  kPolyPolygon16 = 91,
  kPolyDraw16 = 92,
  kCreateMonoBrush = 93,
  kCreateDibPatternBrushPt = 94,
  kExtCreatePen = 95,
  kAlphaBlend = 114,
  kGradientFill = 118,
};

// The modes are numbered in sequence from kMmText to kMmAnisotropic; SetMapMode rejects anything
// outside that range.
enum MapMode { kMmText = 1, kMmLoMetric, kMmHiMetric, kMmLoEnglish, kMmHiEnglish, kMmTwips, kMmIsotropic, kMmAnisotropic };

constexpr uint32_t kEtoOpaque = 0x2;
constexpr uint32_t kEtoClipped = 0x4;

constexpr uint32_t kTaUpdateCp = 1;

// A SaveDC beyond this depth is not kept; the page is marked cut short instead.
constexpr int kMaxSaveDepth = 1024;
// Elements all saved paths may hold: a page that saves a long path over and
// over must not multiply it (beyond this, the page is cut short).
constexpr int64_t kMaxSavedPathElements = int64_t{1} << 20;
// Handles at or above this are never stored, and the table size a header asks for is clamped to
// it, so no record can grow the object table past it.
constexpr uint32_t kMaxHandles = 65536;
// Bound on dash entries of a user-styled pen.
constexpr uint32_t kMaxDashes = 64;

// ---- objects ----

struct PenObj {
  // Set for a pen that strokes nothing; MakePen also gives no stroke for style 5.
  bool null = false;
  int style = 0;            // PS_SOLID .. PS_ALTERNATE
  double width = 0;         // logical units; 0 is one pixel
  // A cosmetic pen is drawn one target pixel wide whatever its width.
  bool cosmetic = true;
  QColor colour = Qt::black;
  Qt::PenCapStyle cap = Qt::RoundCap;
  Qt::PenJoinStyle join = Qt::RoundJoin;
  // Only a style-7 pen with a positive width uses these, as lengths in its own width units.
  std::vector<double> dashes;  // user style, logical units
};

struct BrushObj {
  // MakeBrush draws style 1 as no fill, 2 as a hatch in `colour`, 3, 5 and 6 as a decoded pattern,
  // and any other style as solid `colour`.
  int style = 0;  // BS_SOLID, BS_NULL, BS_HATCHED, BS_PATTERN, BS_DIBPATTERN(PT)
  QColor colour = Qt::white;
  // Index 0 to 5 into the hatch styles; any other value fills solid.
  uint32_t hatch = 0;
  bool mono = false;  // a monochrome pattern drawn in the text and background colours
  // 1: the pattern's colours are indexes into the selected palette.
  uint32_t usage = 0;
  std::vector<uint8_t> info, bits;
  // Numbered from 1 as pattern brushes are created, so the decode cache's initial 0 never matches
  // a brush.
  uint64_t pattern = 0;  // which pattern this is, for the decoded image kept
};

using FontObj = EmfFont;

struct PaletteObj {
  std::vector<QRgb> entries;
};

using GdiObject = std::variant<PenObj, BrushObj, FontObj, PaletteObj>;
using ObjPtr = std::shared_ptr<const GdiObject>;

// The state SaveDC keeps and RestoreDC brings back. Objects are held through shared pointers, so a
// saved state still holds an object that was deleted or replaced since.
struct DcState {
  int map_mode = kMmText;
  QPointF window_org{0, 0}, viewport_org{0, 0};
  QPointF window_ext{1, 1}, viewport_ext{1, 1};
  QTransform world;
  // Only 1 (transparent) and 2 are accepted; Background fills gaps only in mode 2.
  int bk_mode = 2;  // OPAQUE
  QColor bk_colour = Qt::white;
  QColor text_colour = Qt::black;
  uint32_t text_align = 0;
  int fill_mode = 1;  // ALTERNATE
  int rop2 = 13;      // R2_COPYPEN
  int arc_direction = 1;  // AD_COUNTERCLOCKWISE
  // The current position, in logical units; the To records and update-CP text move it.
  QPointF position;
  ObjPtr pen, brush, font, palette;
  // In target pixels, so that its size is bounded by the image drawn on,
  // whatever the metafile's coordinates; none = no clipping. Drawing is cut
  // to both: the clip's operations work within the meta region.
  std::optional<QRegion> clip, meta;
};

// What SaveDC keeps: the state and the path being built.
struct SavedDc {
  DcState dc;
  QPainterPath path;
  bool in_path = false;
};

// A paint that changes only the composition mode: no background, full opacity, smooth edges.
EmfPaint Composed(QPainter::CompositionMode mode) {
  EmfPaint paint;
  paint.mode = mode;
  return paint;
}

// The low byte is red, then green and blue; the top byte is ignored. For example, 0x0000FF00 is
// pure green.
QColor ColourRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Reads left, top, right and bottom at `off`. Normalising lets reversed corners still give a
// rectangle of positive size.
QRectF RectAt(const LeReader& r, uint64_t off) {
  const double l = r.I32(off), t = r.I32(off + 4), rt = r.I32(off + 8), b = r.I32(off + 12);
  return QRectF(QPointF(l, t), QPointF(rt, b)).normalized();
}

// Plays the records of one metafile, holding the device-context state, the objects created, the
// saved states and the path between records.
class Player {
 public:
  Player(EmfDevice& device, const EnhMetaFile& emf, const QTransform& playback)
      : device_(device), emf_(emf), playback_(playback), bounds_(device.bounds()) {
    const EmfHeader& h = emf.header();
    // Without a usable reference-device size, 96 pixels an inch is assumed. The micrometre size is
    // used before the millimetre size when the header has both.
    px_per_mm_ = {96.0 / 25.4, 96.0 / 25.4};
    if (h.device.cx > 0 && h.device.cy > 0) {
      if (h.micrometers.cx > 0 && h.micrometers.cy > 0) {
        px_per_mm_ = {h.device.cx * 1000.0 / h.micrometers.cx, h.device.cy * 1000.0 / h.micrometers.cy};
      } else if (h.millimeters.cx > 0 && h.millimeters.cy > 0) {
        px_per_mm_ = {double(h.device.cx) / h.millimeters.cx, double(h.device.cy) / h.millimeters.cy};
      }
    }
    // At least one slot, so that index 0 exists; Store and Lookup never use it.
    objects_.resize(std::clamp<uint32_t>(h.handles, 1, kMaxHandles));
    // A new context starts with stock objects selected, by the same index numbers the records use
    // with the high bit cleared.
    state_.pen = Stock(7);
    state_.brush = Stock(0);
    state_.font = Stock(13);
  }

  uint32_t Run();
  // Some text was not drawn as printed (glyph indexes of a font not here).
  bool text_not_shown() const { return text_not_shown_; }

 private:
  // ---- transforms ----
  QTransform PageTransform() const {
    // Maps window_org onto viewport_org, scaled by extent ratios. With window ext 1000, viewport
    // ext 100 and window org 500, x 500 goes to 0 and x 1500 to 100. No extent can be zero: every
    // setter rejects zero.
    const double sx = state_.viewport_ext.x() / state_.window_ext.x();
    const double sy = state_.viewport_ext.y() / state_.window_ext.y();
    return QTransform(sx, 0, 0, sy, state_.viewport_org.x() - state_.window_org.x() * sx,
                      state_.viewport_org.y() - state_.window_org.y() * sy);
  }
  // Qt composes from left to right, so a point passes the world transform first, then the page
  // transform, then playback.
  QTransform ToDevice() const { return state_.world * PageTransform(); }
  QTransform ToTarget() const { return ToDevice() * playback_; }

  // A pen's width or a font's height on the target: along the longer axis
  // of a stretched transform, where it is drawn that large.
  static double Scale(const QTransform& t) { return LargerAxis(t); }

  // ---- objects ----
  ObjPtr Stock(uint32_t index);
  ObjPtr Lookup(uint32_t index);
  // Replaces whatever the slot held; a selection or saved state holding the old object keeps it
  // alive through its shared pointer.
  void Store(uint32_t index, GdiObject obj) {
    if (index == 0 || index >= kMaxHandles) return;
    if (index >= objects_.size()) objects_.resize(index + 1);
    objects_[index] = std::make_shared<const GdiObject>(std::move(obj));
  }
  const PenObj* Pen() const { return std::get_if<PenObj>(state_.pen.get()); }
  const BrushObj* Brush() const { return std::get_if<BrushObj>(state_.brush.get()); }

  QPen MakePen(const PenObj& p, double painter_width, double painter_to_target) const;
  std::optional<QBrush> MakeBrush(const BrushObj& b, const QTransform& painter_transform);

  // ---- drawing ----
  void ApplyClip();
  EmfPaint Background() const;
  void DrawShape(const QPainterPath& logical, bool fill, bool stroke);
  void DrawDevicePath(const QPainterPath& device, bool fill, bool stroke);
  void FillDeviceRects(const std::vector<QRect>& rects, const ObjPtr& brush);
  void AppendToPath(const QPainterPath& logical, bool connect);
  // Before the path is changed: a path shared with a saved state is copied
  // whole then, and charged so. False when the page is stopped.
  bool OwnPath();
  void FillTargetArea(const QPainterPath& logical, const QTransform& t, const QBrush& brush,
                      const EmfPaint& paint = {});

  // ---- records ----
  void Dispatch(uint32_t type, const LeReader& r);
  void Poly(uint32_t type, const LeReader& r, bool small);
  void PolyPoly(uint32_t type, const LeReader& r, bool small);
  void PolyDraw(const LeReader& r, bool small);
  void ArcLike(uint32_t type, const LeReader& r);
  void AngleArc(const LeReader& r);
  void SetMapMode(int mode);
  void FixIsotropic();
  void ClipRect(const LeReader& r, bool exclude);
  void CombineClip(const QRegion& region, uint32_t mode, bool reset_when_empty);
  std::optional<std::vector<QRect>> ReadRegion(const LeReader& r, uint64_t off, uint64_t size);
  QRegion TargetRegionOfLogicalRect(const QRectF& rect) const;
  QRegion TargetRegion(const QPolygonF& polygon, Qt::FillRule rule) const;
  void SelectClipPath(uint32_t mode);
  void ExtCreatePen(const LeReader& r);
  void CreateFont(const LeReader& r);
  void CreatePatternBrush(const LeReader& r, bool mono);
  void TextRecord(uint32_t type, const LeReader& r);
  uint64_t GlyphWork() const;
  void DrawString(const EmfTextString& s, const FontObj* font, uint32_t graphics_mode, bool use_cp);
  void Blt(uint32_t type, const LeReader& r);
  void DrawBitmap(const QRectF& dest, const QImage& img, QRectF src, uint32_t rop, double opacity = 1.0);
  bool ChargeDecoding(std::span<const uint8_t> info, std::span<const uint8_t> bits);
  QImage DecodeFromRecord(const LeReader& r, uint64_t off_bmi, uint64_t cb_bmi, uint64_t off_bits,
                          uint64_t cb_bits, uint32_t usage, int64_t scan_lines, bool premultiplied_alpha = false);
  // Empty when the selected palette has none, as the stock palette has no entries.
  std::vector<QRgb> PaletteEntries() const {
    if (const auto* p = std::get_if<PaletteObj>(state_.palette.get())) return p->entries;
    return {};
  }

  EmfDevice& device_;
  const EnhMetaFile& emf_;
  QTransform playback_;
  QPointF px_per_mm_;
  // Slot i holds the object created with handle i; deleted and unused slots are null.
  std::vector<ObjPtr> objects_;
  std::map<uint32_t, ObjPtr> stock_;
  DcState state_;
  std::vector<SavedDc> saved_;
  // Elements of all saved paths together, for the cap SaveDC keeps; RestoreDC subtracts what it
  // drops.
  int64_t saved_path_elements_ = 0;
  // Kept in reference-device units, so a later world or page transform change does not move what
  // was already added.
  QPainterPath path_;  // reference-device coordinates
  bool in_path_ = false;
  bool path_shared_ = false;  // a saved state may hold the same path
  bool clip_shared_ = false;  // and the same clip region
  // Set whenever the clip or meta region may have changed; ApplyClip then hands both to the device
  // before the next drawing.
  bool clip_dirty_ = true;
  QRect bounds_;  // the painter's device, with a small margin
  // The last pattern decoded: a brush used under many shapes is decoded once.
  struct DecodedPattern {
    uint64_t pattern = 0;
    QRgb text = 0, background = 0;
    std::vector<QRgb> palette;
    QImage image;
  } decoded_pattern_;
  uint64_t patterns_ = 0;
  EmfTextLayouter text_;
  bool text_not_shown_ = false;
};

// Each stock object is built once on first use and shared from then on. Indexes outside the known
// set, 9 among them, give nullptr, so selecting them changes nothing.
ObjPtr Player::Stock(uint32_t index) {
  auto it = stock_.find(index);
  if (it != stock_.end()) return it->second;
  std::optional<GdiObject> obj;
  auto brush = [](int style, QColor c) {
    BrushObj b;
    b.style = style;
    b.colour = c;
    return b;
  };
  auto pen = [](bool null, QColor c) {
    PenObj p;
    p.null = null;
    p.colour = c;
    return p;
  };
  auto font = [](const char* face, int height, int weight, uint8_t pitch) {
    FontObj f;
    f.face = QString::fromLatin1(face);
    f.height = height;
    f.weight = weight;
    f.pitch_and_family = pitch;
    return f;
  };
  switch (index) {
    case 0: obj = brush(0, QColor(255, 255, 255)); break;
    case 1: obj = brush(0, QColor(0xC0, 0xC0, 0xC0)); break;
    case 2: obj = brush(0, QColor(0x80, 0x80, 0x80)); break;
    case 3: obj = brush(0, QColor(0x40, 0x40, 0x40)); break;
    case 4: obj = brush(0, QColor(0, 0, 0)); break;
    case 5: obj = brush(1, QColor(0, 0, 0)); break;
    case 6: obj = pen(false, QColor(255, 255, 255)); break;
    case 7: obj = pen(false, QColor(0, 0, 0)); break;
    case 8: obj = pen(true, QColor(0, 0, 0)); break;
    case 10: obj = font("Terminal", 12, 400, 1); break;
    case 11: obj = font("Courier", 13, 400, 1); break;
    case 12: obj = font("MS Sans Serif", 13, 400, 2); break;
    case 13: obj = font("System", 16, 700, 2); break;
    case 14: obj = font("System", 16, 700, 2); break;
    case 15: obj = PaletteObj{}; break;
    case 16: obj = font("Fixedsys", 15, 400, 1); break;
    case 17: obj = font("MS Shell Dlg", -11, 400, 2); break;
    case 18: obj = brush(0, QColor(255, 255, 255)); break;  // DC brush, white by default
    case 19: obj = pen(false, QColor(0, 0, 0)); break;      // DC pen, black by default
    default: return nullptr;
  }
  auto p = std::make_shared<const GdiObject>(std::move(*obj));
  stock_[index] = p;
  return p;
}

ObjPtr Player::Lookup(uint32_t index) {
  // The high bit marks a stock object. Index 0, an index past the table and a deleted slot all
  // give nullptr.
  if (index & 0x80000000u) return Stock(index & 0x7FFFFFFFu);
  if (index == 0 || index >= objects_.size()) return nullptr;
  return objects_[index];
}

// `painter_width` is in the units the path is drawn in, and `painter_to_target` turns it into
// target pixels. A pen thinner than one target pixel, or of non-finite width, becomes one-pixel
// cosmetic: width 0.5 at scale 1.5 gives 0.75, so it is drawn one pixel wide.
QPen Player::MakePen(const PenObj& p, double painter_width, double painter_to_target) const {
  if (p.null || p.style == 5) return QPen(Qt::NoPen);
  QPen pen(p.colour);
  const bool thin = p.cosmetic || painter_width * painter_to_target < 1.0 || !Finite(painter_width);
  if (thin) {
    pen.setCosmetic(true);
    pen.setWidthF(1.0);
  } else {
    pen.setWidthF(painter_width);
  }
  pen.setCapStyle(p.cap);
  pen.setJoinStyle(p.join);
  switch (p.style) {
    case 1: pen.setStyle(Qt::DashLine); break;
    case 2: pen.setStyle(Qt::DotLine); break;
    case 3: pen.setStyle(Qt::DashDotLine); break;
    case 4: pen.setStyle(Qt::DashDotDotLine); break;
    case 8: pen.setStyle(Qt::DotLine); break;
    case 7:
      // Qt counts dash lengths in pen widths and needs an even count, so lengths are divided by
      // the width and an odd list is doubled. Dashes {30, 10, 5} at width 10 become {3, 1, 0.5, 3,
      // 1, 0.5}. A cosmetic pen has width 0 and stays solid.
      if (!p.dashes.empty() && p.width > 0) {
        QList<qreal> pattern;
        for (double d : p.dashes) pattern.append(std::max(d / p.width, 0.1));
        if (pattern.size() % 2) pattern.append(pattern);
        pen.setDashPattern(pattern);
      }
      break;
    default: break;
  }
  return pen;
}

// Returns nullopt for no fill. Pattern brushes are decoded with the current text, background and
// palette colours, which can change the image between uses of the same brush.
std::optional<QBrush> Player::MakeBrush(const BrushObj& b, const QTransform& painter_transform) {
  switch (b.style) {
    case 1:
      return std::nullopt;
    case 2: {
      static constexpr Qt::BrushStyle kHatch[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                  Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
      return QBrush(b.colour, b.hatch < 6 ? kHatch[b.hatch] : Qt::SolidPattern);
    }
    case 3:
    case 5:
    case 6: {
      DibDecodeOptions opt;
      std::vector<QRgb> pal;
      if (b.usage == 1) {
        pal = PaletteEntries();
        opt.palette_indexes = true;
        opt.palette = pal;
      }
      if (b.mono) opt.mono_colours = std::make_pair(state_.text_colour.rgb(), state_.bk_colour.rgb());
      DecodedPattern& d = decoded_pattern_;
      const QRgb text = b.mono ? state_.text_colour.rgb() : 0, background = b.mono ? state_.bk_colour.rgb() : 0;
      // The last decoded image is reused only while pattern, mono colours and palette all match.
      // Otherwise decoding is charged first; a refused charge returns no brush and leaves the
      // cache as it was.
      if (d.pattern != b.pattern || d.text != text || d.background != background || d.palette != pal) {
        if (!ChargeDecoding(b.info, b.bits)) return std::nullopt;
        d = {b.pattern, text, background, pal, DecodeDib(b.info, b.bits, opt)};
      }
      if (d.image.isNull()) return std::nullopt;
      QBrush brush(d.image);
      // One pattern pixel is one pixel of the reference device.
      bool ok = false;
      const QTransform inv = painter_transform.inverted(&ok);
      if (!ok) return std::nullopt;
      // The brush is given in the painter's coordinates, which `painter_transform` maps onto the
      // target; undoing that and applying playback makes one image pixel one reference-device
      // pixel. A singular transform gives no fill.
      brush.setTransform(playback_ * inv);
      return brush;
    }
    default:
      return QBrush(b.colour);
  }
}

// Every drawing path calls this before the device draws, so a run of clip records costs one
// SetClip, at the next drawing.
void Player::ApplyClip() {
  if (!clip_dirty_) return;
  clip_dirty_ = false;
  device_.SetClip(state_.clip, state_.meta);
}

// A polygon in target pixels as a region, cut to the device first so that the
// work stays bounded by the image.
QRegion Player::TargetRegion(const QPolygonF& polygon, Qt::FillRule rule) const {
  // A point that is not finite gives an empty region. Cutting to bounds_ before converting keeps
  // the region no larger than the device, and toPolygon rounds to whole pixels.
  for (const QPointF& p : polygon)
    if (!Finite(p.x()) || !Finite(p.y())) return {};
  const QPolygonF cut = polygon.intersected(QPolygonF(QRectF(bounds_)));
  return QRegion(cut.toPolygon(), rule);
}

void Player::FillTargetArea(const QPainterPath& logical, const QTransform& t, const QBrush& brush,
                            const EmfPaint& paint) {
  ApplyClip();
  device_.DrawPath(logical, t, brush, QPen(Qt::NoPen), paint);
}

// The background mode fills the gaps of hatched brushes and styled pens for
// one drawing and never outlives it: Qt draws glyph runs in opaque mode apart
// from their transform, which put text after a fill at the page's corner.
EmfPaint Player::Background() const {
  // Opaque mode gives the background colour; otherwise the colour stays invalid, which the device
  // reads as no background.
  EmfPaint paint;
  if (state_.bk_mode == 2) paint.background = state_.bk_colour;
  return paint;
}

// Inside a path bracket the shape only joins the path. Otherwise a shape whose transform or target
// box is out of range is dropped, as is any drawing in mix mode 11; mode 9 is drawn multiplying
// with the target.
void Player::DrawShape(const QPainterPath& logical, bool fill, bool stroke) {
  if (in_path_) {
    AppendToPath(logical, false);
    return;
  }
  const QTransform t = ToTarget();
  if (!SaneTransform(t) || !SaneRect(t.mapRect(logical.boundingRect()))) return;
  if (state_.rop2 == 11) return;  // R2_NOP
  const BrushObj* b = fill ? Brush() : nullptr;
  const PenObj* p = stroke ? Pen() : nullptr;
  // The pen's width is in logical units, like the path, and Scale(t) tells MakePen how wide that
  // is on the target.
  const QPen pen = p ? MakePen(*p, p->width, Scale(t)) : QPen(Qt::NoPen);
  EmfPaint paint = Background();
  if (state_.rop2 == 9) paint.mode = QPainter::CompositionMode_Multiply;
  QPainterPath shape = logical;
  shape.setFillRule(state_.fill_mode == 2 ? Qt::WindingFill : Qt::OddEvenFill);
  ApplyClip();
  device_.DrawPath(shape, t, b ? MakeBrush(*b, t) : std::nullopt, pen, paint);
}

// The path already holds reference-device units, so only playback maps it. The pen's logical width
// is brought to device units with the transforms in force when the path is drawn, not when it was
// built.
void Player::DrawDevicePath(const QPainterPath& device, bool fill, bool stroke) {
  const QTransform& t = playback_;
  if (!SaneRect(t.mapRect(device.boundingRect()))) return;
  const BrushObj* b = fill ? Brush() : nullptr;
  const PenObj* p = stroke ? Pen() : nullptr;
  const QPen pen = p ? MakePen(*p, p->width * Scale(ToDevice()), Scale(t)) : QPen(Qt::NoPen);
  QPainterPath shape = device;
  shape.setFillRule(state_.fill_mode == 2 ? Qt::WindingFill : Qt::OddEvenFill);
  ApplyClip();
  device_.DrawPath(shape, t, b ? MakeBrush(*b, t) : std::nullopt, pen, Background());
}

// Region rectangles are in reference-device units. A handle that holds no brush draws nothing.
void Player::FillDeviceRects(const std::vector<QRect>& rects, const ObjPtr& brush_obj) {
  const auto* b = std::get_if<BrushObj>(brush_obj.get());
  if (!b || rects.empty()) return;
  QPainterPath p;
  // With winding fill, overlap between rectangles is filled once; odd-even would leave it empty.
  p.setFillRule(Qt::WindingFill);  // overlapping rectangles make one area
  for (const QRect& r : rects) p.addRect(QRectF(r));
  if (!SaneRect(playback_.mapRect(p.boundingRect()))) return;
  auto brush = MakeBrush(*b, playback_);
  if (!brush) return;
  FillTargetArea(p, playback_, *brush, Background());
}

// QPainterPath shares its data until it is changed, so the next change to a path shared with a
// saved state copies it whole. This charges that copy once and then clears the flag.
bool Player::OwnPath() {
  if (!path_shared_) return !device_.stopped();
  if (!device_.Charge(uint64_t(path_.elementCount()) / kCopiedElementsPerUnit)) return false;
  path_shared_ = false;
  return true;
}

// Maps `logical` into device units and adds it element by element. A non-finite element ends the
// append there, keeping what was already added.
void Player::AppendToPath(const QPainterPath& logical, bool connect) {
  // The path is kept until it is drawn, which charges its edges again.
  if (!device_.Charge(MulWork(logical.elementCount(), kWorkPerPathElement)) || !OwnPath()) return;
  const QPainterPath dev = ToDevice().map(logical);
  for (int i = 0; i < dev.elementCount(); ++i) {
    const QPainterPath::Element e = dev.elementAt(i);
    if (!Finite(e.x) || !Finite(e.y)) return;
    switch (e.type) {
      case QPainterPath::MoveToElement:
        // With `connect`, a first move onto the current end of the path (within 1e-6) is dropped
        // so the figure continues. A LineTo from the current position adds just one line, not a
        // new figure.
        if (!(connect && i == 0 && !path_.isEmpty() &&
              QLineF(path_.currentPosition(), QPointF(e.x, e.y)).length() < 1e-6))
          path_.moveTo(e.x, e.y);
        break;
      case QPainterPath::LineToElement:
        path_.lineTo(e.x, e.y);
        break;
      case QPainterPath::CurveToElement:
        // A curve element is followed by two data elements; all three are consumed together.
        if (i + 2 < dev.elementCount()) {
          const auto c2 = dev.elementAt(i + 1), end = dev.elementAt(i + 2);
          path_.cubicTo(QPointF(e.x, e.y), QPointF(c2.x, c2.y), QPointF(end.x, end.y));
          i += 2;
        }
        break;
      default:
        break;
    }
  }
}

// ---- poly records ----

void Player::Poly(uint32_t type, const LeReader& r, bool small) {
  // Layout: bounds at 8, point count at 24, points from 28 as two 16-bit or two 32-bit values. A
  // zero count or points past the record drop it.
  if (r.size() < 28) return;
  const uint64_t count = r.U32(24);
  const uint64_t each = small ? 4 : 8;
  if (!r.Has(28, count * each) || count == 0) return;
  // Reading the points and building the path is work of its own, done also
  // for a shape that is then not drawn.
  if (!device_.Charge(MulWork(count, kWorkPerPointRead))) return;
  std::vector<QPointF> pts(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t o = 28 + i * each;
    pts[i] = small ? QPointF(r.I16(o), r.I16(o + 2)) : QPointF(r.I32(o), r.I32(o + 4));
  }
  // The 16-bit types are mapped onto the 32-bit ones by their fixed distance, so each case handles
  // both.
  const uint32_t base = small ? type - (kPolyBezier16 - kPolyBezier) : type;
  QPainterPath path;
  switch (base) {
    case kPolygon:
    case kPolyline:
      path.moveTo(pts[0]);
      for (size_t i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
      if (base == kPolygon) {
        // A one-point polygon draws nothing.
        if (pts.size() < 2) return;
        path.closeSubpath();
      }
      DrawShape(path, base == kPolygon, true);
      return;
    case kPolyBezier:
      // A Bézier run needs 1 + 3n points: 7 points give two curves, while 6 drop the record.
      if ((pts.size() - 1) % 3) return;
      path.moveTo(pts[0]);
      for (size_t i = 1; i + 2 < pts.size(); i += 3) path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
      DrawShape(path, false, true);
      return;
    case kPolylineTo:
    case kPolyBezierTo:
      if (base == kPolyBezierTo && pts.size() % 3) return;
      path.moveTo(state_.position);
      if (base == kPolylineTo) {
        for (const QPointF& p : pts) path.lineTo(p);
      } else {
        for (size_t i = 0; i + 2 < pts.size(); i += 3) path.cubicTo(pts[i], pts[i + 1], pts[i + 2]);
      }
      // The position moves to the last point before drawing, also when the shape is then dropped
      // or refused.
      state_.position = pts.back();
      if (in_path_) {
        AppendToPath(path, true);
      } else {
        DrawShape(path, false, true);
      }
      return;
    default:
      return;
  }
}

// Layout: polygon count at 24, total point count at 28, per-polygon counts from 32, then the
// points.
void Player::PolyPoly(uint32_t type, const LeReader& r, bool small) {
  if (r.size() < 32) return;
  const uint64_t polys = r.U32(24);
  const uint64_t total = r.U32(28);
  const uint64_t each = small ? 4 : 8;
  if (!r.Has(32, polys * 4)) return;
  const uint64_t pts_off = 32 + polys * 4;
  if (!r.Has(pts_off, total * each)) return;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < polys; ++i) sum += r.U32(32 + 4 * i);
  // The counts must add up to the total exactly, which keeps every point read inside the range
  // checked above.
  if (sum != total) return;
  QPainterPath path;
  uint64_t k = 0;
  for (uint64_t i = 0; i < polys; ++i) {
    const uint64_t n = r.U32(32 + 4 * i);
    for (uint64_t j = 0; j < n; ++j, ++k) {
      const uint64_t o = pts_off + k * each;
      const QPointF p = small ? QPointF(r.I16(o), r.I16(o + 2)) : QPointF(r.I32(o), r.I32(o + 4));
      if (j == 0) path.moveTo(p); else path.lineTo(p);
    }
    if (n > 0 && (type == kPolyPolygon || type == kPolyPolygon16)) path.closeSubpath();
  }
  const bool polygon = type == kPolyPolygon || type == kPolyPolygon16;
  DrawShape(path, polygon, true);
}

// Layout: count at 24, the points from 28, then one type byte per point. The path starts at the
// current position.
void Player::PolyDraw(const LeReader& r, bool small) {
  if (r.size() < 28) return;
  const uint64_t count = r.U32(24);
  const uint64_t each = small ? 4 : 8;
  if (!r.Has(28, count * each) || !r.Has(28 + count * each, count)) return;
  const uint64_t types = 28 + count * each;
  QPainterPath path;
  path.moveTo(state_.position);
  QPointF figure_start = state_.position;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t o = 28 + i * each;
    const QPointF p = small ? QPointF(r.I16(o), r.I16(o + 2)) : QPointF(r.I32(o), r.I32(o + 4));
    const uint8_t t = r.U8(types + i);
    // The low bit closes the figure and is masked off to find the point type.
    switch (t & ~1u) {
      case 6:  // PT_MOVETO
        path.moveTo(p);
        figure_start = p;
        break;
      case 2:  // PT_LINETO
        path.lineTo(p);
        break;
      case 4: {  // PT_BEZIERTO, three points
        // A curve short of its last two points ends the record, and nothing of it is drawn.
        if (i + 2 >= count) return;
        const uint64_t o2 = o + each, o3 = o + 2 * each;
        const QPointF p2 = small ? QPointF(r.I16(o2), r.I16(o2 + 2)) : QPointF(r.I32(o2), r.I32(o2 + 4));
        const QPointF p3 = small ? QPointF(r.I16(o3), r.I16(o3 + 2)) : QPointF(r.I32(o3), r.I32(o3 + 4));
        path.cubicTo(p, p2, p3);
        i += 2;
        // The close flag of a curve is read from the type byte of its last point.
        if (r.U8(types + i) & 1) path.lineTo(figure_start);
        state_.position = p3;
        continue;
      }
      default:
        return;  // unknown point type: the record is unsound
    }
    if (t & 1) path.lineTo(figure_start);  // PT_CLOSEFIGURE
    // The position follows each point as it is read, so a record abandoned midway leaves it at the
    // last point taken.
    state_.position = p;
  }
  if (in_path_) {
    AppendToPath(path, true);
  } else {
    DrawShape(path, false, true);
  }
}

// Layout: bounding box at 8, start and end radials at 24 and 32. The radials are turned into
// angles on the ellipse, with y flipped so angles grow counterclockwise on the page. In a box
// (0,0,100,100), start (100,50) gives 0 degrees and end (50,0) gives 90.
void Player::ArcLike(uint32_t type, const LeReader& r) {
  if (r.size() < 40) return;
  const QRectF box = RectAt(r, 8);
  const QPointF start(r.I32(24), r.I32(28)), end(r.I32(32), r.I32(36));
  const double rx = box.width() / 2, ry = box.height() / 2;
  if (rx <= 0 || ry <= 0) return;
  const QPointF c = box.center();
  auto angle = [&](QPointF p) {
    return std::atan2(-(p.y() - c.y()) / ry, (p.x() - c.x()) / rx) * 180.0 / M_PI;
  };
  const double a0 = angle(start), a1 = angle(end);
  double sweep = a1 - a0;
  // Clockwise sweeps are made negative and counterclockwise ones positive, so 90 becomes -270
  // clockwise. Equal radials give a full 360 counterclockwise, never zero.
  if (state_.arc_direction == 2) {  // clockwise
    while (sweep >= 0) sweep -= 360;
  } else {
    while (sweep <= 0) sweep += 360;
  }
  QPainterPath path;
  switch (type) {
    case kArc:
      // arcMoveTo starts the figure at the arc's first point without a line to it.
      path.arcMoveTo(box, a0);
      path.arcTo(box, a0, sweep);
      DrawShape(path, false, true);
      break;
    case kArcTo:
      path.moveTo(state_.position);
      // arcTo draws a line from the current position to the start of the arc, as ArcTo needs.
      path.arcTo(box, a0, sweep);
      state_.position = path.currentPosition();
      if (in_path_) AppendToPath(path, true); else DrawShape(path, false, true);
      break;
    case kChord:
      path.arcMoveTo(box, a0);
      path.arcTo(box, a0, sweep);
      path.closeSubpath();
      DrawShape(path, true, true);
      break;
    case kPie:
      path.moveTo(c);
      path.arcTo(box, a0, sweep);
      path.closeSubpath();
      DrawShape(path, true, true);
      break;
  }
}

// Layout: centre at 8, radius at 16, start and sweep angles as floats at 20 and 24. A radius past
// 1e8 drops the record, and the sweep is held to ten turns either way.
void Player::AngleArc(const LeReader& r) {
  if (r.size() < 28) return;
  const QPointF c(r.I32(8), r.I32(12));
  const double radius = r.U32(16);
  const double start = r.F32(20), sweep = r.F32(24);
  if (!Finite(start) || !Finite(sweep) || radius > 1e8) return;
  const QRectF box(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  QPainterPath path;
  path.moveTo(state_.position);
  path.arcTo(box, start, std::clamp(sweep, -3600.0, 3600.0));
  state_.position = path.currentPosition();
  if (in_path_) AppendToPath(path, true); else DrawShape(path, false, true);
}

// ---- mapping ----

void Player::SetMapMode(int mode) {
  // The text mode makes one unit one reference-device pixel. The fixed modes set the window extent
  // to units per millimetre and the viewport to pixels per millimetre, with y negative so y grows
  // upward; origins are left as they are.
  if (mode < kMmText || mode > kMmAnisotropic) return;
  // The two free modes keep their extents when set again; the anisotropic
  // mode keeps those of any mode before it.
  if (mode == state_.map_mode && mode >= kMmIsotropic) return;
  state_.map_mode = mode;
  // Fixed modes define the extents from the reference device, as the isotropic
  // and anisotropic modes then start from them.
  double units_per_mm = 0;
  switch (mode) {
    case kMmText:
      state_.window_ext = state_.viewport_ext = {1, 1};
      return;
    case kMmLoMetric:
    case kMmIsotropic: units_per_mm = 10; break;
    case kMmHiMetric: units_per_mm = 100; break;
    case kMmLoEnglish: units_per_mm = 100 / 25.4; break;
    case kMmHiEnglish: units_per_mm = 1000 / 25.4; break;
    case kMmTwips: units_per_mm = 1440 / 25.4; break;
    default: return;
  }
  state_.window_ext = {units_per_mm, units_per_mm};
  // At 96 dpi in kMmHiMetric, window 100 and viewport 3.78 make one unit about 0.038 pixels, with
  // y reversed.
  state_.viewport_ext = {px_per_mm_.x(), -px_per_mm_.y()};
}

// The isotropic mode gives a logical unit the same length on paper along both
// axes: each time an extent is set, the viewport extent of the longer unit is
// shrunk to match. The extents stay so when the page turns to the
// anisotropic mode.
void Player::FixIsotropic() {
  // xdim and ydim are millimetres per logical unit along each axis. With window 100 by 100 and
  // viewport 400 by 200 at equal resolution, x is twice as long, so the viewport x becomes 200.
  // Signs are kept, as the factor is positive.
  if (state_.map_mode != kMmIsotropic) return;
  QPointF& v = state_.viewport_ext;
  const QPointF& w = state_.window_ext;
  const double xdim = std::fabs(v.x()) / px_per_mm_.x() / std::fabs(w.x());
  const double ydim = std::fabs(v.y()) / px_per_mm_.y() / std::fabs(w.y());
  if (!(xdim > 0) || !(ydim > 0) || !Finite(xdim) || !Finite(ydim)) return;
  if (xdim > ydim) v.setX(v.x() * ydim / xdim);
  else v.setY(v.y() * xdim / ydim);
}

// ---- clipping ----

QRegion Player::TargetRegionOfLogicalRect(const QRectF& rect) const {
  // A rectangle under a transform that only scales and moves becomes an exact pixel rectangle cut
  // to bounds_. A rotated or sheared one goes through the polygon path.
  const QTransform t = ToTarget();
  if (!SaneTransform(t)) return {};
  if (t.type() <= QTransform::TxScale) {
    const QRectF m = t.mapRect(rect).intersected(QRectF(bounds_));
    if (m.isEmpty()) return {};
    const QPoint tl(static_cast<int>(std::lround(m.left())), static_cast<int>(std::lround(m.top())));
    // QRect's bottom-right is inclusive, hence the -1: edges 10.4 to 20.6 round to 10 and 21,
    // giving pixels 10 through 20.
    const QPoint br(static_cast<int>(std::lround(m.right())), static_cast<int>(std::lround(m.bottom())));
    if (br.x() <= tl.x() || br.y() <= tl.y()) return {};
    return QRegion(QRect(tl, QPoint(br.x() - 1, br.y() - 1)));
  }
  return TargetRegion(t.map(QPolygonF(rect)), Qt::OddEvenFill);
}

// Layout: rectangle at 8. Exclusion subtracts it (mode 4) and intersection ANDs it (mode 1).
void Player::ClipRect(const LeReader& r, bool exclude) {
  if (r.size() < 24) return;
  const QRegion region = TargetRegionOfLogicalRect(RectAt(r, 8));
  CombineClip(region, exclude ? 4 : 1, false);
}

// Combines `region` (target pixels) into the clip: 1 AND, 2 OR, 3 XOR, 4 DIFF, 5 COPY.
void Player::CombineClip(const QRegion& region, uint32_t mode, bool reset_when_empty) {
  // Charged by the rectangles of both operands, a missing clip counting as one, before any change.
  // An unknown mode is charged but changes nothing.
  const uint64_t rects = uint64_t(region.rectCount()) + (state_.clip ? state_.clip->rectCount() : 1);
  if (!device_.Charge(MulWork(rects, kWorkPerRegionRect))) return;
  // No clip means the whole device, so XOR and DIFF start from bounds_.
  const QRegion kAll(bounds_);
  switch (mode) {
    case 1:
      state_.clip = state_.clip ? state_.clip->intersected(region) : region;
      break;
    case 2:
      // OR with no clip leaves none: the whole device already passes.
      if (state_.clip) state_.clip = state_.clip->united(region);
      break;
    case 3:
      state_.clip = (state_.clip ? *state_.clip : kAll).xored(region);
      break;
    case 4:
      state_.clip = (state_.clip ? *state_.clip : kAll).subtracted(region);
      break;
    case 5:
      // COPY with an empty region resets to no clipping when `reset_when_empty` is set; otherwise
      // it clips everything away.
      if (reset_when_empty) state_.clip.reset(); else state_.clip = region;
      break;
    default:
      return;
  }
  clip_dirty_ = true;
}

// Layout: a 32-byte header with the rectangle count at 8, then 16 bytes a rectangle. A count the
// size cannot hold gives nullopt, but a region whose rectangles are all empty gives an empty list.
std::optional<std::vector<QRect>> Player::ReadRegion(const LeReader& r, uint64_t off, uint64_t size) {
  if (size < 32 || !r.Has(off, size)) return std::nullopt;
  const uint64_t count = r.U32(off + 8);
  if (count > (size - 32) / 16) return std::nullopt;
  std::vector<QRect> rects;
  rects.reserve(static_cast<size_t>(count));
  // Coordinates are held to ±2^28, so the exclusive edge minus one cannot overflow an int.
  const auto c = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -(1 << 28), 1 << 28)); };
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t o = off + 32 + i * 16;
    const int32_t l = r.I32(o), t = r.I32(o + 4), rt = r.I32(o + 8), b = r.I32(o + 12);
    if (rt <= l || b <= t) continue;
    // Right and bottom are exclusive in the record and inclusive in QRect: (0,0,10,5) becomes a
    // rectangle 10 wide and 5 high.
    rects.emplace_back(QPoint(c(l), c(t)), QPoint(c(int64_t(rt) - 1), c(int64_t(b) - 1)));
  }
  return rects;
}

// The bracket's path becomes a clip in target pixels. It is taken out of path_ and the bracket is
// closed whatever follows.
void Player::SelectClipPath(uint32_t mode) {
  QPainterPath target = playback_.map(path_);
  path_ = QPainterPath();
  in_path_ = false;
  if (!SaneRect(target.boundingRect())) return;
  target.setFillRule(state_.fill_mode == 2 ? Qt::WindingFill : Qt::OddEvenFill);
  const QRegion region = device_.RegionOfPath(target);
  // A stopped device returns an empty region, which under AND or COPY would hide the rest of the
  // page; the clip is left as it was instead.
  if (!device_.stopped()) CombineClip(region, mode, false);
}

// ---- objects ----

void Player::ExtCreatePen(const LeReader& r) {
  // Layout: handle at 8, style at 28, width at 32, brush style at 36, colour at 40, dash count at
  // 48, dashes from 52.
  if (r.size() < 52) return;
  const uint32_t index = r.U32(8);
  const uint32_t style = r.U32(28);
  const uint32_t width = r.U32(32);
  const uint32_t brush_style = r.U32(36);
  const uint32_t entries = r.U32(48);
  PenObj p;
  p.style = static_cast<int>(style & 0x0F);
  // Without the geometric flag the pen is cosmetic and its width is ignored.
  p.cosmetic = (style & 0x00010000) == 0;
  p.width = p.cosmetic ? 0 : width;
  p.colour = ColourRef(r.U32(40));
  p.null = brush_style == 1 || p.style == 5;
  switch (style & 0x0F00) {
    case 0x0100: p.cap = Qt::SquareCap; break;
    case 0x0200: p.cap = Qt::FlatCap; break;
    default: p.cap = Qt::RoundCap; break;
  }
  switch (style & 0xF000) {
    case 0x1000: p.join = Qt::BevelJoin; break;
    case 0x2000: p.join = Qt::MiterJoin; break;
    default: p.join = Qt::RoundJoin; break;
  }
  if (p.style == 7) {
    // A style-7 pen with more than kMaxDashes entries, or dashes past the record, is not stored,
    // and the handle keeps whatever it held.
    if (entries > kMaxDashes || !r.Has(52, uint64_t{entries} * 4)) return;
    for (uint32_t i = 0; i < entries; ++i) p.dashes.push_back(r.U32(52 + 4 * i));
  }
  Store(index, std::move(p));
}

// Layout: handle at 8, the LOGFONT from 12, with the face as up to 32 UTF-16 characters at 40.
void Player::CreateFont(const LeReader& r) {
  if (r.size() < 104) return;
  FontObj f;
  f.height = r.I32(12);
  f.width = r.I32(16);
  f.escapement = r.I32(20);
  f.orientation = r.I32(24);
  f.weight = r.I32(28);
  f.italic = r.U8(32) != 0;
  f.underline = r.U8(33) != 0;
  f.strikeout = r.U8(34) != 0;
  f.charset = r.U8(35);
  f.pitch_and_family = r.U8(39);
  for (int i = 0; i < 32; ++i) {
    const uint16_t c = r.U16(40 + 2 * i);
    if (c == 0) break;
    f.face.append(QChar(c));
  }
  // The longer forms of the record follow the LOGFONT with the font's full
  // name and style (64 and 32 characters): they say which file it was.
  const auto text_at = [&](uint64_t at, int chars) {
    QString out;
    for (int i = 0; i < chars; ++i) {
      const uint16_t c = r.U16(at + 2 * uint64_t(i));
      if (c == 0) break;
      out.append(QChar(c));
    }
    return out;
  };
  // The full name (64 characters from 104) and style (32 from 232) are read only when the record
  // reaches 296 bytes, the end of the style.
  if (r.size() >= 296) {
    f.full_name = text_at(104, 64);
    f.style = text_at(232, 32);
  }
  Store(r.U32(8), std::move(f));
}

// Layout: handle at 8, usage at 12, then offset and size of the bitmap header and bits. The bytes
// are copied so the brush outlives the record. Each brush gets a fresh number for the decode
// cache.
void Player::CreatePatternBrush(const LeReader& r, bool mono) {
  if (r.size() < 32) return;
  const uint32_t usage = r.U32(12);
  const uint32_t off_bmi = r.U32(16), cb_bmi = r.U32(20), off_bits = r.U32(24), cb_bits = r.U32(28);
  if (!r.Has(off_bmi, cb_bmi) || !r.Has(off_bits, cb_bits) || cb_bmi == 0) return;
  BrushObj b;
  b.style = mono ? 3 : 5;
  b.usage = mono ? 0 : usage;
  const auto info = r.Sub(off_bmi, cb_bmi);
  const auto bits = r.Sub(off_bits, cb_bits);
  b.info.assign(info.begin(), info.end());
  b.bits.assign(bits.begin(), bits.end());
  b.mono = mono;
  b.pattern = ++patterns_;
  Store(r.U32(8), std::move(b));
}

// ---- text ----

// The text records: ExtTextOut draws one string, PolyTextOut several, each
// with its own reference point; the A forms hold bytes in the font's character
// set. Inside a path bracket the glyph outlines become part of the path.
void Player::TextRecord(uint32_t type, const LeReader& r) {
  // ExtTextOut holds one 40-byte EMRTEXT at 36. PolyTextOut has a count at 36 and its EMRTEXTs
  // from 40, each with its string length at 8. The graphics mode is at 24.
  if (r.size() < 40) return;
  const bool wide = type == kExtTextOutW || type == kPolyTextOutW;
  const bool poly = type == kPolyTextOutA || type == kPolyTextOutW;
  const uint32_t graphics_mode = r.U32(24);
  const uint64_t count = poly ? r.U32(36) : 1;
  constexpr uint64_t kEmrText = 40;
  const uint64_t first = poly ? 40 : 36;
  if (poly && !r.Has(first, count * kEmrText)) return;
  static const FontObj kNoFont;
  const FontObj* font = std::get_if<FontObj>(state_.font.get());
  const uint64_t per_glyph = GlyphWork();
  for (uint64_t i = 0; i < count; ++i) {
    // Each string is charged by its length before it is read, also when
    // several strings share their characters; a length the record cannot
    // hold makes the string unsound, and it is skipped.
    const uint64_t length = r.Has(first + i * kEmrText + 8, 4) ? r.U32(first + i * kEmrText + 8) : 0;
    // A length larger than the whole record is charged as zero.
    const uint64_t chars = length <= r.size() ? length : 0;
    // A refused charge ends the record, leaving the strings after it undrawn.
    if (!device_.Charge(kWorkPerRecord + MulWork(chars, per_glyph))) return;
    const auto s = ReadEmfText(r, first + i * kEmrText, wide, poly, font ? *font : kNoFont);
    if (s) DrawString(*s, font, graphics_mode, !poly);
  }
}

// The work of laying one character out (the device charges drawing it), or
// of adding its outline to the path.
uint64_t Player::GlyphWork() const { return in_path_ ? kWorkPerGlyphOutline : kWorkPerGlyph; }

void Player::DrawString(const EmfTextString& s, const FontObj* font, uint32_t graphics_mode, bool use_cp) {
  const QTransform to_target = ToTarget();
  if (!SaneTransform(to_target)) return;
  // The opaque box is filled with the background colour even when no font is selected, but not
  // inside a path.
  if ((s.options & kEtoOpaque) && s.rect && !in_path_ && SaneRect(to_target.mapRect(*s.rect))) {
    QPainterPath p;
    p.addRect(*s.rect);
    FillTargetArea(p, to_target, QBrush(state_.bk_colour));
  }
  if (!font) return;
  // Only ExtTextOut moves the current position. Horizontal alignment 0 adds the advance and 2
  // subtracts it; centred text leaves the position where it was.
  const bool update_cp = use_cp && (state_.text_align & kTaUpdateCp) != 0;
  const QPointF ref = update_cp ? state_.position : s.reference;
  const uint64_t fonts_before = text_.fonts_made();
  const auto layout = text_.Lay(*font, s, ref, ToDevice(), graphics_mode, state_.text_align);
  // Fonts the layouter had to make for this string are charged after it, so a refusal drops the
  // layout already made.
  if (!device_.Charge(MulWork(text_.fonts_made() - fonts_before, kWorkPerFontMade))) return;
  if (!layout) return;
  if (update_cp) {
    const uint32_t h_align = state_.text_align & 6;
    if (h_align == 0) state_.position += layout->advance;
    else if (h_align == 2) state_.position -= layout->advance;
  }
  if (layout->withheld) text_not_shown_ = true;
  if (!SaneRect((layout->to_device * playback_).mapRect(layout->cell))) return;
  if (in_path_) {
    const QPainterPath outline = EmfTextOutline(*layout);
    // Inside a bracket the glyph outlines join path_ rather than being drawn.
    if (SaneRect(playback_.mapRect(outline.boundingRect())) && OwnPath()) AppendPath(path_, outline);
    return;
  }
  ApplyClip();
  const bool clipped = (s.options & kEtoClipped) && s.rect;
  // The string's own clip box narrows the clip for this string only and is popped after.
  if (clipped) device_.PushClipRect(*s.rect, to_target);
  DrawEmfText(device_, *layout, playback_, state_.text_colour, state_.bk_mode == 2 ? state_.bk_colour : QColor());
  if (clipped) device_.PopClipRect();
}

// ---- bitmaps ----

// A bitmap is charged by the size its own data declares (for a PNG or JPEG
// inside, the image's header), before it is decoded.
bool Player::ChargeDecoding(std::span<const uint8_t> info, std::span<const uint8_t> bits) {
  // No declared size means nothing is decoded. A 1000 by 1000 bitmap is charged 10^6 times
  // kWorkPerDecodedPixel.
  const auto size = DibImageSize(info, bits);
  return size && device_.Charge(MulWork(uint64_t(size->width()) * uint64_t(size->height()), kWorkPerDecodedPixel));
}

QImage Player::DecodeFromRecord(const LeReader& r, uint64_t off_bmi, uint64_t cb_bmi, uint64_t off_bits,
                                uint64_t cb_bits, uint32_t usage, int64_t scan_lines, bool premultiplied_alpha) {
  // Usage 1 colours the bitmap through the selected palette. `scan_lines` is passed on as given,
  // -1 by the callers that draw the whole bitmap.
  if (cb_bmi == 0 || !r.Has(off_bmi, cb_bmi) || !r.Has(off_bits, cb_bits)) return {};
  const auto info = r.Sub(off_bmi, cb_bmi);
  const auto bits = r.Sub(off_bits, cb_bits);
  if (!ChargeDecoding(info, bits)) return {};
  DibDecodeOptions opt;
  opt.scan_lines = scan_lines;
  opt.premultiplied_alpha = premultiplied_alpha;
  std::vector<QRgb> pal;
  if (usage == 1) {
    pal = PaletteEntries();
    opt.palette_indexes = true;
    opt.palette = pal;
  }
  return DecodeDib(info, bits, opt);
}

// The source rectangle is mapped onto the destination, then onto the target. Source (0,0,100,50)
// onto destination (10,10,200,100) scales by 2 and moves by 10. Negative sizes mirror the image;
// only zero sizes are rejected.
void Player::DrawBitmap(const QRectF& dest, const QImage& img, QRectF src, uint32_t rop, double opacity) {
  if (in_path_) return;
  if (src.width() == 0 || src.height() == 0 || dest.width() == 0 || dest.height() == 0) return;
  // Source rectangle onto destination rectangle, then logical onto target.
  const QTransform t = QTransform::fromTranslate(-src.x(), -src.y()) *
                       QTransform::fromScale(dest.width() / src.width(), dest.height() / src.height()) *
                       QTransform::fromTranslate(dest.x(), dest.y()) * ToTarget();
  if (!SaneTransform(t)) return;
  src = src.normalized();
  const QRectF target_rect = t.mapRect(src);
  if (!SaneRect(target_rect)) return;
  // An operation that ignores the source draws from the brush or a fixed colour alone. An empty
  // image is drawn the same way.
  const bool uses_source = (((rop >> 2) ^ rop) & 0x00330000) != 0;
  ApplyClip();
  QPainterPath area;
  area.addRect(src);
  const uint32_t code = (rop >> 16) & 0xFF;
  // Among these codes, 0x00 fills black, 0xFF white, 0x55 inverts the target, 0xF0 paints the
  // brush and 0x5A XORs it. Any other code draws nothing.
  if (!uses_source || img.isNull()) {
    switch (code) {
      case 0x00: FillTargetArea(area, t, QBrush(Qt::black)); return;
      case 0xFF: FillTargetArea(area, t, QBrush(Qt::white)); return;
      case 0x55: FillTargetArea(area, t, QBrush(Qt::white), Composed(QPainter::RasterOp_NotDestination)); return;
      case 0xAA: return;  // destination unchanged
      case 0xF0:
      case 0x5A: {
        const BrushObj* b = Brush();
        if (!b) return;
        auto brush = MakeBrush(*b, t);
        if (!brush) return;
        FillTargetArea(area, t, *brush,
                       Composed(code == 0x5A ? QPainter::RasterOp_SourceXorDestination
                                             : QPainter::CompositionMode_SourceOver));
        return;
      }
      default:
        return;
    }
  }
  // Only the part of the source inside the image is drawn, at its own place in the destination.
  const QRectF inside = src.intersected(QRectF(img.rect()));
  if (inside.isEmpty()) return;
  QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
  QImage source = img;
  switch (code) {
    case 0x88: mode = QPainter::RasterOp_SourceAndDestination; break;  // SRCAND
    case 0xEE: mode = QPainter::RasterOp_SourceOrDestination; break;   // SRCPAINT
    case 0x66: mode = QPainter::RasterOp_SourceXorDestination; break;  // SRCINVERT
    // Other codes draw the source over the target as a plain copy.
    case 0x33: source.invertPixels(); break;                           // NOTSRCCOPY
    default: break;
  }
  EmfPaint paint = Composed(mode);
  paint.opacity = opacity;
  device_.DrawImage(inside, source, t, paint);
}

// BitBlt needs 100 bytes, and StretchBlt and AlphaBlend 108. The destination is at 24 as x, y,
// width and height, and the source origin is at 44. A source size is only given in the stretched
// forms.
void Player::Blt(uint32_t type, const LeReader& r) {
  switch (type) {
    case kBitBlt:
    case kStretchBlt:
    case kAlphaBlend: {
      const bool stretch = type != kBitBlt;
      if (r.size() < (stretch ? 108u : 100u)) return;
      const QRectF dest(r.I32(24), r.I32(28), r.I32(32), r.I32(36));
      const uint32_t rop = r.U32(40);
      const double xs = r.I32(44), ys = r.I32(48);
      const uint32_t usage = r.U32(80);
      const uint32_t off_bmi = r.U32(84), cb_bmi = r.U32(88), off_bits = r.U32(92), cb_bits = r.U32(96);
      const double cxs = stretch ? r.I32(100) : dest.width();
      const double cys = stretch ? r.I32(104) : dest.height();
      // An alpha blend has the layout of a stretched block transfer with its
      // blend function (operation, flags, constant alpha, alpha format) in
      // the place of the raster operation.
      const bool blend = type == kAlphaBlend;
      // An alpha blend without a bitmap draws nothing.
      if (blend && (cb_bmi == 0 || (rop & 0xFF) != 0)) return;  // AC_SRC_OVER is the only operation
      QImage img;
      if (cb_bmi != 0) {
        // Flag bit 0 of the alpha-format byte marks per-pixel alpha, decoded as premultiplied.
        img = DecodeFromRecord(r, off_bmi, cb_bmi, off_bits, cb_bits, usage, -1, blend && ((rop >> 24) & 1));
        if (img.isNull()) return;
      }
      // A blend is drawn as a plain copy at the constant alpha: byte 0x80 gives opacity about 0.5.
      DrawBitmap(dest, img, QRectF(xs, ys, cxs, cys), blend ? 0x00CC0020 : rop,
                 blend ? ((rop >> 16) & 0xFF) / 255.0 : 1.0);
      return;
    }
    case kStretchDiBits: {
      if (r.size() < 80) return;
      const double xd = r.I32(24), yd = r.I32(28), xs = r.I32(32), ys = r.I32(36);
      const double cxs = r.I32(40), cys = r.I32(44);
      const uint32_t off_bmi = r.U32(48), cb_bmi = r.U32(52), off_bits = r.U32(56), cb_bits = r.U32(60);
      const uint32_t usage = r.U32(64), rop = r.U32(68);
      const double cxd = r.I32(72), cyd = r.I32(76);
      QImage img;
      double top = ys;
      if (cb_bmi != 0) {
        img = DecodeFromRecord(r, off_bmi, cb_bmi, off_bits, cb_bits, usage, -1);
        if (img.isNull()) return;
        // A bottom-up bitmap counts its source rows from the bottom: height 100, ys 10 and cys 20
        // give a top row of 70. JPEG and PNG images are left as decoded.
        const auto hdr = ParseDibHeader(r.Sub(off_bmi, cb_bmi));
        // A bottom-up bitmap counts its source rows from the bottom.
        if (hdr && !hdr->top_down && hdr->compression != kBiJpeg && hdr->compression != kBiPng)
          top = img.height() - ys - cys;
      }
      DrawBitmap(QRectF(xd, yd, cxd, cyd), img, QRectF(xs, top, cxs, cys), rop);
      return;
    }
    case kSetDiBitsToDevice: {
      if (r.size() < 76) return;
      const double xd = r.I32(24), yd = r.I32(28), xs = r.I32(32), ys = r.I32(36);
      const double cxs = r.I32(40), cys = r.I32(44);
      const uint32_t off_bmi = r.U32(48), cb_bmi = r.U32(52), off_bits = r.U32(56), cb_bits = r.U32(60);
      const uint32_t usage = r.U32(64), start = r.U32(68), scans = r.U32(72);
      // The record carries only some scan lines, so it is decoded with that count; JPEG and PNG
      // images are not accepted here.
      if (scans == 0 || cb_bmi == 0) return;
      const auto hdr = ParseDibHeader(r.Sub(off_bmi, cb_bmi));
      if (!hdr || hdr->compression == kBiJpeg || hdr->compression == kBiPng) return;
      const QImage img = DecodeFromRecord(r, off_bmi, cb_bmi, off_bits, cb_bits, usage, scans);
      if (img.isNull()) return;
      // The record carries scan lines start .. start + scans - 1 of the bitmap.
      const double rows = img.height();
      // Bottom-up, with start 0, 50 rows, ys 0 and cys 50, the top is row 0 of the decoded image.
      // The destination has the source's size.
      const double top = hdr->top_down ? ys - start : start + rows - ys - cys;
      DrawBitmap(QRectF(xd, yd, cxs, cys), img, QRectF(xs, top, cxs, cys), 0x00CC0020);
      return;
    }
  }
}

// ---- dispatch ----

void Player::Dispatch(uint32_t type, const LeReader& r) {
  // Routes each record by type; records too short for their fields are ignored. Records not listed
  // are skipped without effect.
  const uint64_t size = r.size();
  switch (type) {
    case kPolyBezier:
    case kPolygon:
    case kPolyline:
    case kPolyBezierTo:
    case kPolylineTo:
      Poly(type, r, false);
      break;
    case kPolyBezier16:
    case kPolygon16:
    case kPolyline16:
    case kPolyBezierTo16:
    case kPolylineTo16:
      Poly(type, r, true);
      break;
    case kPolyPolyline:
    case kPolyPolygon:
      PolyPoly(type, r, false);
      break;
    case kPolyPolyline16:
    case kPolyPolygon16:
      PolyPoly(type, r, true);
      break;
    case kPolyDraw:
      PolyDraw(r, false);
      break;
    case kPolyDraw16:
      PolyDraw(r, true);
      break;
    case kSetWindowExtEx:
    case kSetViewportExtEx: {
      if (size < 16) break;
      const double cx = r.I32(8), cy = r.I32(12);
      if (cx == 0 || cy == 0) break;
      // Extents count only in the two free modes; zero extents are ignored so the page transform
      // never divides by zero.
      if (state_.map_mode != kMmIsotropic && state_.map_mode != kMmAnisotropic) break;
      (type == kSetWindowExtEx ? state_.window_ext : state_.viewport_ext) = QPointF(cx, cy);
      FixIsotropic();
      break;
    }
    case kSetWindowOrgEx:
    case kSetViewportOrgEx:
      if (size < 16) break;
      (type == kSetWindowOrgEx ? state_.window_org : state_.viewport_org) = QPointF(r.I32(8), r.I32(12));
      break;
    case kScaleViewportExtEx:
    case kScaleWindowExtEx: {
      if (size < 24) break;
      if (state_.map_mode != kMmIsotropic && state_.map_mode != kMmAnisotropic) break;
      const double xn = r.I32(8), xd = r.I32(12), yn = r.I32(16), yd = r.I32(20);
      if (xn == 0 || xd == 0 || yn == 0 || yd == 0) break;
      QPointF& ext = type == kScaleWindowExtEx ? state_.window_ext : state_.viewport_ext;
      const QPointF scaled(ext.x() * xn / xd, ext.y() * yn / yd);
      // A result of zero or past 1e12 leaves the extent unchanged.
      if (scaled.x() == 0 || scaled.y() == 0 || std::fabs(scaled.x()) > 1e12 || std::fabs(scaled.y()) > 1e12) break;
      ext = scaled;
      FixIsotropic();
      break;
    }
    case kSetPixelV: {
      if (size < 20 || in_path_) break;
      // One reference-device pixel, aligned to the whole pixel the point falls in.
      const QPointF d = ToDevice().map(QPointF(r.I32(8), r.I32(12)));
      if (!SaneRect(playback_.mapRect(QRectF(d, QSizeF(1, 1))))) break;
      QPainterPath p;
      p.addRect(QRectF(std::floor(d.x()), std::floor(d.y()), 1, 1));
      FillTargetArea(p, playback_, QBrush(ColourRef(r.U32(16))));
      break;
    }
    case kSetMapMode:
      if (size >= 12) SetMapMode(static_cast<int>(r.U32(8)));
      break;
    case kSetBkMode:
      if (size >= 12 && (r.U32(8) == 1 || r.U32(8) == 2)) state_.bk_mode = static_cast<int>(r.U32(8));
      break;
    case kSetPolyFillMode:
      if (size >= 12 && (r.U32(8) == 1 || r.U32(8) == 2)) state_.fill_mode = static_cast<int>(r.U32(8));
      break;
    case kSetRop2:
      if (size >= 12 && r.U32(8) >= 1 && r.U32(8) <= 16) state_.rop2 = static_cast<int>(r.U32(8));
      break;
    case kSetTextAlign:
      if (size >= 12) state_.text_align = r.U32(8);
      break;
    case kSetTextColor:
      if (size >= 12) state_.text_colour = ColourRef(r.U32(8));
      break;
    case kSetBkColor:
      if (size >= 12) state_.bk_colour = ColourRef(r.U32(8));
      break;
    case kSetArcDirection:
      if (size >= 12 && (r.U32(8) == 1 || r.U32(8) == 2)) state_.arc_direction = static_cast<int>(r.U32(8));
      break;
    case kOffsetClipRgn: {
      if (size < 16 || !state_.clip) break;
      const QTransform t = ToTarget();
      // The offset is in logical units. Mapping it as the difference of two points removes the
      // translation, and it is rounded to whole target pixels; a zero result changes nothing.
      const QPointF v = t.map(QPointF(r.I32(8), r.I32(12))) - t.map(QPointF(0, 0));
      if (!Finite(v.x()) || !Finite(v.y()) || std::fabs(v.x()) > 1e8 || std::fabs(v.y()) > 1e8) break;
      const QPoint by(static_cast<int>(std::lround(v.x())), static_cast<int>(std::lround(v.y())));
      if (by.isNull()) break;
      // A region a saved state holds too is first copied, into memory of its
      // own; one of the state's own is moved where it is.
      if (!device_.Charge(MulWork(state_.clip->rectCount(), clip_shared_ ? kWorkPerCopiedRegionRect : 1))) break;
      state_.clip->translate(by);
      clip_shared_ = false;
      clip_dirty_ = true;
      break;
    }
    case kMoveToEx:
      if (size < 16) break;
      state_.position = QPointF(r.I32(8), r.I32(12));
      // Inside a bracket a MoveTo starts a new figure in device units.
      if (in_path_ && OwnPath()) path_.moveTo(ToDevice().map(state_.position));
      break;
    case kLineTo: {
      if (size < 16) break;
      const QPointF to(r.I32(8), r.I32(12));
      QPainterPath p;
      p.moveTo(state_.position);
      p.lineTo(to);
      state_.position = to;
      if (in_path_) AppendToPath(p, true); else DrawShape(p, false, true);
      break;
    }
    case kExcludeClipRect:
    case kIntersectClipRect:
      ClipRect(r, type == kExcludeClipRect);
      break;
    case kSaveDc: {
      // A state or a path the caps leave out would be missing when it is
      // restored: the page is then not drawn whole.
      if (saved_.size() >= kMaxSaveDepth ||
          saved_path_elements_ + path_.elementCount() > kMaxSavedPathElements) {
        // Marking the page cut short is the only effect: no state is pushed, so a later RestoreDC
        // returns to an older one.
        device_.CutShort();
        break;
      }
      // The path is shared until either copy is changed, then copied whole
      // (charged then).
      if (!device_.Charge(kWorkPerSavedState)) break;
      // The state, path and bracket flag are all kept; clip and path are now shared with the live
      // state.
      saved_.push_back({state_, path_, in_path_});
      path_shared_ = clip_shared_ = true;
      saved_path_elements_ += path_.elementCount();
      break;
    }
    case kRestoreDc: {
      if (size < 12) break;
      // Always relative in a metafile: -1 is the state saved last.
      const int32_t n = r.I32(8);
      // A non-negative level, or one deeper than the saves, is ignored. With three saves, -2
      // restores the second (index 1) and drops it and the one above.
      if (n >= 0 || -int64_t{n} > int64_t(saved_.size())) break;
      const size_t level = saved_.size() - static_cast<size_t>(-int64_t{n});
      state_ = saved_[level].dc;
      path_ = saved_[level].path;
      path_shared_ = clip_shared_ = true;
      in_path_ = saved_[level].in_path;
      // The element counts of every dropped save come off the total.
      for (size_t i = level; i < saved_.size(); ++i) saved_path_elements_ -= saved_[i].path.elementCount();
      saved_.resize(level);
      clip_dirty_ = true;
      break;
    }
    case kSetMetaRgn:
      // The clip joins the meta region and is reset.
      if (state_.clip) {
        // With no clip there is nothing to join, and the meta region is left as it is.
        state_.meta = state_.meta ? state_.meta->intersected(*state_.clip) : *state_.clip;
        state_.clip.reset();
        clip_dirty_ = true;
      }
      break;
    case kSetWorldTransform:
    case kModifyWorldTransform: {
      if (size < (type == kSetWorldTransform ? 32u : 36u)) break;
      // Layout: six floats from 8 (the 2×2 part, then dx and dy) and, for ModifyWorldTransform,
      // the mode at 32.
      const QTransform x(r.F32(8), r.F32(12), r.F32(16), r.F32(20), r.F32(24), r.F32(28));
      if (!SaneTransform(x)) break;
      const uint32_t mode = type == kSetWorldTransform ? 4 : r.U32(32);
      QTransform next;
      switch (mode) {
        case 1: next = QTransform(); break;
        // Mode 2 applies `x` before the current world transform, mode 3 after it. Any mode outside
        // 1 to 4 ends the record.
        case 2: next = x * state_.world; break;
        case 3: next = state_.world * x; break;
        case 4: next = x; break;
        default: return;
      }
      if (SaneTransform(next)) state_.world = next;
      break;
    }
    case kSelectObject: {
      if (size < 12) break;
      ObjPtr obj = Lookup(r.U32(8));
      if (!obj) break;
      // The object's kind decides which slot it fills; a palette object fills the palette slot.
      if (std::holds_alternative<PenObj>(*obj)) state_.pen = obj;
      else if (std::holds_alternative<BrushObj>(*obj)) state_.brush = obj;
      else if (std::holds_alternative<FontObj>(*obj)) state_.font = obj;
      else state_.palette = obj;
      break;
    }
    case kSelectPalette: {
      if (size < 12) break;
      ObjPtr obj = Lookup(r.U32(8));
      if (obj && std::holds_alternative<PaletteObj>(*obj)) state_.palette = obj;
      break;
    }
    case kDeleteObject:
      // The slot is emptied, but a state that selected the object keeps it. Stock indexes have the
      // high bit set, so they are always past the table and never deleted.
      if (size >= 12 && r.U32(8) > 0 && r.U32(8) < objects_.size()) objects_[r.U32(8)].reset();
      break;
    case kCreatePen: {
      if (size < 28) break;
      PenObj p;
      const uint32_t style = r.U32(12);
      p.style = static_cast<int>(style & 0x0F);
      p.null = p.style == 5;
      p.width = r.I32(16);
      // Layout: style at 12, width at 16, colour at 24. A width of 0 or 1 is drawn one pixel wide.
      p.cosmetic = p.width <= 1;
      p.colour = ColourRef(r.U32(24));
      Store(r.U32(8), std::move(p));
      break;
    }
    case kExtCreatePen:
      ExtCreatePen(r);
      break;
    case kCreateBrushIndirect: {
      if (size < 24) break;
      BrushObj b;
      b.style = static_cast<int>(r.U32(12));
      b.colour = ColourRef(r.U32(16));
      b.hatch = r.U32(20);
      // Pattern styles need bits this record does not carry, so any style other than 0, 1 or 2
      // becomes solid.
      if (b.style != 0 && b.style != 1 && b.style != 2) b.style = 0;
      Store(r.U32(8), std::move(b));
      break;
    }
    case kCreatePalette: {
      if (size < 16) break;
      // Layout: entry count at 14, then four bytes an entry (red, green, blue and a flag byte that
      // is not read).
      const uint64_t count = r.U16(14);
      if (!r.Has(16, count * 4)) break;
      PaletteObj pal;
      for (uint64_t i = 0; i < count; ++i) pal.entries.push_back(qRgb(r.U8(16 + 4 * i), r.U8(17 + 4 * i), r.U8(18 + 4 * i)));
      Store(r.U32(8), std::move(pal));
      break;
    }
    case kCreateMonoBrush:
    case kCreateDibPatternBrushPt:
      CreatePatternBrush(r, type == kCreateMonoBrush);
      break;
    case kExtCreateFontIndirectW:
      CreateFont(r);
      break;
    case kAngleArc:
      AngleArc(r);
      break;
    case kEllipse:
    case kRectangle: {
      if (size < 24) break;
      const QRectF box = RectAt(r, 8);
      QPainterPath p;
      // Both are filled with the brush and outlined with the pen.
      if (type == kEllipse) p.addEllipse(box); else p.addRect(box);
      DrawShape(p, true, true);
      break;
    }
    case kRoundRect: {
      if (size < 32) break;
      const QRectF box = RectAt(r, 8);
      QPainterPath p;
      // The record gives the corner ellipse's width and height; halved, they are its radii.
      p.addRoundedRect(box, std::fabs(double(r.I32(24))) / 2, std::fabs(double(r.I32(28))) / 2);
      DrawShape(p, true, true);
      break;
    }
    case kArc:
    case kChord:
    case kPie:
    case kArcTo:
      ArcLike(type, r);
      break;
    case kBeginPath:
      // Starting a bracket discards any path still kept.
      path_ = QPainterPath();
      in_path_ = true;
      break;
    case kEndPath:
      // The path stays in path_ for a later fill, stroke, widen or clip.
      in_path_ = false;
      break;
    case kCloseFigure:
      if (in_path_ && OwnPath()) path_.closeSubpath();
      break;
    case kAbortPath:
      path_ = QPainterPath();
      in_path_ = false;
      break;
    case kFillPath:
    case kStrokeAndFillPath:
    case kStrokePath:
      // Drawing during an open bracket is ignored. Otherwise the path is used up, whether it is
      // drawn or not.
      if (in_path_) break;
      DrawDevicePath(path_, type != kStrokePath, type != kFillPath);
      path_ = QPainterPath();
      break;
    case kWidenPath:
      // Only a closed bracket's non-empty path is widened, to the selected pen's width in device
      // units, at least one.
      if (const PenObj* p = Pen(); p && !in_path_ && !path_.isEmpty()) {
        QPainterPathStroker stroker;
        stroker.setWidth(std::max(1.0, p->width * Scale(ToDevice())));
        stroker.setCapStyle(p->cap);
        stroker.setJoinStyle(p->join);
        // Widening walks the path as a wide pen does, making some ten
        // elements of each (measured); its result is a path kept like any other.
        QPen pen(Qt::black, stroker.width());
        pen.setCapStyle(p->cap);
        pen.setJoinStyle(p->join);
        if (SaneRect(path_.boundingRect()) &&
            device_.Charge(MulWork(path_.elementCount(), 8 * kWorkPerPathElement) +
                           device_.PathCost(path_, playback_, std::nullopt, pen))) {
          QPainterPath widened = stroker.createStroke(path_);
          // The estimate is charged before the stroke is made and its real element count after;
          // the path is replaced only when both charges pass.
          if (device_.Charge(MulWork(widened.elementCount(), kWorkPerPathElement))) path_ = std::move(widened);
        }
      }
      break;
    case kSelectClipPath:
      if (size >= 12 && !in_path_) SelectClipPath(r.U32(8));
      break;
    case kExtSelectClipRgn: {
      if (size < 16) break;
      const uint64_t cb = r.U32(8);
      const uint32_t mode = r.U32(12);
      // Layout: region size at 8, mode at 12, region from 16. An empty region with COPY removes
      // the clip; with other modes it is ignored.
      if (cb == 0) {
        if (mode == 5) CombineClip(QRegion(), 5, true);
        break;
      }
      if (auto rects = ReadRegion(r, 16, cb)) {
        // The region is given in reference-device units and drawn into a mask in target pixels.
        const QRegion region = device_.RegionOfRects(std::vector<QRectF>(rects->begin(), rects->end()), playback_);
        if (!device_.stopped()) CombineClip(region, mode, false);
      }
      break;
    }
    case kFillRgn: {
      if (size < 32 || in_path_) break;
      // Layout: region size at 24, brush handle at 28, region from 32; PaintRgn has its region at
      // 28 and uses the selected brush.
      if (auto rects = ReadRegion(r, 32, r.U32(24))) FillDeviceRects(*rects, Lookup(r.U32(28)));
      break;
    }
    case kPaintRgn: {
      if (size < 28 || in_path_) break;
      if (auto rects = ReadRegion(r, 28, r.U32(24))) FillDeviceRects(*rects, state_.brush);
      break;
    }
    case kBitBlt:
    case kStretchBlt:
    case kStretchDiBits:
    case kSetDiBitsToDevice:
    case kAlphaBlend:
      Blt(type, r);
      break;
    case kGradientFill:
      // DrawGradientFill draws through the device directly, so the clip is applied first; inside a
      // bracket a gradient fill is ignored.
      if (auto fill = ReadGradientFill(r); fill && !in_path_) {
        ApplyClip();
        DrawGradientFill(device_, *fill, ToTarget());
      }
      break;
    case kExtTextOutA:
    case kExtTextOutW:
    case kPolyTextOutA:
    case kPolyTextOutW:
      TextRecord(type, r);
      break;
    default:
      break;  // comments, palettes, colour management, records we do not draw
  }
}

// Returns 0 at the end-of-file record or at the end of the data, and 13 when the chain breaks: a
// head cut off, a size below 8, not a multiple of 4, or past the end.
uint32_t Player::Run() {
  const auto bytes = emf_.bytes();
  const EmfHeader& h = emf_.header();
  uint64_t limit = bytes.size();
  // The header's own byte count narrows the walk when it lies between 88 and the data size.
  if (h.bytes >= 88 && h.bytes < limit) limit = h.bytes;
  LeReader all(bytes);
  uint64_t off = 0;
  while (off < limit) {
    if (limit - off < 8) return 13;
    const uint32_t type = all.U32(off);
    const uint32_t size = all.U32(off + 4);
    // A size past the end would carry the walk out of the data, so it breaks the chain rather than
    // being cut short.
    if (size < 8 || size % 4 != 0 || size > limit - off) return 13;
    if (type == kEof) return 0;
    // Once the page is stopped the chain is still followed, so that a broken
    // one is reported, but nothing more is drawn.
    if ((off != 0 || type != kHeader) && device_.Charge(kWorkPerRecord)) Dispatch(type, LeReader(all.Sub(off, size)));
    off += size;
  }
  return 0;
}

}  // namespace

// Returns nullopt with error 13 unless the data holds a full 88-byte header record whose size is a
// multiple of 4 within the data and which carries the signature.
std::optional<EnhMetaFile> EnhMetaFile::FromBytes(std::span<const uint8_t> bytes, uint32_t* error) {
  LeReader in(bytes);
  const uint32_t size = in.U32(4);
  if (!in.Has(0, 88) || in.U32(0) != kHeader || size < 88 || size % 4 != 0 || size > bytes.size() ||
      in.U32(40) != kEmfSignature) {
    if (error) *error = 13;
    return std::nullopt;
  }
  EnhMetaFile emf;
  emf.bytes_.assign(bytes.begin(), bytes.end());
  EmfHeader& h = emf.header_;
  auto rect = [&](uint64_t o) { return EmfRect{in.I32(o), in.I32(o + 4), in.I32(o + 8), in.I32(o + 12)}; };
  h.bounds = rect(8);
  h.frame = rect(24);
  h.version = in.U32(44);
  h.bytes = in.U32(48);
  h.records = in.U32(52);
  // Only the low 16 bits of the handle count are read.
  h.handles = in.U16(56);
  h.device = {in.I32(72), in.I32(76)};
  h.millimeters = {in.I32(80), in.I32(84)};
  // The extensions (pixel format, OpenGL flag, then the size in micrometres)
  // sit between the base header and the description: a description that
  // starts earlier holds their place, and its text is no size.
  const uint32_t description_chars = in.U32(60), description_at = in.U32(64);
  // The micrometre size at 100 is read only when the header is long enough and no description
  // starts inside the extension's place.
  if (size >= 108 && (description_chars == 0 || description_at >= 108)) h.micrometers = {in.I32(100), in.I32(104)};
  if (error) *error = 0;
  return emf;
}

uint32_t PlayEnhMetaFile(QPainter& painter, const EnhMetaFile& emf, const QRectF& target, EmfPlayReport* report,
                         const EmfPlayOptions& options) {
  if (report) *report = {};
  // Playing needs a QGuiApplication; without one, 50 is returned with nothing drawn and the report
  // left empty.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 50;
  const EmfHeader& h = emf.header();
  // The frame (hundredths of a millimetre) in reference-device pixels; the
  // bounds serve when the frame is empty.
  double mmx = 96.0 / 25.4, mmy = 96.0 / 25.4;
  if (h.device.cx > 0 && h.device.cy > 0) {
    if (h.micrometers.cx > 0 && h.micrometers.cy > 0) {
      mmx = h.device.cx * 1000.0 / h.micrometers.cx;
      mmy = h.device.cy * 1000.0 / h.micrometers.cy;
    } else if (h.millimeters.cx > 0 && h.millimeters.cy > 0) {
      mmx = double(h.device.cx) / h.millimeters.cx;
      mmy = double(h.device.cy) / h.millimeters.cy;
    }
  }
  // The frame is in hundredths of a millimetre: a right edge of 21000 at 96 dpi is 210 mm, about
  // 794 pixels.
  QRectF frame(QPointF(h.frame.left * mmx / 100.0, h.frame.top * mmy / 100.0),
               QPointF(h.frame.right * mmx / 100.0, h.frame.bottom * mmy / 100.0));
  if (!(frame.width() > 0 && frame.height() > 0)) {
    // The bounds are inclusive pixels, so one is added to the right and bottom.
    frame = QRectF(QPointF(h.bounds.left, h.bounds.top),
                   QPointF(double(h.bounds.right) + 1, double(h.bounds.bottom) + 1));
  }
  if (!(frame.width() > 0 && frame.height() > 0) || target.isEmpty()) return 0;

  // The frame is moved to the origin, scaled onto the target rectangle and placed there; the
  // painter's world transform is folded in last, so playback ends in the painter's device
  // coordinates.
  const QTransform playback = QTransform::fromTranslate(-frame.left(), -frame.top()) *
                              QTransform::fromScale(target.width() / frame.width(),
                                                    target.height() / frame.height()) *
                              QTransform::fromTranslate(target.left(), target.top()) *
                              painter.worldTransform();
  if (!SaneTransform(playback)) return 0;

  // The budget is always the standard one; only the time limit and cancel flag come from the
  // options.
  EmfDevice device(painter, {.budget = kEmfWorkBudget, .cpu_seconds = options.cpu_seconds, .cancel = options.cancel});
  Player player(device, emf, playback);
  const uint32_t result = player.Run();
  // The report is filled after any run, including one that stopped or broke off.
  if (report) {
    report->work = device.spent();
    report->cut_short = device.cut();
    report->text_not_shown = player.text_not_shown();
    report->cancelled = device.cancelled();
  }
  return result;
}

}  // namespace vel::gfx
