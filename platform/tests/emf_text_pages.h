// Pages as printers record charts and diagrams: text right after filled
// shapes, each line in a colour of its own so that a test can find its ink.
// Each page is built with and without its shapes, and says where its records
// put every line.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/gfx/emf_player.h"
#include "platform/tests/emf_writer.h"

namespace vel::test {

// One ExtTextOutW at the top-left reference point (x, y), in an Arial of the
// given em height (logical units, one a pixel).
struct TextLine {
  int32_t x, y, height;
  uint32_t colour;
  std::u16string text;

  // Where the line's ink may be: the cell that starts at the reference point,
  // a little to the left for a glyph's side bearing, at most an em a letter wide.
  QRect Cell() const {
    return QRect(x - height / 4, y, height / 4 + height * static_cast<int>(text.size()), height * 5 / 4);
  }
};

struct TextPage {
  const char* name;
  std::vector<TextLine> lines;
  // Writes the page's records, leaving out the filled shapes when `shapes` is false.
  std::function<void(EmfWriter&, bool shapes)> records;
};

constexpr int kTextPageSide = 2000;  // pixels of the reference device, 600 dpi
constexpr uint32_t kTextRed = Rgb(230, 0, 0), kTextBlue = Rgb(0, 0, 230);

inline void WriteLine(EmfWriter& w, uint32_t font, const TextLine& l) {
  w.CreateFont(font, -l.height, u"Arial").Select(font).SetBkMode(1).SetTextColor(l.colour);
  w.TextOut(l.x, l.y, l.text);
}

inline std::vector<TextPage> TextAfterShapePages() {
  const TextLine title{600, 900, 48, kTextRed, u"Umowa najmu"}, footer{100, 1500, 48, kTextBlue, u"Strona 1 z 3"};
  return {
      {"rectangle filled, then text", {title, footer},
       [=](EmfWriter& w, bool shapes) {
         if (shapes) w.CreateBrush(1, 0, Rgb(200, 200, 200)).Select(1).Rectangle(300, 300, 1700, 800);
         WriteLine(w, 2, title);
         WriteLine(w, 3, footer);
       }},
      {"polygon16 filled, then a pie label", {{477, 267, 16, kTextRed, u"Koszty 42%"}},
       [](EmfWriter& w, bool shapes) {
         if (shapes) w.CreateBrush(1, 0, Rgb(170, 220, 170)).Select(1).Poly16(86, {{300, 300}, {900, 300}, {600, 700}});
         WriteLine(w, 2, {477, 267, 16, kTextRed, u"Koszty 42%"});
       }},
      {"null-pen fills inside a saved, clipped state", {title, footer},
       [=](EmfWriter& w, bool shapes) {
         w.SaveDc().IntersectClip(400, 800, 1800, 1300);
         if (shapes) {
           w.SelectStock(8).CreateBrush(1, 0, Rgb(200, 200, 200)).Select(1);
           w.Rectangle(400, 800, 1800, 1300).Ellipse(1400, 1000, 1700, 1250);
         }
         WriteLine(w, 2, title);
         w.RestoreDc(-1);
         WriteLine(w, 3, footer);
       }},
  };
}

inline std::vector<uint8_t> BuildTextPage(const TextPage& page, bool shapes) {
  EmfWriter w(kTextPageSide, kTextPageSide, 600);
  page.records(w, shapes);
  return w.Finish();
}

// The metafile played by our player onto a white image of side x side pixels.
inline QImage PlayToImage(const std::vector<uint8_t>& bytes, int side) {
  QImage img(side, side, QImage::Format_RGB32);
  img.fill(Qt::white);
  if (const auto emf = gfx::EnhMetaFile::FromBytes(bytes)) {
    QPainter painter(&img);
    gfx::PlayEnhMetaFile(painter, *emf, QRectF(0, 0, side, side));
  }
  return img;
}

// The box around the pixels of `colour` (a COLORREF of one primary): those
// where that primary stands clear of the other two, as antialiased ink does
// on white or grey. Empty when there are none.
inline QRect InkBox(const QImage& image, uint32_t colour) {
  const QImage img = image.convertToFormat(QImage::Format_RGB32);
  const int channel = (colour & 0xFF) ? 0 : (colour & 0xFF00) ? 1 : 2;
  QRect box;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int c[3] = {qRed(row[x]), qGreen(row[x]), qBlue(row[x])};
      if (c[channel] - std::max(c[(channel + 1) % 3], c[(channel + 2) % 3]) > 80) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

}  // namespace vel::test
