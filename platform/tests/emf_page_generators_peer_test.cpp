// The generated pages read by an independent renderer (emf2svg-conv, then
// rsvg-convert): the chart pages become pictures with their bars and markers
// in every panel, and the fuzzers' small variant of every hostile page is
// converted without an error, so that their records mean to another reader
// what they mean to ours.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>

#include "platform/testing/test_support.h"
#include "platform/tests/emf_chart_pages.h"
#include "platform/tests/emf_painter_pages.h"

namespace vel::test {
namespace {

class EmfPageGeneratorsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_REQUIRE_TOOL("emf2svg-conv");
    VEL_REQUIRE_TOOL("rsvg-convert");
  }
  // The peer's conversion of `bytes` to SVG, stopped after a minute, then to
  // a PNG `width` pixels wide when `width` is given.
  CommandResult Convert(const std::string& name, const std::vector<uint8_t>& bytes, int width = 0) {
    const auto emf = dir_ / (name + ".emf"), svg = dir_ / (name + ".svg"), png = dir_ / (name + ".png");
    WriteFileBytes(emf, bytes);
    std::string command = "timeout 60 emf2svg-conv -i " + ShellQuote(emf.string()) + " -o " + ShellQuote(svg.string());
    if (width > 0)
      command += " && timeout 60 rsvg-convert -b white -w " + std::to_string(width) + " -o " +
                 ShellQuote(png.string()) + " " + ShellQuote(svg.string());
    return RunCommand(command);
  }
  TempDir dir_;
};

// Pixels clearly not white nor the panels' light grey in the rectangle.
int Ink(const QImage& img, const QRect& r) {
  int n = 0;
  for (int y = std::max(0, r.top()); y <= std::min(img.height() - 1, r.bottom()); ++y)
    for (int x = std::max(0, r.left()); x <= std::min(img.width() - 1, r.right()); ++x) n += qGray(img.pixel(x, y)) < 200;
  return n;
}

TEST_F(EmfPageGeneratorsPeer, ChartPagesDrawEveryPanel) {
  constexpr int kWidth = 800;
  const double scale = double(kWidth) / kHostileW;
  for (const ChartPage& page : ChartPages()) {
    if (page.name.rfind("chart_", 0) != 0) continue;
    SCOPED_TRACE(page.name);
    const CommandResult r = Convert(page.name, page.make(), kWidth);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const QImage img(QString::fromStdString((dir_ / (page.name + ".png")).string()));
    ASSERT_FALSE(img.isNull());
    const int cols = page.name == "chart_histogram_grid" ? 3 : page.name == "chart_scatter_paths_y_up" ? 1 : 2;
    const int rows = page.name == "chart_histogram_grid" ? 7 : page.name == "chart_histograms" ? 3 : cols;
    for (const ChartPanel& p : ChartPanels(cols, rows, false)) {
      const QRect panel(QPoint(int(p.l * scale), int(p.t * scale)), QPoint(int(p.r * scale), int(p.b * scale)));
      EXPECT_GT(Ink(img, panel.adjusted(2, 2, -2, -2)), panel.width() * panel.height() / 50)
          << "panel at " << panel.x() << "," << panel.y();
    }
  }
}

TEST_F(EmfPageGeneratorsPeer, HostileSeedsAreReadable) {
  for (const HostilePage& page : EveryHostilePage()) {
    // The peer refuses every RLE8 bitmap as a corrupted record.
    if (page.name == "rle8_jumps") continue;
    SCOPED_TRACE(page.name);
    const CommandResult r = Convert(page.name, page.make_n(page.seed));
    EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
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
