#include "platform/gfx/emf_text.h"

#include <QByteArrayView>
#include <QFont>
#include <QGlyphRun>
#include <QStringDecoder>
#include <algorithm>
#include <cmath>

#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_device.h"
#include "platform/gfx/emf_fonts.h"

namespace vel::gfx {

namespace {

constexpr uint32_t kEtoGlyphIndex = 0x10;
constexpr uint32_t kEtoNoRect = 0x100;
constexpr uint32_t kEtoPdy = 0x2000;
constexpr uint32_t kTaRight = 2, kTaCenter = 6, kTaBottom = 8, kTaBaseline = 24;
constexpr uint32_t kGmAdvanced = 2;

bool Finite(double v) { return std::isfinite(v); }

bool Sane(const QTransform& t) {
  for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
    if (!Finite(v) || std::fabs(v) > 1e9) return false;
  return true;
}

// A vector (not a point) through `t`.
QPointF Linear(const QTransform& t, QPointF v) {
  return QPointF(v.x() * t.m11() + v.y() * t.m21(), v.x() * t.m12() + v.y() * t.m22());
}

// The code page of a font's character set, as the system's ANSI text records
// use it. The default set is the Polish system's (Windows-1250), where the
// printed documents come from.
const char* CodePage(uint8_t charset) {
  switch (charset) {
    case 0: return "windows-1252";    // ANSI_CHARSET
    case 1: return "windows-1250";    // DEFAULT_CHARSET
    case 2: return "ISO-8859-1";      // SYMBOL_CHARSET: the bytes are the symbols
    case 77: return "macintosh";      // MAC_CHARSET
    case 128: return "Shift_JIS";     // SHIFTJIS_CHARSET
    case 129: return "windows-949";   // HANGUL_CHARSET
    case 134: return "GBK";           // GB2312_CHARSET
    case 136: return "Big5";          // CHINESEBIG5_CHARSET
    case 161: return "windows-1253";  // GREEK_CHARSET
    case 162: return "windows-1254";  // TURKISH_CHARSET
    case 163: return "windows-1258";  // VIETNAMESE_CHARSET
    case 177: return "windows-1255";  // HEBREW_CHARSET
    case 178: return "windows-1256";  // ARABIC_CHARSET
    case 186: return "windows-1257";  // BALTIC_CHARSET
    case 204: return "windows-1251";  // RUSSIAN_CHARSET
    case 222: return "windows-874";   // THAI_CHARSET
    case 238: return "windows-1250";  // EASTEUROPE_CHARSET
    case 255: return "IBM852";        // OEM_CHARSET, the Polish OEM code page
    default: return "windows-1252";
  }
}

}  // namespace

std::optional<EmfTextString> ReadEmfText(const LeReader& r, uint64_t at, bool wide, bool rect_always,
                                         const EmfFont& font) {
  if (!r.Has(at, 20)) return std::nullopt;
  EmfTextString s;
  s.reference = QPointF(r.I32(at), r.I32(at + 4));
  const uint64_t n = r.U32(at + 8);
  const uint64_t off_string = r.U32(at + 12);
  s.options = r.U32(at + 16);
  const bool has_rect = (s.options & kEtoNoRect) == 0;
  const uint64_t dx_at = at + ((has_rect || rect_always) ? 36 : 20);
  if (!r.Has(dx_at, 4)) return std::nullopt;
  if (has_rect)
    s.rect = QRectF(QPointF(r.I32(at + 20), r.I32(at + 24)), QPointF(r.I32(at + 28), r.I32(at + 32))).normalized();
  const uint64_t off_dx = r.U32(dx_at);
  const bool glyph_index = (s.options & kEtoGlyphIndex) != 0;
  // Glyph indexes are 16-bit in either form of the record.
  const uint64_t unit = (wide || glyph_index) ? 2 : 1;
  if (!r.Has(off_string, n * unit)) return std::nullopt;
  const bool pdy = (s.options & kEtoPdy) != 0;
  std::vector<QPointF> dx;
  if (off_dx != 0 && n > 0) {
    if (!r.Has(off_dx, n * (pdy ? 8 : 4))) return std::nullopt;
    dx.resize(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i)
      dx[i] = pdy ? QPointF(r.I32(off_dx + 8 * i), r.I32(off_dx + 8 * i + 4)) : QPointF(r.I32(off_dx + 4 * i), 0);
  }
  if (glyph_index) {
    s.glyphs.reserve(static_cast<qsizetype>(n));
    for (uint64_t i = 0; i < n; ++i) s.glyphs.append(r.U16(off_string + 2 * i));
    s.spacing = std::move(dx);
    return s;
  }
  if (wide) {
    s.text.reserve(static_cast<qsizetype>(n));
    for (uint64_t i = 0; i < n; ++i) s.text.append(QChar(r.U16(off_string + 2 * i)));
    s.spacing = std::move(dx);
  } else {
    // Byte by byte, so that a character of two bytes gets the spacing of both.
    QStringDecoder decoder(CodePage(font.charset));
    if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Latin1);
    const auto bytes = r.Sub(off_string, n);
    QPointF pending;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (!dx.empty()) pending += dx[i];
      const char byte = static_cast<char>(bytes[i]);
      const QString out = decoder.decode(QByteArrayView(&byte, 1));
      for (qsizetype k = 0; k < out.size(); ++k) {
        s.text.append(out[k]);
        if (!dx.empty()) s.spacing.push_back(k == 0 ? pending : QPointF());
      }
      if (!out.isEmpty()) pending = QPointF();
    }
  }
  s.text = MapSymbolText(font.face, s.text);
  return s;
}

std::pair<QRawFont, QRawFont> EmfTextLayouter::Fonts(const EmfFont& font, double em, bool own_face) {
  const Key key{font.face, font.pitch_and_family, font.weight, font.italic, font.height > 0, em, own_face,
                own_face ? font.style : QString()};
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (cache_.size() > 256) cache_.clear();
  ++fonts_made_;
  QFont qf;
  QStringList families = FamiliesForFace(font.face, font.pitch_and_family);
  if (own_face) {
    // The face's own file when it is installed; else the usual stand-in,
    // whose metrics still give the text its cell.
    QString face = font.face.trimmed();
    if (face.startsWith(u'@')) face.remove(0, 1);
    if (!face.isEmpty()) families.prepend(face);
  }
  qf.setFamilies(families);
  qf.setPixelSize(std::max(1, static_cast<int>(std::lround(std::min(em, 10000.0)))));
  qf.setWeight(static_cast<QFont::Weight>(std::clamp(font.weight <= 0 ? 400 : font.weight, 1, 1000)));
  qf.setItalic(font.italic);
  qf.setHintingPreference(QFont::PreferNoHinting);
  qf.setStyleStrategy(QFont::StyleStrategy(QFont::PreferOutline | QFont::NoFontMerging));
  if (own_face && !font.style.trimmed().isEmpty()) qf.setStyleName(font.style.trimmed());
  QRawFont raw = QRawFont::fromFont(qf);
  QFont fb = qf;
  fb.setFamilies({QStringLiteral("DejaVu Sans")});
  QRawFont fallback = QRawFont::fromFont(fb);
  double size = em;
  if (font.height > 0 && raw.isValid()) {
    // A positive height is the cell height (ascent plus descent), not the em.
    raw.setPixelSize(em);
    const double cell = raw.ascent() + raw.descent();
    if (cell > 0) size = em * em / cell;
  }
  if (raw.isValid()) raw.setPixelSize(size);
  if (fallback.isValid()) fallback.setPixelSize(size);
  return cache_.emplace(key, std::make_pair(raw, fallback)).first->second;
}

// The system lays text out along the escapement, counter-clockwise from the x
// axis in the coordinate system of the page: a mapping whose y axis runs up
// turns it the other way round on the device, as it does the glyphs' outlines
// (TrueType fonts rotate with the orientation of the coordinate system). In
// the compatible graphics mode the glyphs stay upright along that baseline and
// only their height follows the mapping; in the advanced mode the whole text
// follows the page's transform, mirrored glyphs included.
std::optional<EmfTextLayout> EmfTextLayouter::Lay(const EmfFont& font, const EmfTextString& s, QPointF reference,
                                                  const QTransform& to_device, uint32_t graphics_mode,
                                                  uint32_t text_align) {
  if (s.text.isEmpty() && s.glyphs.isEmpty()) return std::nullopt;
  if (!Sane(to_device)) return std::nullopt;
  const QPointF ex = Linear(to_device, {1, 0}), ey = Linear(to_device, {0, 1});
  const double sx = std::hypot(ex.x(), ex.y()), sy = std::hypot(ey.x(), ey.y());
  if (!(sx > 0) || !(sy > 0) || !Finite(sx) || !Finite(sy)) return std::nullopt;

  // Font size in device pixels.
  double em = font.height == 0 ? 12.0 : std::fabs(double(font.height));
  em *= sy;
  if (!Finite(em) || em <= 0 || em > 1e5) return std::nullopt;
  EmfTextLayout out;
  const bool by_index = !s.glyphs.isEmpty();
  std::tie(out.raw, out.fallback) = Fonts(font, em, by_index);
  if (!out.raw.isValid()) return std::nullopt;
  out.withheld = by_index && !IsFontOfFace(out.raw, font.face, font.full_name, font.style);
  out.underline = font.underline;
  out.strikeout = font.strikeout;

  const double pi = std::acos(-1.0);
  const double angle = (font.escapement % 3600) / 10.0 * pi / 180.0;
  const QPointF along(std::cos(angle), -std::sin(angle)), down(std::sin(angle), std::cos(angle));
  const bool advanced = graphics_mode == kGmAdvanced;
  const QPointF origin = to_device.map(reference);
  QTransform to_device_text;
  if (advanced) {
    // Text space is the page's, a font pixel being 1/sy logical units.
    to_device_text = QTransform(along.x() / sy, along.y() / sy, down.x() / sy, down.y() / sy, reference.x(),
                                reference.y()) *
                     to_device;
  } else {
    const QPointF base = Linear(to_device, along);
    const double len = std::hypot(base.x(), base.y());
    if (!(len > 0) || !Finite(len)) return std::nullopt;
    const QPointF u = base / len, v(-u.y(), u.x());
    to_device_text = QTransform(u.x(), u.y(), v.x(), v.y(), origin.x(), origin.y());
  }
  if (!Sane(to_device_text)) return std::nullopt;
  bool invertible = false;
  const QTransform from_device_text = to_device_text.inverted(&invertible);
  if (!invertible) return std::nullopt;
  // A logical advance (along, down the baseline) as text space.
  auto text_advance = [&](QPointF d) {
    return Linear(from_device_text, Linear(to_device, along * d.x() + down * d.y()));
  };

  // Horizontal stretch for a font asked at a given average width.
  if (font.width != 0 && out.raw.averageCharWidth() > 0) {
    const double wanted = std::fabs(double(font.width)) * (advanced ? sy : sx);
    out.stretch = std::clamp(wanted / out.raw.averageCharWidth(), 0.05, 20.0);
  }
  if (advanced) out.glyph_turn = -((int64_t{font.orientation} - font.escapement) % 3600) / 10.0;

  // Glyphs, one per character or glyph index, placed by the spacing array
  // when there is one, else by their own advances.
  QPointF pen;
  auto place = [&](quint32 glyph, bool fb, qsizetype first, qsizetype count) {
    out.glyphs.push_back({glyph, fb, pen});
    if (!s.spacing.empty()) {
      QPointF d;
      for (qsizetype k = first; k < first + count && k < qsizetype(s.spacing.size()); ++k) d += s.spacing[k];
      pen += text_advance(d);
    } else {
      const QList<QPointF> adv = (fb ? out.fallback : out.raw).advancesForGlyphIndexes(QList<quint32>{glyph});
      pen.rx() += adv.isEmpty() ? 0 : adv[0].x() * out.stretch;
    }
  };
  if (!s.glyphs.isEmpty()) {
    out.glyphs.reserve(static_cast<size_t>(s.glyphs.size()));
    for (qsizetype i = 0; i < s.glyphs.size(); ++i) place(s.glyphs[i], false, i, 1);
  } else {
    out.glyphs.reserve(static_cast<size_t>(s.text.size()));
    for (qsizetype i = 0; i < s.text.size();) {
      const bool pair = s.text[i].isHighSurrogate() && i + 1 < s.text.size() && s.text[i + 1].isLowSurrogate();
      const qsizetype len = pair ? 2 : 1;
      const QString one = s.text.mid(i, len);
      const QList<quint32> idx = out.raw.glyphIndexesForString(one);
      quint32 g = idx.isEmpty() ? 0 : idx[0];
      bool fb = false;
      if (g == 0 && out.fallback.isValid()) {
        const QList<quint32> f = out.fallback.glyphIndexesForString(one);
        if (!f.isEmpty() && f[0] != 0) {
          g = f[0];
          fb = true;
        }
      }
      place(g, fb, i, len);
      i += len;
    }
  }
  const double total = pen.x();

  // Alignment against the reference point.
  double x0 = 0;
  const uint32_t h_align = text_align & kTaCenter;
  if (h_align == kTaCenter) x0 = -total / 2;
  else if (h_align == kTaRight) x0 = -total;
  double baseline = out.raw.ascent();
  const uint32_t v_align = text_align & kTaBaseline;
  if (v_align == kTaBaseline) baseline = 0;
  else if (v_align == kTaBottom) baseline = -out.raw.descent();
  out.origin = QPointF(x0, baseline);
  out.cell = QRectF(x0, baseline - out.raw.ascent(), total, out.raw.ascent() + out.raw.descent());
  out.to_device = to_device_text;
  bool ok = false;
  const QTransform from_logical = to_device.inverted(&ok);
  if (ok) out.advance = Linear(from_logical, Linear(to_device_text, pen));
  return out;
}

namespace {

// A glyph's outline in text space: stretched, turned about its origin, placed.
QPainterPath GlyphPath(const EmfTextLayout& l, const EmfTextLayout::Glyph& g) {
  const QPointF at = l.origin + g.pos;
  const QTransform t = QTransform::fromScale(l.stretch, 1) * QTransform().rotate(l.glyph_turn) *
                       QTransform::fromTranslate(at.x(), at.y());
  return t.map((g.fallback ? l.fallback : l.raw).pathForGlyph(g.index));
}

}  // namespace

QPainterPath EmfTextOutline(const EmfTextLayout& layout) {
  if (layout.withheld) return {};
  QPainterPath text;
  for (const auto& g : layout.glyphs) AppendPath(text, GlyphPath(layout, g));
  return layout.to_device.map(text);
}

void DrawEmfText(EmfDevice& device, const EmfTextLayout& l, const QTransform& playback, QColor colour,
                 QColor background) {
  const QTransform text_to_target = l.to_device * playback;
  if (!Sane(text_to_target)) return;
  if (background.isValid()) {
    QPainterPath cell;
    cell.addRect(l.cell);
    device.DrawPath(cell, text_to_target, QBrush(background), QPen(Qt::NoPen));
  }
  if (l.withheld) return;
  const QTransform glyph_space = QTransform::fromScale(l.stretch, 1) * text_to_target;
  if (!Sane(glyph_space)) return;
  // Glyph size on the target along each axis. The glyph cache wants sane sizes:
  // invisible glyphs are left out, and huge, mirrored, turned apart or strongly
  // distorted ones are drawn as outlines.
  const double size = l.raw.pixelSize();
  const double gx = size * std::hypot(glyph_space.m11(), glyph_space.m12());
  const double gy = size * std::hypot(glyph_space.m21(), glyph_space.m22());
  const double det = size * size * glyph_space.determinant();
  if (!(std::min(gx, gy) >= 0.5) || !Finite(gx) || !Finite(gy)) return;
  const bool outlines = std::max(gx, gy) > 512 || det <= 0.25 * gx * gy || std::max(gx, gy) > 8 * std::min(gx, gy) ||
                        l.glyph_turn != 0;
  if (outlines) {
    // Each outline is made before the path is drawn.
    if (!device.Charge(MulWork(l.glyphs.size(), kWorkPerGlyphOutline))) return;
    QPainterPath text;
    for (const auto& g : l.glyphs) AppendPath(text, GlyphPath(l, g));
    device.DrawPath(text, text_to_target, QBrush(colour), QPen(Qt::NoPen));
    return;
  }
  for (int pass = 0; pass < 2; ++pass) {
    QList<quint32> indexes;
    QList<QPointF> positions;
    for (const auto& g : l.glyphs) {
      if (g.fallback != (pass == 1)) continue;
      indexes.append(g.index);
      positions.append(QPointF(g.pos.x() / l.stretch, g.pos.y()));
    }
    if (indexes.isEmpty()) continue;
    QGlyphRun run;
    run.setRawFont(pass == 0 ? l.raw : l.fallback);
    run.setGlyphIndexes(indexes);
    run.setPositions(positions);
    run.setUnderline(l.underline);
    run.setStrikeOut(l.strikeout);
    // Decorations follow the run's origin, so the origin is the baseline's start.
    if (!device.DrawGlyphs(run, QPointF(l.origin.x() / l.stretch, l.origin.y()), glyph_space, colour)) return;
  }
}

}  // namespace vel::gfx
