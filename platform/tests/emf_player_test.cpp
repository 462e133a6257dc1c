// The EMF player: fixtures written by the tests render with the expected colours
// at probe points, and broken or hostile metafiles are refused or skipped
// without reading outside their bytes (the tests run under the sanitizers).
#include "platform/gfx/emf_player.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringEncoder>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/gfx/dib.h"
#include "platform/tests/emf_printed_pages.h"
#include "platform/tests/emf_text_pages.h"
#include "platform/tests/emf_writer.h"

namespace vel::gfx {
namespace {

using test::EmfPoint;
using test::EmfWriter;
using test::Rgb;

constexpr uint32_t kRed = Rgb(255, 0, 0), kGreen = Rgb(0, 160, 0), kBlue = Rgb(0, 0, 255),
                   kYellow = Rgb(255, 255, 0), kWhite = Rgb(255, 255, 255), kBlack = Rgb(0, 0, 0);

// Fonts need the application object, which main() below makes.
void EnsureGuiApp() { ASSERT_NE(QCoreApplication::instance(), nullptr); }

// A 2000 x 2000 pixel page at 600 dpi, drawn onto 200 x 200: one image pixel
// is ten page pixels.
EmfWriter Page() { return EmfWriter(2000, 2000, 600); }

QImage Render(const std::vector<uint8_t>& bytes, uint32_t expect = 0, int size = 200) {
  EnsureGuiApp();
  auto emf = EnhMetaFile::FromBytes(bytes);
  EXPECT_TRUE(emf.has_value());
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(Qt::white);
  if (!emf) return img;
  QPainter painter(&img);
  EXPECT_EQ(PlayEnhMetaFile(painter, *emf, QRectF(0, 0, size, size)), expect);
  painter.end();
  return img;
}

::testing::AssertionResult ColourAt(const QImage& img, int x, int y, uint32_t colorref) {
  const QColor want(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF);
  const QColor got = img.pixelColor(x, y);
  if (std::abs(got.red() - want.red()) <= 12 && std::abs(got.green() - want.green()) <= 12 &&
      std::abs(got.blue() - want.blue()) <= 12)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "at (" << x << "," << y << ") got " << got.name().toStdString()
                                       << " want " << want.name().toStdString();
}

struct Probe {
  int x, y;
  uint32_t colour;
};

void ExpectProbes(const QImage& img, const std::vector<Probe>& probes, const std::string& name) {
  for (const Probe& p : probes) EXPECT_TRUE(ColourAt(img, p.x, p.y, p.colour)) << name;
}

// A page with a null pen and a solid brush selected, ready for filled shapes.
EmfWriter FilledPage(uint32_t colour) {
  EmfWriter w = Page();
  w.SelectStock(8).CreateBrush(1, 0, colour).Select(1);
  return w;
}

TEST(EmfPlayer, HeaderIsCheckedBeforeAnything) {
  std::vector<uint8_t> good = Page().Finish();
  const auto parsed = EnhMetaFile::FromBytes(good);
  ASSERT_TRUE(parsed.has_value());
  const EmfHeader& h = parsed->header();
  EXPECT_EQ(h.device.cx, 2000);
  EXPECT_EQ(h.frame.right, 8466);
  EXPECT_EQ(h.bytes, good.size());

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }},
      {"87 bytes", [](auto& b) { b.resize(87); }},
      {"not a header record", [](auto& b) { b[0] = 2; }},
      {"wrong signature", [](auto& b) { b[40] = 'X'; }},
      {"header size beyond the bytes", [](auto& b) { b[4] = 0xF0; b[5] = 0xFF; b[6] = 0xFF; b[7] = 0x7F; }},
      {"header size below 88", [](auto& b) { b[4] = 84; }},
      {"header size not a multiple of 4", [](auto& b) { b[4] = 109; }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.spoil(b);
    uint32_t error = 0;
    EXPECT_FALSE(EnhMetaFile::FromBytes(b, &error).has_value()) << c.name;
    EXPECT_EQ(error, 13u) << c.name;
  }
}

// The header's size in micrometres is read only where the header has room for
// it before its description: a description at 88 holds the place of the
// extensions, and its text taken as a size drew a corner of the page blown up.
// A page covered in green with a red mark in its bottom-right corner shows the
// frame mapped onto the whole target.
TEST(EmfPlayer, HeaderSizeInMicrometresOnlyBeforeTheDescription) {
  struct Case {
    const char* name;
    uint32_t description_at;  // 0: no description
    bool micrometres;
  };
  const std::vector<Case> cases = {
      {"description at 88, in the place of the extensions", 88, false},
      {"description after the extensions", 108, true},
      {"no description", 0, true},
  };
  for (const Case& c : cases) {
    EmfWriter w = FilledPage(kGreen);
    if (c.description_at) w.Description(u"Metafile Companion", c.description_at);
    w.Rectangle(0, 0, 2000, 2000).CreateBrush(2, 0, kRed).Select(2).Rectangle(1900, 1900, 2000, 2000);
    const std::vector<uint8_t> bytes = w.Finish();
    const auto emf = EnhMetaFile::FromBytes(bytes);
    ASSERT_TRUE(emf.has_value()) << c.name;
    EXPECT_EQ(emf->header().micrometers.cx, c.micrometres ? 84666 : 0) << c.name;
    EXPECT_EQ(emf->header().micrometers.cy, c.micrometres ? 84666 : 0) << c.name;
    ExpectProbes(Render(bytes), {{1, 1, kGreen}, {100, 100, kGreen}, {185, 5, kGreen}, {5, 185, kGreen},
                                 {197, 197, kRed}, {185, 185, kGreen}},
                 c.name);
  }
}

TEST(EmfPlayer, LinesInTheirForms) {
  EmfWriter w = Page();
  w.CreatePen(1, 0, 40, kRed).Select(1).MoveTo(100, 1000).LineTo(1900, 1000);
  w.CreatePen(2, 0, 40, kBlue).Select(2).Poly16(87, {{500, 100}, {500, 900}});
  w.CreatePen(3, 0, 40, kGreen).Select(3).Poly32(4, {{1500, 100}, {1500, 900}});
  w.CreatePen(4, 0, 40, kBlack).Select(4).Poly16(85, {{100, 1400}, {700, 1400}, {1300, 1400}, {1900, 1400}});
  w.MoveTo(100, 1600).Poly32(6, {{1000, 1600}, {1000, 1900}});  // PolylineTo from the current position
  w.ExtCreatePen(5, 0x00010000 | 0x200, 60, kBlue).Select(5).MoveTo(1200, 1750).LineTo(1900, 1750);
  w.SelectStock(8).MoveTo(100, 1200).LineTo(1900, 1200);  // null pen draws nothing
  const QImage img = Render(w.Finish());
  ExpectProbes(img,
               {{10, 100, kRed}, {190, 100, kRed}, {100, 80, kWhite}, {50, 50, kBlue}, {150, 50, kGreen},
                {100, 50, kWhite}, {50, 140, kBlack}, {150, 140, kBlack}, {50, 160, kBlack}, {100, 180, kBlack},
                {150, 175, kBlue}, {100, 120, kWhite}},
               "lines");
}

TEST(EmfPlayer, FilledShapes) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> draw;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"rectangle", [](EmfWriter& w) { w.Rectangle(200, 200, 800, 800); },
       {{50, 50, kRed}, {25, 25, kRed}, {90, 50, kWhite}, {15, 50, kWhite}}},
      {"ellipse", [](EmfWriter& w) { w.Ellipse(200, 200, 800, 800); },
       {{50, 50, kRed}, {22, 22, kWhite}, {50, 22, kRed}}},
      {"rounded rectangle", [](EmfWriter& w) { w.RoundRect(200, 200, 800, 800, 300, 300); },
       {{50, 50, kRed}, {21, 21, kWhite}, {50, 21, kRed}}},
      {"polygon16", [](EmfWriter& w) { w.Poly16(86, {{200, 800}, {800, 800}, {500, 200}}); },
       {{50, 70, kRed}, {25, 25, kWhite}}},
      {"polygon32", [](EmfWriter& w) { w.Poly32(3, {{200, 800}, {800, 800}, {500, 200}}); },
       {{50, 70, kRed}, {75, 25, kWhite}}},
      {"polypolygon", [](EmfWriter& w) {
         w.PolyPoly(8, {{{100, 100}, {500, 100}, {500, 500}, {100, 500}},
                        {{1100, 1100}, {1500, 1100}, {1500, 1500}, {1100, 1500}}});
       },
       {{30, 30, kRed}, {130, 130, kRed}, {80, 80, kWhite}}},
      {"polypolygon16", [](EmfWriter& w) {
         w.PolyPoly(91, {{{100, 100}, {500, 100}, {500, 500}, {100, 500}},
                         {{1100, 1100}, {1500, 1100}, {1500, 1500}, {1100, 1500}}});
       },
       {{30, 30, kRed}, {130, 130, kRed}, {80, 80, kWhite}}},
      {"pie, a quarter counter-clockwise", [](EmfWriter& w) {
         w.ArcLike(47, 200, 200, 800, 800, {800, 500}, {500, 200});
       },
       {{65, 35, kRed}, {35, 65, kWhite}, {35, 35, kWhite}, {65, 65, kWhite}}},
      {"chord", [](EmfWriter& w) { w.ArcLike(46, 200, 200, 800, 800, {800, 500}, {500, 200}); },
       {{72, 32, kRed}, {60, 45, kWhite}}},
      {"overlap with alternate fill", [](EmfWriter& w) {
         w.PolyPoly(8, {{{200, 200}, {1200, 200}, {1200, 1200}, {200, 1200}},
                        {{700, 700}, {1700, 700}, {1700, 1700}, {700, 1700}}});
       },
       {{30, 30, kRed}, {95, 95, kWhite}, {160, 160, kRed}}},
      {"overlap with winding fill", [](EmfWriter& w) {
         w.SetPolyFillMode(2);
         w.PolyPoly(8, {{{200, 200}, {1200, 200}, {1200, 1200}, {200, 1200}},
                        {{700, 700}, {1700, 700}, {1700, 1700}, {700, 1700}}});
       },
       {{30, 30, kRed}, {95, 95, kRed}, {160, 160, kRed}}},
      {"stock black brush", [](EmfWriter& w) { w.SelectStock(4).Rectangle(200, 200, 800, 800); },
       {{50, 50, kBlack}}},
      {"stock null brush", [](EmfWriter& w) { w.SelectStock(5).Rectangle(200, 200, 800, 800); },
       {{50, 50, kWhite}}},
      {"pattern brush from a bitmap", [](EmfWriter& w) {
         w.CreateDibPatternBrush(2, test::MakeDib24({{0x0000FF, 0x0000FF}, {0x0000FF, 0x0000FF}})).Select(2);
         w.Rectangle(200, 200, 800, 800);
       },
       {{50, 50, kBlue}, {90, 90, kWhite}}},
      {"outline with a wide pen", [](EmfWriter& w) {
         w.CreatePen(3, 0, 100, kBlue).Select(3).SelectStock(5).Rectangle(200, 200, 800, 800);
       },
       {{20, 50, kBlue}, {50, 50, kWhite}, {80, 50, kBlue}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = FilledPage(kRed);
    c.draw(w);
    ExpectProbes(Render(w.Finish()), c.probes, c.name);
  }
}

// The background mode fills the gaps of hatched brushes and dashed pens with
// the background colour (yellow here) when opaque, and leaves the page showing
// through them when transparent, for shapes and for paths alike.
TEST(EmfPlayer, BackgroundModeFillsTheGapsOfHatchesAndDashes) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> draw;
    QRect area;  // image pixels inside the hatch or along the dashes
  };
  const auto hatch = [](EmfWriter& w) { w.SelectStock(8).CreateBrush(1, 2, kRed, 0).Select(1); };
  const std::vector<Case> cases = {
      {"hatched rectangle", [&](EmfWriter& w) {
         hatch(w);
         w.Rectangle(200, 200, 1800, 1800);
       },
       QRect(30, 30, 140, 140)},
      {"hatched path", [&](EmfWriter& w) {
         hatch(w);
         w.BeginPath().Rectangle(200, 200, 1800, 1800).EndPath().FillPath();
       },
       QRect(30, 30, 140, 140)},
      {"hatched region filled by FillRgn", [](EmfWriter& w) {
         w.CreateBrush(1, 2, kRed, 0).FillRgn({{200, 200, 1800, 1000}, {200, 1000, 1800, 1800}}, 1);
       },
       QRect(30, 30, 140, 140)},
      {"hatched region painted by PaintRgn", [&](EmfWriter& w) {
         hatch(w);
         w.PaintRgn({{200, 200, 1800, 1800}});
       },
       QRect(30, 30, 140, 140)},
      {"dashed line", [](EmfWriter& w) {
         w.ExtCreatePen(2, 0x00010000 | 1 | 0x200, 60, kRed).Select(2).MoveTo(100, 1000).LineTo(1900, 1000);
       },
       QRect(20, 100, 160, 1)},
  };
  for (const Case& c : cases) {
    for (const uint32_t mode : {1u, 2u}) {
      EmfWriter w = Page();
      w.SetBkColor(kYellow).SetBkMode(mode);
      c.draw(w);
      const QImage img = Render(w.Finish());
      int white = 0, yellow = 0;
      for (int y = c.area.top(); y <= c.area.bottom(); ++y)
        for (int x = c.area.left(); x <= c.area.right(); ++x) {
          if (ColourAt(img, x, y, kWhite)) ++white;
          if (ColourAt(img, x, y, kYellow)) ++yellow;
        }
      if (mode == 2) {
        EXPECT_EQ(white, 0) << c.name << ", opaque";
        EXPECT_GT(yellow, 0) << c.name << ", opaque";
      } else {
        EXPECT_GT(white, 0) << c.name << ", transparent";
        EXPECT_EQ(yellow, 0) << c.name << ", transparent";
      }
    }
  }
}

TEST(EmfPlayer, MappingModesAndTransforms) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> draw;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"anisotropic", [](EmfWriter& w) {
         w.SetMapMode(8).SetWindowExt(100, 100).SetViewportExt(2000, 2000).Rectangle(0, 0, 50, 50);
       },
       {{90, 90, kRed}, {110, 110, kWhite}}},
      {"anisotropic with origins", [](EmfWriter& w) {
         w.SetMapMode(8).SetWindowOrg(100, 100).SetWindowExt(100, 100).SetViewportOrg(1000, 0);
         w.SetViewportExt(1000, 1000).Rectangle(100, 100, 150, 150);
       },
       {{120, 20, kRed}, {80, 20, kWhite}, {170, 20, kWhite}}},
      {"isotropic keeps the aspect", [](EmfWriter& w) {
         w.SetMapMode(7).SetWindowExt(100, 100).SetViewportExt(2000, 1000).Rectangle(0, 0, 100, 100);
       },
       {{50, 50, kRed}, {50, 150, kWhite}, {150, 50, kWhite}}},
      {"isotropic extents kept by the anisotropic mode", [](EmfWriter& w) {
         w.SetMapMode(7).SetWindowExt(100, 100).SetViewportExt(2000, 1000).SetMapMode(8).Rectangle(0, 0, 100, 100);
       },
       {{50, 50, kRed}, {50, 150, kWhite}, {150, 50, kWhite}}},
      {"isotropic starts from tenths of a millimetre", [](EmfWriter& w) {
         // 50 mm at 600 dpi: 1181 page pixels.
         w.SetMapMode(7).Rectangle(0, 0, 500, -500);
       },
       {{110, 110, kRed}, {125, 60, kWhite}, {60, 125, kWhite}}},
      {"a path bracket open at RestoreDC ends with it", [](EmfWriter& w) {
         w.SaveDc().BeginPath().RestoreDc(-1).Rectangle(0, 0, 1000, 1000);
       },
       {{50, 50, kRed}, {150, 150, kWhite}}},
      {"lometric, y up", [](EmfWriter& w) { w.SetMapMode(2).Rectangle(0, 0, 200, -200); },
       {{20, 20, kRed}, {60, 60, kWhite}}},
      {"himetric", [](EmfWriter& w) { w.SetMapMode(3).Rectangle(0, 0, 2000, -2000); },
       {{20, 20, kRed}, {60, 60, kWhite}}},
      {"world translation", [](EmfWriter& w) {
         w.SetWorldTransform(1, 0, 0, 1, 1000, 1000).Rectangle(0, 0, 500, 500);
       },
       {{120, 120, kRed}, {80, 80, kWhite}}},
      {"world scale then modified", [](EmfWriter& w) {
         w.SetWorldTransform(2, 0, 0, 2, 0, 0);
         // MWT_RIGHTMULTIPLY by a translation of 1000 device pixels.
         w.Words(36, {EmfWriter::F(1), 0, 0, EmfWriter::F(1), EmfWriter::F(1000), EmfWriter::F(0), 3});
         w.Rectangle(0, 0, 250, 250);
       },
       {{120, 20, kRed}, {20, 20, kWhite}}},
      {"save and restore the mapping", [](EmfWriter& w) {
         w.SaveDc().SetWorldTransform(1, 0, 0, 1, 1000, 1000).RestoreDc(-1).Rectangle(0, 0, 500, 500);
       },
       {{20, 20, kRed}, {120, 120, kWhite}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = FilledPage(kRed);
    c.draw(w);
    ExpectProbes(Render(w.Finish()), c.probes, c.name);
  }
}

TEST(EmfPlayer, FrameMapsOntoTheTarget) {
  EmfWriter w = FilledPage(kRed);
  w.Rectangle(0, 0, 2000, 2000);
  EnsureGuiApp();
  auto emf = EnhMetaFile::FromBytes(w.Finish());
  ASSERT_TRUE(emf);
  QImage img(200, 200, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  EXPECT_EQ(PlayEnhMetaFile(p, *emf, QRectF(50, 40, 100, 120)), 0u);
  p.end();
  ExpectProbes(img, {{45, 100, kWhite}, {55, 45, kRed}, {145, 155, kRed}, {155, 100, kWhite}, {100, 165, kWhite}},
               "frame");
}

TEST(EmfPlayer, Text) {
  const std::u16string block = u"\u2588\u2588";  // full blocks: solid glyphs to probe
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> draw;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"spacing array places each glyph", [&](EmfWriter& w) { w.TextOut(200, 200, block, {600, 600}); },
       {{33, 40, kGreen}, {93, 40, kGreen}, {65, 40, kWhite}, {15, 40, kWhite}}},
      {"right alignment", [&](EmfWriter& w) {
         w.SetTextAlign(2).TextOut(1800, 200, u"\u2588", {600});
       },
       {{133, 40, kGreen}, {185, 40, kWhite}, {100, 40, kWhite}}},
      {"clipped to its rectangle", [&](EmfWriter& w) {
         w.TextOut(200, 200, block, {600, 600}, 0x4, 0, 0, 500, 2000);
       },
       {{33, 40, kGreen}, {93, 40, kWhite}}},
      {"opaque rectangle", [&](EmfWriter& w) {
         w.SetBkColor(kYellow).TextOut(200, 1100, u" ", {600}, 0x2, 100, 1000, 1900, 1300);
       },
       {{15, 110, kYellow}, {185, 125, kYellow}, {100, 95, kWhite}, {100, 135, kWhite}}},
      {"opaque background mode fills the text cell", [&](EmfWriter& w) {
         w.SetBkMode(2).SetBkColor(kBlue).TextOut(200, 1000, u"  ", {600, 600});
       },
       {{50, 120, kBlue}, {130, 120, kBlue}, {150, 120, kWhite}, {50, 95, kWhite}}},
      {"huge glyphs", [&](EmfWriter& w) {
         w.CreateFont(3, -6000, u"Arial").Select(3).TextOut(0, 0, u"\u2588", {4000});
       },
       {{100, 150, kGreen}}},
      {"upright under a y-up mapping", [&](EmfWriter& w) {
         // Upper half block at baseline alignment in tenths of a millimetre.
         w.CreateFont(2, -150, u"Arial").Select(2);
         w.SetMapMode(2).SetTextAlign(24).TextOut(100, -500, u"\u2580", {200});
       },
       {{36, 97, kGreen}, {36, 136, kWhite}}},
      {"glyphs turned by their orientation apart from the escapement, advanced mode", [&](EmfWriter& w) {
         // Arial at 400 pixels, escapement 0, orientation 900: the block turns
         // about its origin on the baseline, to the left of and above it.
         std::vector<uint32_t> font = {5, EmfWriter::U(-400), 0, 0, 900, 400, 0xEE000000, 0,
                                       0x00720041, 0x00610069, 0x0000006C};
         font.resize(24, 0);
         w.Words(82, font).Select(5).Text(test::kExtTextOutW, {{200, 200, {0x2588}, {600}}}, 2);
       },
       {{10, 45, kGreen}, {40, 35, kWhite}, {40, 60, kWhite}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = Page();
    w.CreateFont(1, -400, u"Arial").Select(1).SetBkMode(1).SetTextColor(kGreen);
    c.draw(w);
    ExpectProbes(Render(w.Finish()), c.probes, c.name);
  }
}

// Text after filled shapes lands where its records put it: its ink starts at
// the reference point, inside the line's cell, exactly as on the same page
// without the shapes (a fill once left the painter drawing glyphs apart from
// their place, piled up at the page's corner, or clipped away).
TEST(EmfPlayer, TextAfterFilledShapesLandsWhereItsRecordsPutIt) {
  for (const test::TextPage& page : test::TextAfterShapePages()) {
    SCOPED_TRACE(page.name);
    const QImage with = Render(test::BuildTextPage(page, true), 0, test::kTextPageSide);
    const QImage without = Render(test::BuildTextPage(page, false), 0, test::kTextPageSide);
    for (const test::TextLine& line : page.lines) {
      const QRect ink = test::InkBox(with, line.colour);
      ASSERT_FALSE(ink.isEmpty()) << "no text at " << line.x << "," << line.y;
      EXPECT_TRUE(line.Cell().contains(ink)) << "ink at " << ink.x() << "," << ink.y() << " " << ink.width() << "x"
                                             << ink.height() << " for text at " << line.x << "," << line.y;
      EXPECT_LE(ink.left(), line.x + line.height / 3);
      EXPECT_LE(ink.top(), line.y + line.height / 2);
      EXPECT_GE(ink.width(), line.height * static_cast<int>(line.text.size()) / 3) << "letters piled up";
      const QRect alone = test::InkBox(without, line.colour);
      EXPECT_LE((ink.topLeft() - alone.topLeft()).manhattanLength(), 2);
      EXPECT_LE((ink.bottomRight() - alone.bottomRight()).manhattanLength(), 2);
    }
  }
}

TEST(EmfPlayer, TextUsesMappedFacesAtTheirSize) {
  // Four H in Times New Roman at a 500-pixel em (50 image pixels): the ink has
  // the cap height that size gives and spans the advances the spacing array gives.
  EmfWriter w = Page();
  w.CreateFont(1, -500, u"Times New Roman").Select(1).SetBkMode(1).SetTextColor(kBlack);
  const std::u16string text = u"HHHH";
  w.TextOut(100, 100, text, {400, 400, 400, 400});
  const QImage img = Render(w.Finish());
  int min_x = 200, max_x = -1, min_y = 200, max_y = -1;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      if (qGray(img.pixel(x, y)) < 128) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
  ASSERT_GE(max_x, 0) << "no text drawn";
  // Four H at a 40-pixel pitch: ink from about x 10 to x 10 + 3*40 + H width (~36).
  EXPECT_NEAR(min_x, 11, 3);
  EXPECT_NEAR(max_x, 10 + 120 + 36, 6);
  // Cap height of Times is about 0.66 em (33 px) below an ascent of 0.89 em.
  EXPECT_NEAR(max_y - min_y, 33, 4);
  EXPECT_NEAR(min_y, 10 + 45 - 33, 4);
}

// Text `text` of `page`, played at 800 pixels: its ink lies inside its
// record's bounds and runs most of their length.
void ExpectTextInsideItsBounds(const test::PrintedPage& page, size_t text) {
  QRect bounds;
  const std::vector<uint8_t> bytes = test::BuildPrintedPage(page, text, &bounds);
  const QImage img = Render(bytes, 0, 800);
  const QRect ink = test::InkBox(img, test::kInk);
  ASSERT_FALSE(ink.isEmpty()) << "no text drawn";
  EXPECT_EQ(test::InkOutsideBounds(bytes, bounds, img, ink), "");
  const QRectF box = test::BoundsOnImage(bytes, bounds, img.size()).adjusted(-1.5, -1.5, 1.5, 1.5);
  EXPECT_GE(std::max(ink.width(), ink.height()), 0.7 * std::max(box.width(), box.height())) << "letters missing";
}

// Every text record of pages printed as several kinds of applications print
// them (their own mappings, turned axis titles under a y axis that runs up,
// the advanced graphics mode, glyph indexes, ANSI text, PolyTextOut) draws its
// ink inside the box its record says it covers, and along it: text turned the
// device's way round under a y-up mapping ran off the other side of its anchor.
TEST(EmfPlayer, PrintedTextStaysInsideTheBoundsItsRecordGives) {
  for (const test::PrintedPage& page : test::PrintedPages()) {
    for (size_t i = 0; i < page.texts.size(); ++i) {
      SCOPED_TRACE(page.name + ", text " + std::to_string(i));
      ExpectTextInsideItsBounds(page, i);
    }
  }
}

// Text after a RestoreDC is drawn in the state restored, as the system drew
// it when it recorded the text's bounds: the mapping, the world transform, the
// path bracket and the clip and meta region of the saved state come back.
TEST(EmfPlayer, TextAfterARestoredStateStaysInsideItsBounds) {
  for (const test::RestoredStatePage& restored : test::RestoredStatePages()) {
    SCOPED_TRACE(restored.page.name);
    ExpectTextInsideItsBounds(restored.page, 0);
  }
}

// The same text written as the forms of the text records draw the same:
// ANSI bytes in the font's character set, glyph indexes of a face whose own
// file is here, and PolyTextOut with one string for each ExtTextOut.
TEST(EmfPlayer, TextRecordsOfEveryFormDrawAsTheirWideForm) {
  const auto units = [](const QString& s) { return std::vector<uint16_t>(s.utf16(), s.utf16() + s.size()); };
  const auto bytes = [](const char* code_page, const QString& s) {
    const QByteArray b = QStringEncoder(code_page).encode(s);
    std::vector<uint16_t> out;
    for (char c : b) out.push_back(static_cast<uint8_t>(c));
    return out;
  };
  const QString polish = QString::fromUtf8("Zażółć gęślą jaźń"), western = QString::fromUtf8("Café naïve 5 €");
  const QRawFont own = test::PrintedFont(100);  // the glyph numbers' own file
  const std::vector<int32_t> dx(static_cast<size_t>(polish.size()), 55);
  const std::vector<int32_t> dx2(static_cast<size_t>(western.size()), 55);
  std::vector<uint16_t> glyphs;
  for (quint32 g : own.glyphIndexesForString(polish)) glyphs.push_back(static_cast<uint16_t>(g));
  struct Case {
    const char* name;
    uint8_t charset;
    std::function<void(EmfWriter&)> form, wide;
    std::u16string face = u"Arial";
  };
  const std::vector<Case> cases = {
      {"ANSI in Windows-1250 (Central European font)", 238,
       [&](EmfWriter& w) { w.Text(test::kExtTextOutA, {{100, 300, bytes("windows-1250", polish), dx}}); },
       [&](EmfWriter& w) { w.Text(test::kExtTextOutW, {{100, 300, units(polish), dx}}); }},
      {"ANSI in Windows-1252 (Western font)", 0,
       [&](EmfWriter& w) { w.Text(test::kExtTextOutA, {{100, 300, bytes("windows-1252", western), dx2}}); },
       [&](EmfWriter& w) { w.Text(test::kExtTextOutW, {{100, 300, units(western), dx2}}); }},
      {"ANSI without spacing", 238,
       [&](EmfWriter& w) { w.Text(test::kExtTextOutA, {{100, 300, bytes("windows-1250", polish), {}}}); },
       [&](EmfWriter& w) { w.Text(test::kExtTextOutW, {{100, 300, units(polish), {}}}); }},
      {"glyph indexes", 238,
       [&](EmfWriter& w) { w.Text(test::kExtTextOutW, {{100, 300, glyphs, dx, 0x10}}); },
       [&](EmfWriter& w) { w.Text(test::kExtTextOutW, {{100, 300, units(polish), dx}}); },
       own.familyName().toStdU16String()},
      {"PolyTextOutW", 238,
       [&](EmfWriter& w) {
         w.Text(test::kPolyTextOutW, {{100, 300, units(polish), dx}, {300, 1200, units(western), {}, 0x100}});
       },
       [&](EmfWriter& w) {
         w.Text(test::kExtTextOutW, {{100, 300, units(polish), dx}});
         w.Text(test::kExtTextOutW, {{300, 1200, units(western), {}}});
       }},
      {"PolyTextOutA", 238,
       [&](EmfWriter& w) {
         w.Text(test::kPolyTextOutA, {{100, 300, bytes("windows-1250", polish), dx}, {300, 1200, {'4', '2'}, {}}});
       },
       [&](EmfWriter& w) {
         w.Text(test::kExtTextOutW, {{100, 300, units(polish), dx}});
         w.Text(test::kExtTextOutW, {{300, 1200, {'4', '2'}, {}}});
       }},
  };
  for (const Case& c : cases) {
    QImage img[2];
    for (int k = 0; k < 2; ++k) {
      EmfWriter w = Page();
      w.CreateFont(1, -100, c.face, 400, 0, 0, c.charset).Select(1).SetBkMode(1).SetTextColor(kBlack);
      (k == 0 ? c.form : c.wide)(w);
      img[k] = Render(w.Finish(), 0, 1000);
    }
    int differ = 0, ink = 0;
    for (int y = 0; y < 1000; ++y)
      for (int x = 0; x < 1000; ++x) {
        if (qGray(img[1].pixel(x, y)) < 128) ++ink;
        if (std::abs(qGray(img[0].pixel(x, y)) - qGray(img[1].pixel(x, y))) > 40) ++differ;
      }
    EXPECT_GT(ink, 1000) << c.name;
    EXPECT_EQ(differ, 0) << c.name;
  }
}

// EMR_EXTCREATEFONTINDIRECTW in its long form (LOGFONT, then the full name
// and the style), as the system writes it when it knows the font's file.
void CreateFontNamed(EmfWriter& w, uint32_t handle, int32_t height, const std::u16string& face, int32_t weight,
                     const std::u16string& full_name, const std::u16string& style) {
  std::vector<uint8_t> body(4 + 320, 0);
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) body[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const auto put_text = [&](size_t at, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      body[at + 2 * i] = static_cast<uint8_t>(text[i]);
      body[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
  };
  put32(0, handle);
  put32(4, EmfWriter::U(height));
  put32(20, EmfWriter::U(weight));
  body[27] = 238;  // character set
  put_text(32, face);
  put_text(96, full_name);
  put_text(224, style);
  w.Bytes(82, body);
}

// Glyph numbers belong to one font file: text by glyph index is drawn only in
// the file its face names (and, where the record gives them, its full name and
// style); the numbers of a face this system only stands in for would draw
// other characters than were printed. Then no glyph is drawn, not even into a
// path, the opaque box stays, and the report says some text was not shown.
TEST(EmfPlayer, GlyphIndexTextIsDrawnOnlyInItsOwnFontFile) {
  EnsureGuiApp();
  struct Case {
    const char* name;
    QString source;  // the family whose file the glyph numbers come from
    std::u16string face, full_name, style;
    bool drawn;
    std::u16string stand_in = {};  // when drawn: a face whose characters come from the same file
    int32_t stand_in_weight = 400;
  };
  const std::vector<Case> cases = {
      {"Liberation Sans, its own file", "Liberation Sans", u"Liberation Sans", u"", u"", true, u"Arial"},
      {"DejaVu Sans, its own file", "DejaVu Sans", u"DejaVu Sans", u"", u"", true, u"Verdana"},
      {"the full name and style of the file", "Liberation Serif", u"Liberation Serif", u"Liberation Serif Bold",
       u"Bold", true, u"Times New Roman", 700},
      {"Arial, for which Liberation Sans stands in", "Liberation Sans", u"Arial", u"", u"", false},
      {"Times New Roman, for which Liberation Serif stands in", "Liberation Serif", u"Times New Roman", u"", u"",
       false},
      {"a face not installed", "Liberation Sans", u"Vendorline Grotesk", u"", u"", false},
      {"the symbol face", "DejaVu Sans", u"Symbol", u"", u"", false},
      {"the family's file but another full name", "Liberation Sans", u"Liberation Sans",
       u"Liberation Sans Compressed", u"", false},
      {"the family's file but a style it does not have", "DejaVu Sans", u"DejaVu Sans", u"", u"Hairline", false},
  };
  const QString text = QString::fromUtf8("Łąka 42");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFont f;
    f.setFamily(c.source);
    f.setStyleName(QString::fromStdU16String(c.style));
    f.setPixelSize(300);
    const QRawFont source = QRawFont::fromFont(f);
    ASSERT_EQ(source.familyName(), c.source);
    std::vector<uint16_t> glyphs;
    for (quint32 g : source.glyphIndexesForString(text)) glyphs.push_back(static_cast<uint16_t>(g));
    const std::vector<int32_t> dx(glyphs.size(), 220);
    std::vector<uint16_t> units(text.utf16(), text.utf16() + text.size());
    // Drawn (yellow opaque box, black text) and in a path filled red, by glyph
    // index and as the same characters.
    const auto page = [&](const std::vector<uint16_t>& what, uint32_t options, bool path) {
      EmfWriter w = Page();
      if (options & 0x10)
        CreateFontNamed(w, 1, -300, c.face, 400, c.full_name, c.style);
      else
        w.CreateFont(1, -300, c.drawn ? c.stand_in : c.face, c.stand_in_weight);
      w.Select(1).SetBkMode(1).SetTextColor(kBlack).SetBkColor(kYellow);
      if (path) w.BeginPath();
      w.Text(test::kExtTextOutW, {{100, 700, what, dx, options | 0x2, 50, 600, 1950, 1100}});
      if (path) w.EndPath().SelectStock(8).CreateBrush(2, 0, kRed).Select(2).FillPath();
      return w.Finish();
    };
    const auto play = [](const std::vector<uint8_t>& bytes, EmfPlayReport* report) {
      const auto emf = EnhMetaFile::FromBytes(bytes);
      QImage img(200, 200, QImage::Format_RGB32);
      img.fill(Qt::white);
      QPainter painter(&img);
      EXPECT_EQ(PlayEnhMetaFile(painter, *emf, QRectF(0, 0, 200, 200), report), 0u);
      return img;
    };
    const auto ink = [](const QImage& img, QRgb colour) {
      int n = 0;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
          const QRgb p = img.pixel(x, y);
          if (std::abs(qRed(p) - qRed(colour)) + std::abs(qGreen(p) - qGreen(colour)) +
                  std::abs(qBlue(p) - qBlue(colour)) < 90)
            ++n;
        }
      return n;
    };
    EmfPlayReport report, chars_report;
    const QImage by_index = play(page(glyphs, 0x10, false), &report);
    const QImage by_chars = play(page(units, 0, false), &chars_report);
    EXPECT_FALSE(chars_report.text_not_shown) << "character text is drawn in a stand-in face";
    EXPECT_GT(ink(by_chars, qRgb(0, 0, 0)), 200);
    // The opaque box is drawn either way.
    EXPECT_TRUE(ColourAt(by_index, 7, 62, kYellow));
    EXPECT_TRUE(ColourAt(by_index, 190, 105, kYellow));
    EmfPlayReport path_report;
    const QImage in_path = play(page(glyphs, 0x10, true), &path_report);
    if (c.drawn) {
      EXPECT_FALSE(report.text_not_shown);
      EXPECT_FALSE(path_report.text_not_shown);
      int differ = 0;
      for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
          if (std::abs(qGray(by_index.pixel(x, y)) - qGray(by_chars.pixel(x, y))) > 60) ++differ;
      EXPECT_LE(differ, 4) << "the glyphs are not the characters";
      EXPECT_GT(ink(in_path, qRgb(255, 0, 0)), 200);
    } else {
      EXPECT_TRUE(report.text_not_shown);
      EXPECT_TRUE(path_report.text_not_shown);
      EXPECT_EQ(ink(by_index, qRgb(0, 0, 0)), 0) << "substitute glyphs drawn";
      EXPECT_EQ(ink(in_path, qRgb(255, 0, 0)), 0) << "substitute glyphs outlined into the path";
    }
  }
}

// Text between BeginPath and EndPath becomes part of the path: filled,
// stroked or made the clip like any other figure, and drawn nowhere else.
TEST(EmfPlayer, TextInsideAPathBecomesItsOutline) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> use;
    std::vector<Probe> probes;
  };
  const auto block = [](EmfWriter& w) {
    // Two full blocks, 60 image pixels tall, from (20, 20).
    w.CreateFont(1, -800, u"Arial").Select(1).SetTextColor(kGreen).SetBkMode(2).SetBkColor(kYellow);
    w.BeginPath().TextOut(200, 200, u"\u2588\u2588", {600, 600}).EndPath();
  };
  const std::vector<Case> cases = {
      {"filled", [](EmfWriter& w) { w.CreateBrush(2, 0, kRed).Select(2).SelectStock(8).FillPath(); },
       {{50, 60, kRed}, {110, 60, kRed}, {190, 60, kWhite}, {50, 150, kWhite}}},
      {"stroked", [](EmfWriter& w) { w.CreatePen(2, 0, 30, kBlue).Select(2).StrokePath(); },
       {{50, 60, kWhite}, {160, 160, kWhite}}},
      {"made the clip", [](EmfWriter& w) {
         w.SelectClipPath(5).SelectStock(8).CreateBrush(2, 0, kBlue).Select(2).Rectangle(0, 0, 2000, 2000);
       },
       {{50, 60, kBlue}, {190, 190, kWhite}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = Page();
    block(w);
    c.use(w);
    const QImage img = Render(w.Finish());
    ExpectProbes(img, c.probes, c.name);
    // Nothing of the text itself or its opaque cell: no green, no yellow.
    for (int y = 0; y < 200; y += 3)
      for (int x = 0; x < 200; x += 3) {
        EXPECT_FALSE(ColourAt(img, x, y, kGreen)) << c.name;
        EXPECT_FALSE(ColourAt(img, x, y, kYellow)) << c.name;
      }
  }
}

TEST(EmfPlayer, Bitmaps) {
  const std::vector<std::vector<uint32_t>> quad = {{0xFF0000, 0x00A000}, {0x0000FF, 0xFFFF00}};
  const std::vector<Probe> quad_probes = {
      {40, 40, kRed}, {80, 40, kGreen}, {40, 80, kBlue}, {80, 80, kYellow}, {110, 110, kWhite}};
  std::vector<std::vector<uint32_t>> halves(100, std::vector<uint32_t>(100, 0xFF0000));
  for (int y = 50; y < 100; ++y) halves[y].assign(100, 0x0000FF);

  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> draw;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"stretched bottom-up", [&](EmfWriter& w) {
         w.StretchDiBits(200, 200, 800, 800, test::MakeDib24(quad), 0, 0, 2, 2);
       },
       quad_probes},
      {"stretched top-down", [&](EmfWriter& w) {
         w.StretchDiBits(200, 200, 800, 800, test::MakeDib24(quad, true), 0, 0, 2, 2);
       },
       quad_probes},
      {"palette bitmap", [&](EmfWriter& w) {
         w.StretchDiBits(200, 200, 800, 800,
                         test::MakeDib8({0xFF0000, 0x00A000, 0x0000FF, 0xFFFF00}, {{0, 1}, {2, 3}}), 0, 0, 2, 2);
       },
       quad_probes},
      {"one-bit bitmap", [&](EmfWriter& w) {
         w.StretchDiBits(200, 200, 800, 800, test::MakeDib1(0xFF0000, 0x0000FF, {{0, 1}, {1, 0}}), 0, 0, 2, 2);
       },
       {{40, 40, kRed}, {80, 40, kBlue}, {40, 80, kBlue}, {80, 80, kRed}}},
      {"source rectangle of a bottom-up bitmap", [&](EmfWriter& w) {
         // The lower right pixel alone, counted from the bottom.
         w.StretchDiBits(200, 200, 800, 800, test::MakeDib24(quad), 1, 0, 1, 1);
       },
       {{40, 40, kYellow}, {80, 80, kYellow}}},
      {"set bits to the device", [&](EmfWriter& w) {
         w.SetDiBitsToDevice(1000, 1000, test::MakeDib24(halves), 0, 0, 100, 100, 0, 100);
       },
       {{105, 102, kRed}, {105, 108, kBlue}, {95, 105, kWhite}, {115, 105, kWhite}}},
      {"set bits with the lower scan lines only", [&](EmfWriter& w) {
         test::TestDib d = test::MakeDib24(halves);
         d.bits.resize(d.bits.size() / 2);  // bottom-up: the blue half comes first
         w.SetDiBitsToDevice(1000, 1000, d, 0, 0, 100, 100, 0, 50);
       },
       {{105, 102, kWhite}, {105, 108, kBlue}}},
      {"block transfer from a bitmap", [&](EmfWriter& w) {
         test::TestDib d = test::MakeDib24(halves);
         w.BitBlt(1000, 1000, 100, 100, &d, 0x00CC0020);
       },
       {{105, 102, kRed}, {105, 108, kBlue}, {95, 105, kWhite}}},
      {"pattern fill without a source", [&](EmfWriter& w) {
         w.CreateBrush(1, 0, kRed).Select(1).BitBlt(1200, 1200, 400, 400, nullptr, 0x00F00021);
         w.BitBlt(1400, 1400, 200, 200, nullptr, 0x00000042);  // blackness
       },
       {{130, 130, kRed}, {150, 150, kBlack}, {110, 110, kWhite}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = Page();
    c.draw(w);
    ExpectProbes(Render(w.Finish()), c.probes, c.name);
  }
}

TEST(EmfPlayer, Clipping) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> clip;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"intersect", [](EmfWriter& w) { w.IntersectClip(0, 0, 1000, 2000); },
       {{50, 100, kRed}, {150, 100, kWhite}}},
      {"exclude", [](EmfWriter& w) { w.ExcludeClip(500, 500, 1500, 1500); },
       {{100, 100, kWhite}, {20, 20, kRed}, {180, 180, kRed}}},
      {"restored with the state", [](EmfWriter& w) {
         w.SaveDc().IntersectClip(0, 0, 1000, 2000).RestoreDc(-1);
       },
       {{50, 100, kRed}, {150, 100, kRed}}},
      {"region of two rectangles", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 500, 500}, {1500, 1500, 2000, 2000}}, 5);
       },
       {{20, 20, kRed}, {180, 180, kRed}, {100, 100, kWhite}}},
      {"region of many rectangles", [](EmfWriter& w) {
         std::vector<std::vector<int32_t>> rects;
         for (int i = 0; i < 40; ++i) rects.push_back({i * 50, 0, i * 50 + 25, 1000});
         w.SelectClipRgn(rects, 5);
       },
       {{1, 50, kRed}, {4, 50, kWhite}, {196, 50, kRed}, {1, 150, kWhite}}},
      {"region reset", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 500, 500}}, 5).SelectClipRgn({}, 5);
       },
       {{20, 20, kRed}, {180, 180, kRed}}},
      {"region combined by difference", [](EmfWriter& w) {
         w.IntersectClip(0, 0, 1000, 1000).SelectClipRgn({{0, 0, 500, 500}}, 4);
       },
       {{20, 20, kWhite}, {70, 70, kRed}, {150, 150, kWhite}}},
      {"path", [](EmfWriter& w) {
         w.BeginPath().Ellipse(500, 500, 1500, 1500).EndPath().SelectClipPath(5);
       },
       {{100, 100, kRed}, {56, 56, kWhite}, {20, 20, kWhite}}},
      {"under a world transform", [](EmfWriter& w) {
         w.SetWorldTransform(2, 0, 0, 2, 0, 0).IntersectClip(0, 0, 500, 1000).SetWorldTransform(1, 0, 0, 1, 0, 0);
       },
       {{90, 100, kRed}, {110, 100, kWhite}}},
      {"meta region: a reset clip goes back to it", [](EmfWriter& w) {
         w.IntersectClip(0, 0, 1000, 1000).SetMetaRgn().SelectClipRgn({}, 5);
       },
       {{50, 50, kRed}, {150, 50, kWhite}, {150, 150, kWhite}}},
      {"meta region: a new clip works within it", [](EmfWriter& w) {
         w.IntersectClip(0, 0, 1000, 1000).SetMetaRgn().SelectClipRgn({{500, 500, 1500, 1500}}, 5);
       },
       {{75, 75, kRed}, {25, 25, kWhite}, {125, 125, kWhite}}},
      {"meta region: an exclusion within it", [](EmfWriter& w) {
         w.IntersectClip(0, 0, 1000, 1000).SetMetaRgn().ExcludeClip(0, 0, 500, 500);
       },
       {{25, 25, kWhite}, {75, 75, kRed}, {150, 150, kWhite}}},
      {"meta region and clip restored with the state", [](EmfWriter& w) {
         w.SaveDc().IntersectClip(0, 0, 1000, 1000).SetMetaRgn().IntersectClip(0, 0, 500, 500).RestoreDc(-1);
       },
       {{25, 25, kRed}, {150, 150, kRed}}},
      {"a state restored within the meta region", [](EmfWriter& w) {
         w.IntersectClip(0, 0, 1000, 1000).SetMetaRgn().SaveDc().IntersectClip(0, 0, 500, 500).RestoreDc(-1);
       },
       {{25, 25, kRed}, {75, 75, kRed}, {150, 150, kWhite}}},
      {"a positive RestoreDC level is no metafile's", [](EmfWriter& w) {
         w.SaveDc().IntersectClip(0, 0, 1000, 2000).RestoreDc(1);
       },
       {{50, 100, kRed}, {150, 100, kWhite}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = FilledPage(kRed);
    c.clip(w);
    w.Rectangle(0, 0, 2000, 2000);
    ExpectProbes(Render(w.Finish()), c.probes, c.name);
  }
}

// Ink (anything but white) in the 11 x 11 image pixels around (x, y).
int InkAround(const QImage& img, int x, int y) {
  int ink = 0;
  for (int j = y - 5; j <= y + 5; ++j)
    for (int i = x - 5; i <= x + 5; ++i)
      if (!ColourAt(img, i, j, kWhite)) ++ink;
  return ink;
}

// Every clip holds for every kind of drawing in both background modes. Each
// page first sets a clip, draws, switches clipping off and draws again (the
// painter once kept a switched-off clip and took a later region of several
// rectangles into it still switched off), then sets the clip under test and
// draws over the whole page. The probes sit at the centres of the page's
// quarters, in image pixels.
TEST(EmfPlayer, EveryClipHoldsForEveryKindOfDrawing) {
  struct Clip {
    const char* name;
    std::function<void(EmfWriter&)> set;
    std::vector<QPoint> inside, outside;
  };
  const std::vector<QPoint> diagonal = {{50, 50}, {150, 150}}, antidiagonal = {{150, 50}, {50, 150}};
  const std::vector<QPoint> top_left = {{50, 50}}, others = {{150, 50}, {50, 150}, {150, 150}};
  const std::vector<Clip> clips = {
      {"rectangle", [](EmfWriter& w) { w.IntersectClip(0, 0, 1000, 1000); }, top_left, others},
      {"region of two rectangles", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 1000, 1000}, {1000, 1000, 2000, 2000}}, 5);
       },
       diagonal, antidiagonal},
      {"regions combined by AND", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 1000, 1000}, {1000, 1000, 2000, 2000}}, 5).SelectClipRgn({{0, 0, 2000, 1000}}, 1);
       },
       top_left, others},
      {"regions combined by OR", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 1000, 1000}}, 5).SelectClipRgn({{1000, 1000, 2000, 2000}}, 2);
       },
       diagonal, antidiagonal},
      {"regions combined by DIFF", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 2000, 2000}}, 5).SelectClipRgn({{1000, 0, 2000, 1000}, {0, 1000, 1000, 2000}}, 4);
       },
       diagonal, antidiagonal},
      {"regions combined by XOR", [](EmfWriter& w) {
         w.SelectClipRgn({{0, 0, 2000, 1000}}, 5).SelectClipRgn({{1000, 0, 2000, 2000}}, 3);
       },
       diagonal, antidiagonal},
      {"path of two rectangles", [](EmfWriter& w) {
         w.BeginPath().Rectangle(0, 0, 1000, 1000).Rectangle(1000, 1000, 2000, 2000).EndPath().SelectClipPath(5);
       },
       diagonal, antidiagonal},
      {"exclusions after a restore", [](EmfWriter& w) {
         w.SaveDc().IntersectClip(0, 0, 300, 300).RestoreDc(-1);
         w.ExcludeClip(1000, 0, 2000, 1000).ExcludeClip(0, 1000, 1000, 2000);
       },
       diagonal, antidiagonal},
      {"intersection after a restore", [](EmfWriter& w) {
         w.SaveDc().ExcludeClip(0, 0, 2000, 2000).RestoreDc(-1).IntersectClip(0, 0, 1000, 1000);
       },
       top_left, others},
      {"switched off", [](EmfWriter& w) { w.SelectClipRgn({}, 5); }, {{50, 50}, {150, 50}, {50, 150}, {150, 150}},
       {}},
  };

  struct Drawing {
    const char* name;
    std::function<void(EmfWriter&)> draw;
  };
  const test::TestDib blue = test::MakeDib24({{0x0000FF, 0x0000FF}, {0x0000FF, 0x0000FF}});
  // Bitmaps drawn unstretched cover the page under a mapping of 2 units to 2000 pixels.
  const auto two_units = [](EmfWriter& w) { w.SetMapMode(8).SetWindowExt(2, 2).SetViewportExt(2000, 2000); };
  const std::vector<Drawing> drawings = {
      {"solid fill", [](EmfWriter& w) { w.CreateBrush(1, 0, kRed).Select(1).Rectangle(0, 0, 2000, 2000); }},
      {"hatched fill", [](EmfWriter& w) { w.CreateBrush(1, 2, kRed, 4).Select(1).Rectangle(0, 0, 2000, 2000); }},
      {"path fill", [](EmfWriter& w) {
         w.CreateBrush(1, 0, kRed).Select(1).BeginPath().Rectangle(0, 0, 2000, 2000).EndPath().FillPath();
       }},
      {"wide stroke", [](EmfWriter& w) {
         w.CreatePen(1, 0, 200, kBlue).Select(1).MoveTo(0, 500).LineTo(2000, 500).MoveTo(0, 1500).LineTo(2000, 1500);
       }},
      {"dashed stroke", [](EmfWriter& w) {
         w.ExtCreatePen(1, 0x00010000 | 1 | 0x200, 200, kBlue).Select(1);
         w.MoveTo(0, 500).LineTo(2000, 500).MoveTo(0, 1500).LineTo(2000, 1500);
       }},
      {"text", [](EmfWriter& w) {
         w.CreateFont(1, -600, u"Arial").Select(1).SetTextColor(kGreen);
         w.TextOut(250, 250, u"\u2588\u2588", {1000, 1000}).TextOut(250, 1250, u"\u2588\u2588", {1000, 1000});
       }},
      {"StretchDIBits", [&](EmfWriter& w) { w.StretchDiBits(0, 0, 2000, 2000, blue, 0, 0, 2, 2); }},
      {"StretchBlt", [&](EmfWriter& w) { w.StretchBlt(0, 0, 2000, 2000, blue, 0, 0, 2, 2); }},
      {"BitBlt", [&](EmfWriter& w) {
         two_units(w);
         w.BitBlt(0, 0, 2, 2, &blue, 0x00CC0020);
       }},
      {"SetDIBitsToDevice", [&](EmfWriter& w) {
         two_units(w);
         w.SetDiBitsToDevice(0, 0, blue, 0, 0, 2, 2, 0, 2);
       }},
      {"pattern block transfer", [](EmfWriter& w) {
         w.CreateBrush(1, 0, kRed).Select(1).BitBlt(0, 0, 2000, 2000, nullptr, 0x00F00021);
       }},
      {"FillRgn", [](EmfWriter& w) { w.CreateBrush(1, 0, kRed).FillRgn({{0, 0, 2000, 2000}}, 1); }},
      {"PaintRgn", [](EmfWriter& w) { w.CreateBrush(1, 0, kRed).Select(1).PaintRgn({{0, 0, 2000, 2000}}); }},
      {"gradient rectangle", [](EmfWriter& w) { w.GradientFill({{0, 0, kRed}, {2000, 2000, kBlue}}, {{0, 1}}, 0); }},
      {"gradient triangles", [](EmfWriter& w) {
         w.GradientFill({{0, 0, kRed}, {2000, 0, kBlue}, {2000, 2000, kRed}, {0, 2000, kBlue}}, {{0, 1, 2}, {0, 2, 3}},
                        2);
       }},
      {"alpha blend", [&](EmfWriter& w) { w.AlphaBlend(0, 0, 2000, 2000, blue, 0, 0, 2, 2, 200, false); }},
  };

  for (const Clip& c : clips)
    for (const Drawing& d : drawings)
      for (const uint32_t mode : {1u, 2u}) {
        const std::string name = std::string(c.name) + ", " + d.name + (mode == 2 ? ", opaque" : ", transparent");
        EmfWriter w = Page();
        w.SetBkMode(mode).SetBkColor(kYellow).SelectStock(8).SelectStock(5);
        w.SelectClipRgn({{0, 0, 300, 300}}, 5).Rectangle(0, 0, 100, 100).SelectClipRgn({}, 5).Rectangle(0, 0, 100, 100);
        c.set(w);
        d.draw(w);
        const QImage img = Render(w.Finish());
        for (const QPoint& p : c.inside) EXPECT_GT(InkAround(img, p.x(), p.y()), 0) << name << " at " << p.x() << "," << p.y();
        for (const QPoint& p : c.outside) EXPECT_EQ(InkAround(img, p.x(), p.y()), 0) << name << " at " << p.x() << "," << p.y();
      }
}

// Colour between two COLORREFs, a part t of the way from a to b.
uint32_t Mix(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift : {0, 8, 16}) {
    const double v = ((a >> shift) & 0xFF) * (1 - t) + ((b >> shift) & 0xFF) * t;
    out |= static_cast<uint32_t>(std::lround(v)) << shift;
  }
  return out;
}

// Gradient fills as the platform documents them: a rectangle keeps its
// vertices' colours on the edges through them and runs evenly between them,
// across or down; a triangle mixes its corners' colours by the barycentric
// weights of each point. Only the high byte of each 16-bit channel counts.
TEST(EmfPlayer, GradientFillsRunBetweenTheirVertices) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> draw;
    std::vector<Probe> probes;
  };
  std::vector<Probe> across, down, triangle;
  for (int x : {5, 50, 100, 150, 195}) across.push_back({x, 25, Mix(kRed, kBlue, (x + 0.5) / 200)});
  across.push_back({100, 75, kWhite});
  for (int y : {105, 125, 150, 175, 195}) down.push_back({50, y, Mix(kRed, kGreen, (y + 0.5 - 100) / 100)});
  down.push_back({50, 50, kWhite});
  for (const QPoint p : {QPoint(20, 20), QPoint(100, 50), QPoint(50, 100), QPoint(120, 60), QPoint(60, 130)}) {
    const double g = (p.x() + 0.5) / 200, b = (p.y() + 0.5) / 200;
    const uint32_t rgb = Mix(Mix(kRed, kGreen, g / (1 - b)), kBlue, b);
    triangle.push_back({p.x(), p.y(), rgb});
  }
  triangle.push_back({150, 150, kWhite});
  const std::vector<Case> cases = {
      {"rectangle across", [](EmfWriter& w) { w.GradientFill({{0, 0, kRed}, {2000, 500, kBlue}}, {{0, 1}}, 0); },
       across},
      {"rectangle down", [](EmfWriter& w) { w.GradientFill({{0, 1000, kRed}, {2000, 2000, kGreen}}, {{0, 1}}, 1); },
       down},
      {"triangle", [](EmfWriter& w) {
         w.GradientFill({{0, 0, kRed}, {2000, 0, kGreen}, {0, 2000, kBlue}}, {{0, 1, 2}}, 2);
       },
       triangle},
      {"the triangles of a mesh meet without a seam", [](EmfWriter& w) {
         w.GradientFill({{0, 0, kRed}, {2000, 0, kRed}, {2000, 2000, kRed}, {0, 2000, kRed}}, {{0, 1, 2}, {0, 2, 3}}, 2);
       },
       {{10, 10, kRed}, {50, 50, kRed}, {99, 99, kRed}, {100, 100, kRed}, {150, 150, kRed}, {190, 190, kRed}}},
      {"16-bit channels", [](EmfWriter& w) {
         // One rectangle whose vertices both hold red 0x80FF, green 0x00FF, blue 0xFF00.
         const uint32_t rg = 0x00FF80FF, b = 0x0000FF00;
         w.Words(118, {0, 0, 0, 0, 2, 1, 0, 0, 0, rg, b, 2000, 2000, rg, b, 0, 1});
       },
       {{100, 100, Rgb(0x80, 0, 0xFF)}}},
      {"pieces naming missing vertices are left out", [](EmfWriter& w) {
         w.GradientFill({{0, 0, kRed}, {2000, 2000, kRed}}, {{0, 7}, {0, 1}}, 1);
       },
       {{100, 100, kRed}}},
  };
  for (const Case& c : cases) {
    EmfWriter w = Page();
    c.draw(w);
    ExpectProbes(Render(w.Finish()), c.probes, c.name);
  }
}

// Alpha blending as the platform documents it, over a blue page: without
// per-pixel alpha the source is mixed in by the constant alpha; with it the
// source's colours are premultiplied by their alpha, the constant alpha
// scales colours and alpha alike, and the page shows through by the rest.
TEST(EmfPlayer, AlphaBlendMixesBySourceAndConstantAlpha) {
  struct Case {
    const char* name;
    test::TestDib dib;
    uint8_t constant;
    bool per_pixel;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"constant alpha over an opaque bitmap", test::MakeDib24({{0xFF0000}}), 128, false, Rgb(128, 0, 127)},
      {"half-covering red pixel", test::MakeDib32({{0x80800000}}), 255, true, Rgb(128, 0, 127)},
      {"opaque green pixel at half constant alpha", test::MakeDib32({{0xFF00FF00}}), 128, true, Rgb(0, 128, 127)},
      {"quarter-covering green pixel at half constant alpha", test::MakeDib32({{0x40004000}}), 128, true,
       Rgb(0, 32, 223)},
      {"clear pixel", test::MakeDib32({{0x00000000}}), 255, true, kBlue},
      {"alpha byte without per-pixel alpha", test::MakeDib32({{0x00FF0000}}), 255, false, kRed},
  };
  for (const Case& c : cases) {
    EmfWriter w = FilledPage(kBlue);
    w.Rectangle(0, 0, 2000, 2000).AlphaBlend(500, 500, 1000, 1000, c.dib, 0, 0, 1, 1, c.constant, c.per_pixel);
    ExpectProbes(Render(w.Finish()), {{100, 100, c.want}, {30, 30, kBlue}, {170, 170, kBlue}}, c.name);
  }
}

TEST(EmfPlayer, PathsFillAndStroke) {
  EmfWriter w = FilledPage(kRed);
  w.BeginPath().MoveTo(200, 200).LineTo(800, 200).LineTo(800, 800).LineTo(200, 800).Words(61, {}).EndPath();
  w.FillPath();
  w.CreatePen(2, 0, 60, kBlue).Select(2);
  w.BeginPath().MoveTo(1200, 1500).LineTo(1800, 1500).EndPath().StrokePath();
  const QImage img = Render(w.Finish());
  ExpectProbes(img, {{50, 50, kRed}, {90, 50, kWhite}, {150, 150, kBlue}, {150, 140, kWhite}}, "paths");
}

TEST(EmfPlayer, CommentsAndUnknownRecordsAreSkipped) {
  EmfWriter w = FilledPage(kRed);
  w.Comment({'G', 'D', 'I', 'C', 1, 2, 3});
  w.Words(0x4242, {1, 2, 3});
  w.Words(121, {});
  w.Rectangle(0, 0, 1000, 1000);
  ExpectProbes(Render(w.Finish()), {{50, 50, kRed}}, "skipped");
}

// Each broken record sits between a red page and a green left half: a record
// that is unsound inside is skipped and playback goes on; a broken record chain
// stops playback with 13; a record beyond a cap cuts the page short.
TEST(EmfPlayer, HostileRecordsNeverReadOutside) {
  const uint32_t kHuge = 0xFFFFFFF0u;
  auto text = [](uint32_t n, uint32_t off_string, uint32_t off_dx) {
    std::vector<uint32_t> body = {0, 0, 0, 0, 1, EmfWriter::F(1), EmfWriter::F(1), 0, 0, n, off_string, 0,
                                  0, 0, 0, 0, off_dx, 0x00410041};
    return body;
  };
  auto stretch = [](std::vector<uint32_t> info, uint32_t cb_bits, uint32_t off_bits) {
    // StretchDIBits with the header words `info` right after the fixed part (offset 80).
    std::vector<uint32_t> body = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 80, static_cast<uint32_t>(info.size() * 4),
                                  off_bits, cb_bits, 0, 0x00CC0020, 1000, 1000};
    body.insert(body.end(), info.begin(), info.end());
    body.insert(body.end(), {0, 0, 0, 0});
    return body;
  };
  // What follows the record: drawn, not drawn as the page is cut short
  // there (a cap left something out), or not drawn as the chain is broken.
  enum Outcome { kGoesOn, kCut, kStops };
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> bad;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"polygon count beyond the record", [&](EmfWriter& w) { w.Words(3, {0, 0, 0, 0, 0x40000000, 1, 2}); }, kGoesOn},
      {"polygon16 count of 2^32-1", [&](EmfWriter& w) { w.Words(86, {0, 0, 0, 0, 0xFFFFFFFF, 1}); }, kGoesOn},
      {"polyline without points", [&](EmfWriter& w) { w.Words(4, {0, 0, 0, 0, 0}); }, kGoesOn},
      {"polybezier with a wrong count", [&](EmfWriter& w) { w.Poly32(2, {{0, 0}, {1, 1}}); }, kGoesOn},
      {"polypolygon with a huge polygon count", [&](EmfWriter& w) { w.Words(8, {0, 0, 0, 0, kHuge, 4, 4}); }, kGoesOn},
      {"polypolygon whose counts disagree", [&](EmfWriter& w) {
         w.Words(8, {0, 0, 0, 0, 1, 1, 3, 10, 10, 20, 20, 30, 30});
       },
       kGoesOn},
      {"polypolygon counts that wrap 32 bits", [&](EmfWriter& w) {
         w.Words(91, {0, 0, 0, 0, 2, 0, 0x80000000u, 0x80000000u});
       },
       kGoesOn},
      {"polydraw count beyond the record", [&](EmfWriter& w) { w.Words(56, {0, 0, 0, 0, 0x20000000, 1, 1}); }, kGoesOn},
      {"polydraw with a bad point type", [&](EmfWriter& w) { w.Words(92, {0, 0, 0, 0, 1, 0x00050005, 0x99}); }, kGoesOn},
      {"text with a huge character count", [&](EmfWriter& w) { w.Words(84, text(0x7FFFFFFF, 76, 0)); }, kGoesOn},
      {"text string past the record", [&](EmfWriter& w) { w.Words(84, text(2, 0xFFFFFFFC, 0)); }, kGoesOn},
      {"text spacing past the record", [&](EmfWriter& w) { w.Words(84, text(2, 76, 0xFFFFFFF8)); }, kGoesOn},
      {"text in a short record", [&](EmfWriter& w) { w.Words(84, {0, 0, 0, 0}); }, kGoesOn},
      {"font in a short record", [&](EmfWriter& w) { w.Words(82, {1, 100}).Select(1).TextOut(0, 0, u"x"); }, kGoesOn},
      {"ANSI text with a huge character count", [&](EmfWriter& w) { w.Words(83, text(0x7FFFFFFF, 76, 0)); }, kGoesOn},
      {"glyph indexes past the record", [&](EmfWriter& w) {
         std::vector<uint32_t> body = text(3, 76, 0);
         body[11] = 0x10;  // ETO_GLYPH_INDEX: two bytes a glyph, five bytes short
         w.Words(83, body);
       },
       kGoesOn},
      {"ANSI spacing past the record", [&](EmfWriter& w) { w.Words(83, text(4, 76, 0xFFFFFFF0)); }, kGoesOn},
      {"ANSI double-byte text ending in a lead byte", [&](EmfWriter& w) {
         w.CreateFont(3, -100, u"Arial", 400, 0, 0, 128).Select(3);
         w.Text(83, {{0, 0, {0x82, 0xA0, 0x82}, {10, 10, 10}}});
       },
       kGoesOn},
      {"PolyTextOut with a huge string count", [&](EmfWriter& w) {
         w.Words(97, {0, 0, 0, 0, 1, EmfWriter::F(1), EmfWriter::F(1), 0x7FFFFFFF, 0, 0, 1, 76, 0, 0, 0, 0, 0, 0});
       },
       kGoesOn},
      {"PolyTextOut strings past the record", [&](EmfWriter& w) {
         w.Words(96, {0, 0, 0, 0, 1, EmfWriter::F(1), EmfWriter::F(1), 1, 0, 0, 0x40000000, 80, 0, 0, 0, 0, 0, 0});
         w.Words(97, {0, 0, 0, 0, 1, EmfWriter::F(1), EmfWriter::F(1), 1, 0, 0, 2, 0xFFFFFFFE, 0, 0, 0, 0, 0, 0});
       },
       kGoesOn},
      {"text outlines of a huge string in a path", [&](EmfWriter& w) {
         w.CreateFont(4, -100000, u"Arial").Select(4).BeginPath();
         w.TextOut(0, 0, std::u16string(500, u'W')).EndPath().FillPath();
       },
       kGoesOn},
      {"bitmap header offset past the record", [&](EmfWriter& w) {
         w.Words(81, {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, kHuge, 40, 80, 16, 0, 0x00CC0020, 1000, 1000});
       },
       kGoesOn},
      {"bitmap of 2^31 columns", [&](EmfWriter& w) {
         w.Words(81, stretch({40, 0x7FFFFFFF, 2, 0x00180001, 0, 0, 0, 0, 0, 0}, 16, 120));
       },
       kGoesOn},
      {"bitmap with height INT_MIN", [&](EmfWriter& w) {
         w.Words(81, stretch({40, 2, 0x80000000u, 0x00180001, 0, 0, 0, 0, 0, 0}, 16, 120));
       },
       kGoesOn},
      {"bitmap rows beyond its bits", [&](EmfWriter& w) {
         w.Words(81, stretch({40, 1000, 1000, 0x00180001, 0, 0, 0, 0, 0, 0}, 16, 120));
       },
       kGoesOn},
      {"bitmap with a colour table beyond its header", [&](EmfWriter& w) {
         w.Words(81, stretch({40, 2, 2, 0x00080001, 0, 0, 0, 0, 0xFFFFFFFF, 0}, 16, 120));
       },
       kGoesOn},
      {"run-length bitmap running past its rows", [&](EmfWriter& w) {
         // 8-bit RLE: a delta far down and right, a long run, absolute runs past the end.
         w.Words(81, stretch({40, 4, 4, 0x00080001, 1, 0, 0, 0, 0, 0}, 16, 120));
         w.Words(81, {0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 80, 40, 120, 12, 0, 0x00CC0020, 1000, 1000,
                      40, 4, 4, 0x00080001, 1, 0, 0, 0, 0, 0, 0x02FF0200, 0xFF00FFFF, 0x00FE0000});
       },
       kGoesOn},
      {"pen with a huge dash count", [&](EmfWriter& w) {
         w.Words(95, {1, 0, 0, 0, 0, 0x00010007, 10, 0, 0, 0, 0x7FFFFFFF, 5}).Select(1).LineTo(100, 100);
       },
       kGoesOn},
      {"palette with more entries than bytes", [&](EmfWriter& w) { w.Words(49, {1, 0xFFFF0300, 0}); }, kGoesOn},
      {"object indexes out of range", [&](EmfWriter& w) {
         w.Select(0xFFFF).Select(0x7FFFFFFF).Select(0x800000FF).Delete(0xFFFFFFFF).Delete(0);
       },
       kGoesOn},
      {"clip region with a huge rectangle count", [&](EmfWriter& w) {
         w.Words(75, {48, 1, 32, 1, 0x7FFFFFFF, 16, 0, 0, 10, 10, 0, 0, 10, 10});
       },
       kGoesOn},
      {"clip region larger than its record", [&](EmfWriter& w) { w.Words(75, {kHuge, 1, 32, 1, 1, 16}); }, kGoesOn},
      {"restore beyond the saved states", [&](EmfWriter& w) {
         w.RestoreDc(-1000).RestoreDc(static_cast<int32_t>(0x80000000u)).RestoreDc(5);
       },
       kGoesOn},
      {"deep saves", [&](EmfWriter& w) {
         for (int i = 0; i < 3000; ++i) w.SaveDc();
       },
       kCut},
      {"a long path saved again and again, a step added each time", [&](EmfWriter& w) {
         std::vector<EmfPoint> points;
         for (int i = 0; i < 60000; ++i) points.push_back({i % 2000, i / 30});
         w.BeginPath().Poly16(87, points);
         for (int i = 0; i < 1000; ++i) w.SaveDc().LineTo(i, 0);
         w.RestoreDc(-1000).EndPath();
       },
       kCut},
      {"world transform of NaN and 1e30", [&](EmfWriter& w) {
         w.Words(35, {0x7FC00000, 0, 0, 0x7FC00000, 0, 0});
         w.SetWorldTransform(1e30f, 0, 0, 1e30f, 0, 0);
       },
       kGoesOn},
      {"extreme coordinates", [&](EmfWriter& w) {
         w.Words(43, {0x80000000u, 0x80000000u, 0x7FFFFFFF, 0x7FFFFFFF});
         w.ArcLike(45, -2147483647, -2147483647, 2147483647, 2147483647, {0, 0}, {1, 1});
         w.SetMapMode(8).SetWindowExt(1, 1).SetViewportExt(0x7FFFFFFF, 0x7FFFFFFF).Rectangle(0, 0, 100, 100);
       },
       kGoesOn},
      {"every record type in eight bytes", [&](EmfWriter& w) {
         for (uint32_t t = 2; t < 130; ++t)
           if (t != 14) w.Words(t, {});
       },
       kGoesOn},
      {"every record type over ones", [&](EmfWriter& w) {
         for (uint32_t t = 2; t < 130; ++t)
           if (t != 14) w.Words(t, std::vector<uint32_t>(24, 0xFFFFFFFF));
       },
       kGoesOn},
      {"gradient with a huge vertex count", [&](EmfWriter& w) { w.Words(118, {0, 0, 0, 0, 0x7FFFFFFF, 1, 0, 0}); },
       kGoesOn},
      {"gradient with a huge piece count", [&](EmfWriter& w) {
         w.Words(118, {0, 0, 0, 0, 0, 0x7FFFFFFF, 2, 0, 0, 0});
       },
       kGoesOn},
      {"gradient of an unknown mode", [&](EmfWriter& w) {
         w.Words(118, {0, 0, 0, 0, 2, 1, 7, 0, 0, 0, 0, 2000, 2000, 0, 0, 0, 1});
       },
       kGoesOn},
      {"gradient triangle naming vertices it lacks", [&](EmfWriter& w) {
         w.GradientFill({{0, 0, kBlack}}, {{0, 0xFFFFFFFF, 3}}, 2);
       },
       kGoesOn},
      {"gradient at extreme coordinates", [&](EmfWriter& w) {
         w.GradientFill({{-2147483647, -2147483647, kBlack}, {2147483647, 0, kBlack}, {0, 2147483647, kBlack}},
                        {{0, 1, 2}, {0, 1, 1}}, 2);
         w.GradientFill({{-2147483647, -2147483647, kBlack}, {2147483647, 2147483647, kBlack}}, {{0, 1}}, 0);
       },
       kGoesOn},
      {"alpha blend with its bitmap past the record", [&](EmfWriter& w) {
         std::vector<uint32_t> body(25, 0);
         body[8] = 0x01FF0000;  // per-pixel alpha, constant 255
         body[19] = kHuge;      // offset of the header
         body[20] = 40;
         w.Words(114, body);
       },
       kGoesOn},
      {"record size not a multiple of 4", [&](EmfWriter& w) { w.Raw({43, 0, 0, 0, 10, 0, 0, 0, 0, 0}); }, kStops},
      {"record size below 8", [&](EmfWriter& w) { w.Raw({43, 0, 0, 0, 4, 0, 0, 0}); }, kStops},
      {"record size 0", [&](EmfWriter& w) { w.Raw({43, 0, 0, 0, 0, 0, 0, 0}); }, kStops},
      {"record size past the end", [&](EmfWriter& w) { w.Raw({43, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0x7F}); }, kStops},
  };
  for (const Case& c : cases) {
    EmfWriter w = FilledPage(kRed);
    w.Rectangle(0, 0, 2000, 2000).SaveDc();
    c.bad(w);
    w.RestoreDc(-1).SelectStock(8).CreateBrush(9, 0, kGreen).Select(9).SetMapMode(1);
    w.SetWorldTransform(1, 0, 0, 1, 0, 0).SelectClipRgn({}, 5).Rectangle(0, 0, 1000, 2000);
    const QImage img = Render(w.Finish(), c.outcome == kStops ? 13u : 0u);
    ExpectProbes(img, {{50, 100, c.outcome == kGoesOn ? kGreen : kRed}, {150, 100, kRed}}, c.name);
  }
}

TEST(EmfPlayer, TruncatedMetafileDrawsWhatItHasAndReportsIt) {
  EmfWriter w = FilledPage(kRed);
  w.Rectangle(0, 0, 1000, 1000).Rectangle(1000, 1000, 2000, 2000);
  std::vector<uint8_t> bytes = w.Finish();
  bytes.resize(bytes.size() - 20 - 12);  // cut inside the last rectangle
  const QImage img = Render(bytes, 13);
  ExpectProbes(img, {{50, 50, kRed}, {150, 150, kWhite}}, "truncated");
}

TEST(Dib, BmpFileImagesDecode) {
  const test::TestDib dib = test::MakeDib24({{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}});
  std::vector<uint8_t> file = {'B', 'M'};
  const uint32_t off = 14 + static_cast<uint32_t>(dib.info.size());
  const uint32_t total = off + static_cast<uint32_t>(dib.bits.size());
  for (uint32_t v : {total, 0u, off})
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(v >> (8 * i)));
  file.insert(file.end(), dib.info.begin(), dib.info.end());
  file.insert(file.end(), dib.bits.begin(), dib.bits.end());
  const QImage img = DecodeBmpFile(file);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(img.pixel(1, 0), qRgb(0, 255, 0));
  EXPECT_EQ(img.pixel(0, 1), qRgb(0, 0, 255));

  std::vector<uint8_t> bad = file;
  bad[10] = 0xFF;  // pixels past the end
  EXPECT_TRUE(DecodeBmpFile(bad).isNull());
  bad = file;
  bad[10] = 20;  // pixels inside the header
  EXPECT_TRUE(DecodeBmpFile(bad).isNull());
  bad = file;
  bad.resize(bad.size() - 1);  // short of the last row
  EXPECT_TRUE(DecodeBmpFile(bad).isNull());
  const std::vector<uint8_t> tiny = {'B', 'M', 0};
  EXPECT_TRUE(DecodeBmpFile(tiny).isNull());
}

}  // namespace
}  // namespace vel::gfx

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
