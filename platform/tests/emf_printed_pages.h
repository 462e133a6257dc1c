// Pages shaped as several kinds of applications print them: their own
// mappings (device pixels, a y axis that runs up, tenths of a millimetre, a
// world transform in the advanced graphics mode), turned axis titles, glyph
// indexes, ANSI text and PolyTextOut. Each text record carries the box the
// system records for it (rclBounds, device units): its cell, ascent over
// descent along its advances, turned by the escapement counter-clockwise in
// the page's coordinate system (so against the device's sense when the y axis
// runs up); in the compatible graphics mode the cell is upright along that
// baseline on the device, in the advanced mode it follows the transform.
#pragma once

#include <QFont>
#include <QPolygonF>
#include <QRawFont>
#include <QStringEncoder>
#include <QTransform>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/gfx/emf_fonts.h"
#include "platform/tests/emf_text_pages.h"

namespace vel::test {

constexpr int kPrintedSide = 1600;  // pixels of the reference device, 300 dpi
constexpr uint32_t kInk = Rgb(230, 0, 0);

// One text record as an application writes it: one string in Arial, or by
// glyph index in the face of the file the glyph numbers come from.
struct PrintedText {
  uint32_t type = kExtTextOutW;  // ANSI records hold Windows-1250 bytes
  uint32_t graphics_mode = 1;
  int32_t x = 0, y = 0;  // reference point, logical
  int32_t height = 0;    // em, logical
  int32_t escapement = 0;
  uint32_t align = 0;    // TA_TOP (0) or TA_BASELINE (24), with TA_LEFT or TA_CENTER (6)
  std::u16string text;
  bool glyph_index = false;
};

struct PrintedPage {
  std::string name;
  std::function<void(EmfWriter&)> mapping;  // the page's mapping records
  QTransform to_device;                      // the same mapping: logical -> device
  std::vector<PrintedText> texts;
};

// Arial as this system resolves it, at `px` pixels to the em.
inline QRawFont PrintedFont(double px) {
  QFont f;
  f.setFamilies(gfx::FamiliesForFace(QStringLiteral("Arial"), 0));
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
  f.setHintingPreference(QFont::PreferNoHinting);
  QRawFont raw = QRawFont::fromFont(f);
  raw.setPixelSize(px);
  return raw;
}

// Writes the record of `t` in the colour `colour` after its font, with the
// spacing the font gives and the bounds the system records for it.
inline void WritePrintedText(EmfWriter& w, const PrintedPage& page, const PrintedText& t, uint32_t handle,
                             uint32_t colour, QRect* bounds = nullptr) {
  const QTransform& d = page.to_device;
  const double s = std::sqrt(std::fabs(d.determinant()));  // device pixels per logical unit
  const QRawFont raw = PrintedFont(t.height * s);
  const QString text = QString::fromStdU16String(t.text);
  const QList<quint32> glyphs = raw.glyphIndexesForString(text);
  const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
  EmfTextSpec spec{t.x, t.y, {}, {}, 0x100};
  double total = 0;
  for (const QPointF& a : advances) {
    spec.dx.push_back(static_cast<int32_t>(std::lround(a.x() / s)));
    total += spec.dx.back() * s;
  }
  if (t.glyph_index) {
    spec.options |= 0x10;
    spec.units.assign(glyphs.begin(), glyphs.end());
  } else if (t.type == kExtTextOutA || t.type == kPolyTextOutA) {
    const QByteArray bytes = QStringEncoder("windows-1250").encode(text);
    for (char c : bytes) spec.units.push_back(static_cast<uint8_t>(c));
  } else {
    spec.units.assign(t.text.begin(), t.text.end());
  }
  // The cell in text space (font pixels along the baseline, y down).
  const double x0 = (t.align & 6) == 6 ? -total / 2 : 0;
  const double baseline = (t.align & 24) == 24 ? 0 : raw.ascent();
  const QRectF cell(x0, baseline - raw.ascent(), total, raw.ascent() + raw.descent());
  const double a = t.escapement / 10.0 * M_PI / 180.0;
  QPolygonF corners;
  for (const QPointF& c : {cell.topLeft(), cell.topRight(), cell.bottomRight(), cell.bottomLeft()}) {
    if (t.graphics_mode == 2) {
      // In the page: along (cos, -sin), down (sin, cos), then the transform.
      const QPointF logical(t.x + (c.x() * std::cos(a) + c.y() * std::sin(a)) / s,
                            t.y + (-c.x() * std::sin(a) + c.y() * std::cos(a)) / s);
      corners << d.map(logical);
    } else {
      // On the device, turned the page's way round, upright along the baseline.
      const double dev = d.determinant() > 0 ? a : -a;
      const QPointF p = d.map(QPointF(t.x, t.y));
      corners << p + QPointF(c.x() * std::cos(dev) + c.y() * std::sin(dev),
                             -c.x() * std::sin(dev) + c.y() * std::cos(dev));
    }
  }
  const QRectF box = corners.boundingRect();
  const QRect device(QPoint(static_cast<int>(std::floor(box.left())), static_cast<int>(std::floor(box.top()))),
                     QPoint(static_cast<int>(std::ceil(box.right())), static_cast<int>(std::ceil(box.bottom()))));
  if (bounds) *bounds = device;
  const std::u16string face = t.glyph_index ? raw.familyName().toStdU16String() : u"Arial";
  w.CreateFont(handle, -t.height, face, 400, t.escapement).Select(handle);
  w.SetTextColor(colour).SetTextAlign(t.align);
  w.Text(t.type, {spec}, t.graphics_mode, {device.left(), device.top(), device.right(), device.bottom()});
}

// The page with every text record, record `ink` in red and the others in
// white (invisible on the paper); the bounds of record `ink`.
inline std::vector<uint8_t> BuildPrintedPage(const PrintedPage& page, size_t ink, QRect* bounds) {
  EmfWriter w(kPrintedSide, kPrintedSide, 300);
  // A filled shape first, as charts and forms have: the text comes after it.
  w.SelectStock(8).CreateBrush(1, 0, Rgb(225, 225, 225)).Select(1).Rectangle(40, 40, 300, 300);
  w.SetBkMode(1);
  page.mapping(w);
  for (size_t i = 0; i < page.texts.size(); ++i)
    WritePrintedText(w, page, page.texts[i], static_cast<uint32_t>(2 + i), i == ink ? kInk : Rgb(255, 255, 255),
                     i == ink ? bounds : nullptr);
  return w.Finish();
}

// A y axis that runs up over the whole page: logical (x, y) is device (x, side - y).
inline void YUpAnisotropic(EmfWriter& w) {
  w.SetMapMode(8).SetWindowExt(kPrintedSide, -kPrintedSide).SetViewportExt(kPrintedSide, kPrintedSide);
  w.SetViewportOrg(0, kPrintedSide);
}
inline const QTransform kYUp(1, 0, 0, -1, 0, kPrintedSide);
// Tenths of a millimetre, y up, at 300 dpi.
inline const QTransform kLoMetric(300 / 254.0, 0, 0, -300 / 254.0, 0, 0);

inline std::vector<PrintedPage> PrintedPages() {
  const uint32_t top = 0, base = 24, centre = 6;
  std::vector<PrintedPage> pages;
  pages.push_back({"word processor in device pixels", [](EmfWriter&) {}, QTransform(),
                   {{kExtTextOutW, 1, 400, 200, 60, 0, base | centre, u"Umowa zlecenia"},
                    {kExtTextOutA, 1, 120, 400, 40, 0, top, u"Zażółć gęślą jaźń"},
                    {kPolyTextOutW, 1, 120, 600, 40, 0, top, u"Łódź, 12 marca"},
                    {kPolyTextOutA, 1, 120, 800, 40, 0, base, u"Kraków – Gdańsk"},
                    {kExtTextOutW, 1, 1400, 1500, 36, 900, top, u"Strona 1"}}});
  pages.push_back({"spreadsheet chart with its y axis up", YUpAnisotropic, kYUp,
                   {{kExtTextOutW, 1, 120, 400, 44, 900, top, u"Przychody (zł)"},
                    {kExtTextOutW, 1, 220, 1300, 44, 2700, base, u"Oś wartości"},
                    {kExtTextOutW, 1, 600, 300, 32, 450, top, u"styczeń"},
                    {kExtTextOutW, 1, 800, 1450, 48, 0, top | centre, u"Sprzedaż 2024", true},
                    {kExtTextOutA, 1, 1200, 900, 36, 2700, top, u"Źródło: dział"}}});
  pages.push_back({"report in tenths of a millimetre", [](EmfWriter& w) { w.SetMapMode(2); }, kLoMetric,
                   {{kExtTextOutW, 1, 200, -150, 80, 0, top, u"Sprawozdanie"},
                    {kExtTextOutW, 1, 1250, -1200, 50, 2700, top, u"uwagi na marginesie"},
                    {kExtTextOutA, 1, 200, -600, 50, 0, base, u"Żółta łąka"},
                    {kExtTextOutW, 1, 600, -1000, 60, 900, base, u"pionowo"}}});
  pages.push_back({"browser in the advanced mode, 600 dpi onto 300",
                   [](EmfWriter& w) { w.SetWorldTransform(0.5f, 0, 0, 0.5f, 0, 0); }, QTransform::fromScale(0.5, 0.5),
                   {{kExtTextOutW, 2, 400, 400, 96, 0, base, u"Faktura VAT", true},
                    {kExtTextOutW, 2, 300, 2800, 64, 900, top, u"Numer konta", true},
                    {kExtTextOutW, 2, 1400, 1400, 64, 1800, top, u"do góry nogami"},
                    {kPolyTextOutW, 2, 400, 1800, 64, 0, top, u"Razem do zapłaty"}}});
  pages.push_back({"drawing in the advanced mode, y up",
                   [](EmfWriter& w) { YUpAnisotropic(w); }, kYUp,
                   {{kExtTextOutW, 2, 300, 1200, 48, 0, base, u"Rzut z góry"},
                    {kExtTextOutW, 2, 1200, 500, 48, 900, top, u"wymiar 120"}}});
  return pages;
}

// A plotting program's pages and a chart's: a mapping whose y axis runs up,
// then a state saved, changed for a marker or clipped to the plot frame, and
// restored before the caption or the axis label, which the system draws in
// the restored state.
inline void PlotMapping(EmfWriter& w) {
  w.SetMapMode(8).SetWindowExt(1000, 1000).SetViewportExt(1400, -1400).SetViewportOrg(100, 1500);
}
inline const QTransform kPlot(1.4, 0, 0, -1.4, 100, 1500);
// The same page set up in the isotropic mode first: the system shrinks the
// viewport's x extent to 1000 there, and the anisotropic mode keeps it.
inline void IsotropicThenAnisotropic(EmfWriter& w) {
  w.SetMapMode(7).SetWindowExt(1000, 1000).SetViewportExt(1400, -1000).SetViewportOrg(100, 1500).SetMapMode(8);
}
inline const QTransform kIsoPlot(1, 0, 0, -1, 100, 1500);
// A marker in device pixels, placed and sized by a world transform.
inline void Marker(EmfWriter& w) {
  w.SetMapMode(1).SetWorldTransform(3, 0, 0, 3, 700, 700);
  w.SelectStock(8).CreateBrush(20, 0, Rgb(0, 160, 0)).Select(20).Ellipse(-10, -10, 10, 10);
}
// Grid lines across the plot frame, logical (100, 100) to (900, 900).
inline void Grid(EmfWriter& w) {
  w.CreatePen(21, 0, 3, Rgb(0, 0, 200)).Select(21);
  for (int32_t v = 100; v <= 900; v += 200) w.MoveTo(0, v).LineTo(1000, v).MoveTo(v, 0).LineTo(v, 1000);
}

struct RestoredStatePage {
  PrintedPage page;
  // The independent renderer restores neither the mapping mode nor the world
  // transform, and cannot write paths drawn in a saved state: it draws only
  // the pages whose saved state holds clips and meta regions as the system does.
  bool peer_draws_it;
};

inline std::vector<RestoredStatePage> RestoredStatePages() {
  const PrintedText caption{kExtTextOutW, 1, 300, 70, 40, 0, 0, u"Rys. 3: pomiar"};
  const PrintedText label{kExtTextOutW, 1, 60, 300, 40, 900, 24, u"Napięcie [V]"};
  const std::vector<int32_t> frame_device = {240, 240, 1360, 1360};
  return {
      {{"a marker under MM_TEXT and a world transform inside a meta region, then the caption",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.IntersectClip(0, 0, 1000, 1000).SaveDc().SetMetaRgn();
          Marker(w);
          w.RestoreDc(-1);
        },
        kPlot, {caption}}, false},
      {{"a marker inside a meta region, then the caption",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.IntersectClip(0, 0, 1000, 1000).SaveDc().SetMetaRgn().IntersectClip(600, 600, 800, 800);
          w.SelectStock(8).CreateBrush(20, 0, Rgb(0, 160, 0)).Select(20).Ellipse(650, 650, 750, 750);
          w.RestoreDc(-1);
        },
        kPlot, {caption}}, true},
      {{"a marker's path still open when the state is restored",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.SaveDc().SetMapMode(1).SetWorldTransform(3, 0, 0, 3, 700, 700).BeginPath().Ellipse(-10, -10, 10, 10);
          w.RestoreDc(-1);
        },
        kPlot, {caption}}, false},
      {{"two saved states restored at once",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.SaveDc().SetMapMode(1).SaveDc();
          Marker(w);
          w.RestoreDc(-2);
        },
        kPlot, {caption}}, false},
      {{"an isotropic set-up turned anisotropic",
        [](EmfWriter& w) {
          IsotropicThenAnisotropic(w);
          w.SaveDc().SetMetaRgn();
          Marker(w);
          w.RestoreDc(-1);
        },
        kIsoPlot, {caption}}, false},
      {{"an axis label after the plot's clip",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.SaveDc().IntersectClip(100, 100, 900, 900);
          Grid(w);
          w.RestoreDc(-1);
        },
        kPlot, {label}}, true},
      {{"an axis label after a clip made the meta region inside the saved state",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.SaveDc().IntersectClip(100, 100, 900, 900).SetMetaRgn().IntersectClip(300, 300, 700, 700);
          Grid(w);
          w.RestoreDc(-1);
        },
        kPlot, {label}}, true},
      {{"an axis label after the plot's clip path",
        [](EmfWriter& w) {
          PlotMapping(w);
          w.SaveDc().BeginPath().Rectangle(100, 100, 900, 900).EndPath().SelectClipPath(1);
          Grid(w);
          w.RestoreDc(-1);
        },
        kPlot, {label}}, false},
      {{"an axis label after the clip went back to the page's meta region",
        [=](EmfWriter& w) {
          PlotMapping(w);
          w.IntersectClip(0, 0, 1000, 1000).SetMetaRgn();
          w.SaveDc().SelectClipRgn({frame_device}, 5);
          Grid(w);
          w.RestoreDc(-1).SelectClipRgn({}, 5);
        },
        kPlot, {label}}, true},
  };
}

// The bounds of a record (device units, inclusive) on an image the page was
// played onto whole: through the header's frame.
inline QRectF BoundsOnImage(const std::vector<uint8_t>& bytes, const QRect& bounds, const QSize& image) {
  const auto emf = gfx::EnhMetaFile::FromBytes(bytes);
  if (!emf) return {};
  const gfx::EmfHeader& h = emf->header();
  // The frame (hundredths of a millimetre) in device pixels.
  const double px_x = h.device.cx * 1000.0 / h.micrometers.cx, px_y = h.device.cy * 1000.0 / h.micrometers.cy;
  const QRectF frame(QPointF(h.frame.left * px_x / 100, h.frame.top * px_y / 100),
                     QPointF(h.frame.right * px_x / 100, h.frame.bottom * px_y / 100));
  const double kx = image.width() / frame.width(), ky = image.height() / frame.height();
  return QRectF(QPointF((bounds.left() - frame.left()) * kx, (bounds.top() - frame.top()) * ky),
                QPointF((bounds.right() + 1 - frame.left()) * kx, (bounds.bottom() + 1 - frame.top()) * ky));
}

// Where ink lies against a record's bounds on the image the page was played
// onto whole: empty when inside them, give or take a pixel and a half; else
// where each lies.
inline std::string InkOutsideBounds(const std::vector<uint8_t>& bytes, const QRect& bounds, const QImage& image,
                                    const QRect& ink) {
  const QRectF box = BoundsOnImage(bytes, bounds, image.size()).adjusted(-1.5, -1.5, 1.5, 1.5);
  if (box.contains(QRectF(ink).adjusted(0, 0, 1, 1))) return {};
  const auto at = [](double x, double y, double w, double h) {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
  };
  return "ink at " + at(ink.x(), ink.y(), ink.width(), ink.height()) + ", bounds at " +
         at(box.x(), box.y(), box.width(), box.height());
}

}  // namespace vel::test
