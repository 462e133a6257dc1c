// The EMF player against an independent renderer (emf2svg-conv, then
// rsvg-convert): pages whose text follows filled shapes show each line's ink
// in the same place, and pages whose header holds a description cover the
// same area.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>

#include "platform/testing/test_support.h"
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

}  // namespace
}  // namespace vel::test

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
