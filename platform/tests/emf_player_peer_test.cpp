// The EMF player against an independent renderer (emf2svg-conv, then
// rsvg-convert): pages whose text follows filled shapes show each line's ink
// in the same place, pages whose header holds a description cover the same
// area, drawings under a clip region and alpha-blended bitmaps agree.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <functional>

#include "platform/testing/test_support.h"
#include "platform/tests/emf_printed_pages.h"
#include "platform/tests/emf_text_pages.h"

namespace vel::test {
namespace {

// The peer's picture of the metafile at side x side pixels on white.
QImage PeerImage(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes, int side) {
  const auto emf = dir / (name + ".emf"), svg = dir / (name + ".svg"), png = dir / (name + ".png");
  WriteFileBytes(emf, bytes);
  const CommandResult r = RunCommand("emf2svg-conv -i " + ShellQuote(emf.string()) + " -o " +
                                     ShellQuote(svg.string()) + " && rsvg-convert -b white -w " +
                                     std::to_string(side) + " -h " + std::to_string(side) + " -o " +
                                     ShellQuote(png.string()) + " " + ShellQuote(svg.string()));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return QImage(QString::fromStdString(png.string()));
}

class EmfPlayerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_REQUIRE_TOOL("emf2svg-conv");
    VEL_REQUIRE_TOOL("rsvg-convert");
  }
  TempDir dir_;
};

TEST_F(EmfPlayerPeer, TextAfterFilledShapesStandsWhereThePeerDrawsIt) {
  int n = 0;
  for (const TextPage& page : TextAfterShapePages()) {
    SCOPED_TRACE(page.name);
    const std::vector<uint8_t> bytes = BuildTextPage(page, true);
    const QImage ours = PlayToImage(bytes, kTextPageSide);
    const QImage peer = PeerImage(dir_, "page" + std::to_string(n++), bytes, kTextPageSide);
    ASSERT_FALSE(peer.isNull());
    for (const TextLine& line : page.lines) {
      const QRect mine = InkBox(ours, line.colour), theirs = InkBox(peer, line.colour);
      ASSERT_FALSE(theirs.isEmpty()) << "the peer drew no text at " << line.x << "," << line.y;
      ASSERT_FALSE(mine.isEmpty()) << "no text at " << line.x << "," << line.y;
      // The same face at the same size: the ink agrees to a few pixels in
      // place and a tenth in width.
      EXPECT_NEAR(mine.left(), theirs.left(), line.height / 8.0);
      EXPECT_NEAR(mine.top(), theirs.top(), line.height / 8.0);
      EXPECT_NEAR(mine.bottom(), theirs.bottom(), line.height / 8.0);
      EXPECT_NEAR(mine.width(), theirs.width(), theirs.width() / 10.0);
    }
  }
}

TEST_F(EmfPlayerPeer, PagesWithADescriptionCoverTheAreaThePeerCovers) {
  constexpr int kSide = 200;
  for (const uint32_t at : {88u, 108u}) {
    SCOPED_TRACE(at);
    EmfWriter w(kTextPageSide, kTextPageSide, 600);
    w.Description(u"Metafile Companion", at);
    w.SelectStock(8).CreateBrush(1, 0, Rgb(0, 160, 0)).Select(1).Rectangle(0, 0, kTextPageSide, kTextPageSide);
    w.CreateBrush(2, 0, Rgb(255, 0, 0)).Select(2).Rectangle(1800, 1800, kTextPageSide, kTextPageSide);
    const std::vector<uint8_t> bytes = w.Finish();
    const QImage ours = PlayToImage(bytes, kSide);
    const QImage peer =
        PeerImage(dir_, "described" + std::to_string(at), bytes, kSide).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(peer.isNull());
    int differ = 0;
    for (int y = 2; y < kSide; y += 7)
      for (int x = 2; x < kSide; x += 7) {
        const QRgb a = ours.pixel(x, y), b = peer.pixel(x, y);
        const int distance =
            std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        if (distance > 60) ++differ;
      }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(ours.pixel(kSide - 5, kSide - 5), qRgb(255, 0, 0));
  }
}

// Pixels of `ours` and `peer` (sampled every 7 pixels) whose colours differ
// by more than a small tolerance.
int DifferingSamples(const QImage& ours, const QImage& peer_image) {
  const QImage peer = peer_image.convertToFormat(QImage::Format_RGB32);
  int differ = 0;
  for (int y = 2; y < ours.height(); y += 7)
    for (int x = 2; x < ours.width(); x += 7) {
      const QRgb a = ours.pixel(x, y), b = peer.pixel(x, y);
      if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 60) ++differ;
    }
  return differ;
}

// A bitmap, and a fill in transparent mode, after clipping was switched off
// and a region of two rectangles selected: nothing of them outside the
// region. The peer honours single clip rectangles but no regions, so it draws
// the same picture from each rectangle in turn, and both pictures must agree.
TEST_F(EmfPlayerPeer, DrawingsAfterAClipRegionOfTwoRectanglesMatchThePeer) {
  constexpr int kSide = 200;
  const std::vector<std::vector<int32_t>> region = {{200, 200, 1000, 1000}, {1000, 1000, 1800, 1600}};
  const TestDib blue = MakeDib24({{0x0000FF, 0x00A000}, {0x00A000, 0x0000FF}});
  struct Drawing {
    const char* name;
    std::function<void(EmfWriter&)> draw;
  };
  const std::vector<Drawing> drawings = {
      {"bitmap", [&](EmfWriter& w) { w.StretchDiBits(0, 0, 2000, 2000, blue, 0, 0, 2, 2); }},
      {"fill in transparent mode", [](EmfWriter& w) {
         w.SetBkMode(1).CreateBrush(2, 0, Rgb(200, 0, 0)).Select(2).Rectangle(0, 0, 2000, 2000);
       }},
  };
  int n = 0;
  for (const Drawing& d : drawings) {
    SCOPED_TRACE(d.name);
    // Ours: a clip, a drawing, clipping switched off, a drawing, then the region.
    EmfWriter w(2000, 2000, 600);
    w.SelectStock(8).CreateBrush(1, 0, Rgb(0, 0, 0)).Select(1);
    w.IntersectClip(0, 0, 100, 100).Rectangle(0, 0, 50, 50).SelectClipRgn({}, 5).Rectangle(0, 0, 50, 50);
    w.SelectClipRgn(region, 5);
    d.draw(w);
    const QImage ours = PlayToImage(w.Finish(), kSide);
    // The peer's: the same first drawings, then the drawing clipped to each rectangle.
    EmfWriter p(2000, 2000, 600);
    p.SelectStock(8).CreateBrush(1, 0, Rgb(0, 0, 0)).Select(1);
    p.IntersectClip(0, 0, 100, 100).Rectangle(0, 0, 50, 50).SelectClipRgn({}, 5).Rectangle(0, 0, 50, 50);
    for (const auto& r : region) {
      p.SaveDc().IntersectClip(r[0], r[1], r[2], r[3]);
      d.draw(p);
      p.RestoreDc(-1);
    }
    const QImage peer = PeerImage(dir_, "clipped" + std::to_string(n++), p.Finish(), kSide);
    ASSERT_FALSE(peer.isNull());
    EXPECT_EQ(DifferingSamples(ours, peer), 0);
    // Outside the region the page stays white.
    for (const QPoint at : {QPoint(150, 50), QPoint(50, 150), QPoint(10, 190), QPoint(190, 190)})
      EXPECT_EQ(ours.pixel(at), qRgb(255, 255, 255)) << at.x() << "," << at.y();
  }
}

// An alpha-blended bitmap whose pixels are opaque or clear, with per-pixel
// alpha, is drawn as the peer draws it. The peer draws no gradient fills,
// leaves out the constant alpha and takes translucent pixels as not
// premultiplied; those follow the platform's documented rule and are
// checked by the unit tests.
TEST_F(EmfPlayerPeer, AlphaBlendedOpaqueAndClearPixelsMatchThePeer) {
  constexpr int kSide = 200;
  EmfWriter w(2000, 2000, 600);
  w.SelectStock(8).CreateBrush(1, 0, Rgb(0, 0, 255)).Select(1).Rectangle(0, 0, 2000, 2000);
  const TestDib pixels = MakeDib32({{0xFFFF0000, 0x00000000}, {0x00000000, 0xFF00A000}});
  w.AlphaBlend(200, 200, 1600, 1600, pixels, 0, 0, 2, 2, 255, true);
  const std::vector<uint8_t> bytes = w.Finish();
  const QImage ours = PlayToImage(bytes, kSide);
  const QImage peer = PeerImage(dir_, "alpha", bytes, kSide);
  ASSERT_FALSE(peer.isNull());
  EXPECT_EQ(DifferingSamples(ours, peer), 0);
  EXPECT_EQ(ours.pixel(50, 50), qRgb(255, 0, 0));
  EXPECT_EQ(ours.pixel(150, 50), qRgb(0, 0, 255));
}

// A vertical axis title under a mapping whose y axis runs up, turned by 900
// and 2700, in both graphics modes: our ink stays inside the box its record
// gives and reads the way the peer's does. The system turns TrueType text with
// the page's coordinate system; the peer does so for a y-up anisotropic
// mapping but turns it the device's way under MM_LOMETRIC, where we follow the
// system and read the other way.
TEST_F(EmfPlayerPeer, TurnedAxisTitlesReadTheWayThePeerReadsThem) {
  struct Case {
    const char* mapping;
    std::function<void(EmfWriter&)> records;
    QTransform to_device;
    QPoint anchor;  // logical
    bool peer_follows_the_system;
  };
  const std::vector<Case> mappings = {
      {"anisotropic, negative window extent", YUpAnisotropic, kYUp, {500, 800}, true},
      {"MM_LOMETRIC", [](EmfWriter& w) { w.SetMapMode(2); }, kLoMetric, {420, -680}, false},
  };
  constexpr int kSide = 800;
  int n = 0;
  for (const Case& c : mappings)
    for (const int32_t escapement : {900, 2700})
      for (const uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(std::string(c.mapping) + ", escapement " + std::to_string(escapement) + ", graphics mode " +
                     std::to_string(mode));
        // Baseline alignment: the peer places a turned top-aligned cell by
        // its unturned ascent.
        const PrintedPage page{c.mapping, c.records, c.to_device,
                               {{kExtTextOutW, mode, c.anchor.x(), c.anchor.y(), 48, escapement, 24,
                                 u"Wartość netto"}}};
        QRect bounds;
        const std::vector<uint8_t> bytes = BuildPrintedPage(page, 0, &bounds);
        const QImage ours = PlayToImage(bytes, kSide);
        const QImage peer = PeerImage(dir_, "turned" + std::to_string(n++), bytes, kSide);
        ASSERT_FALSE(peer.isNull());
        const QRect mine = InkBox(ours, kInk), theirs = InkBox(peer, kInk);
        ASSERT_FALSE(theirs.isEmpty()) << "the peer drew no text";
        ASSERT_FALSE(mine.isEmpty()) << "no text drawn";
        EXPECT_EQ(InkOutsideBounds(bytes, bounds, ours, mine), "");
        // Up or down the page from the anchor: where the middle of the ink lies.
        const double anchor_y = c.to_device.map(QPointF(c.anchor)).y() * kSide / kPrintedSide;
        const bool ours_up = mine.center().y() < anchor_y, peers_up = theirs.center().y() < anchor_y;
        EXPECT_GE(mine.height(), 3 * mine.width()) << "not turned";
        EXPECT_EQ(ours_up, c.peer_follows_the_system ? peers_up : !peers_up);
        EXPECT_NEAR(mine.height(), theirs.height(), theirs.height() / 10.0);
      }
}

// The caption after a plotting program's marker and the axis label after a
// chart's clipped plot, each drawn after a RestoreDC: our ink lies inside the
// box its record gives and where the peer puts it, on the pages the peer
// draws (the others are held to their bounds by the unit tests). The peer
// spaces a turned label its own way: along the run only its length is compared.
TEST_F(EmfPlayerPeer, TextAfterARestoredStateStandsWhereThePeerDrawsIt) {
  constexpr int kSide = 800;
  int n = 0;
  for (const RestoredStatePage& restored : RestoredStatePages()) {
    if (!restored.peer_draws_it) continue;
    const PrintedPage& page = restored.page;
    SCOPED_TRACE(page.name);
    QRect bounds;
    const std::vector<uint8_t> bytes = BuildPrintedPage(page, 0, &bounds);
    const QImage ours = PlayToImage(bytes, kSide);
    const QImage peer = PeerImage(dir_, "restored" + std::to_string(n++), bytes, kSide);
    ASSERT_FALSE(peer.isNull());
    const QRect mine = InkBox(ours, kInk), theirs = InkBox(peer, kInk);
    ASSERT_FALSE(theirs.isEmpty()) << "the peer drew no text";
    ASSERT_FALSE(mine.isEmpty()) << "no text drawn";
    EXPECT_EQ(InkOutsideBounds(bytes, bounds, ours, mine), "");
    const bool across_is_y = theirs.width() > theirs.height();
    const double thickness = std::min(theirs.width(), theirs.height());
    EXPECT_NEAR(across_is_y ? mine.center().y() : mine.center().x(),
                across_is_y ? theirs.center().y() : theirs.center().x(), std::max(3.0, thickness / 4));
    if (across_is_y) {
      EXPECT_NEAR(mine.left(), theirs.left(), 4);
    }
    const double length = std::max(theirs.width(), theirs.height());
    EXPECT_NEAR(std::max(mine.width(), mine.height()), length, length / 10.0);
  }
}

// Glyph indexes in the face of their own font file, and ANSI text in the
// Central European code page: our ink stands where the peer's does. The peer
// leaves out the letters it cannot decode from Windows-1250; its ink covers the
// start of ours.
TEST_F(EmfPlayerPeer, GlyphIndexAndAnsiTextStandWhereThePeerDrawsThem) {
  const QString text = QString::fromUtf8("Zażółć gęślą jaźń");
  for (const uint32_t type : {kExtTextOutW, kExtTextOutA}) {
    SCOPED_TRACE(type == kExtTextOutW ? "glyph indexes" : "ANSI");
    const PrintedPage page{"glyphs", [](EmfWriter&) {}, QTransform(),
                           {{type, 1, 200, 400, 100, 0, 0, text.toStdU16String(), type == kExtTextOutW}}};
    QRect bounds;
    const std::vector<uint8_t> bytes = BuildPrintedPage(page, 0, &bounds);
    const QImage ours = PlayToImage(bytes, 1000);
    const QImage peer = PeerImage(dir_, type == kExtTextOutW ? "glyphs" : "ansi", bytes, 1000);
    ASSERT_FALSE(peer.isNull());
    const QRect mine = InkBox(ours, kInk), theirs = InkBox(peer, kInk);
    ASSERT_FALSE(theirs.isEmpty()) << "the peer drew no text";
    ASSERT_FALSE(mine.isEmpty()) << "no text drawn";
    EXPECT_NEAR(mine.left(), theirs.left(), 3);
    EXPECT_NEAR(mine.bottom(), theirs.bottom(), 3);
    if (type == kExtTextOutW) {
      EXPECT_NEAR(mine.top(), theirs.top(), 3);
      EXPECT_NEAR(mine.width(), theirs.width(), theirs.width() / 20.0);
    } else {
      EXPECT_LE(mine.top(), theirs.top() + 1);  // the accents over Ż and ó
      EXPECT_GE(mine.right(), theirs.right());
    }
  }
}

}  // namespace
}  // namespace vel::test

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
