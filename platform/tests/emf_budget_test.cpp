// The page's work budget: hostile pages of every kind stop within it at the
// window's size and at the page bitmap's, and say they were cut short; the
// pages the other tests draw, and the chart pages of a plotting program, stay
// whole and far inside it, also printed. Each kind of drawing is charged at
// least what the painter does for it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_device.h"
#include "platform/gfx/emf_player.h"
#include "platform/tests/emf_chart_pages.h"
#include "platform/tests/emf_hostile_pages.h"
#include "platform/tests/emf_painter_pages.h"
#include "platform/tests/emf_printed_pages.h"
#include "platform/tests/emf_text_pages.h"

namespace vel::gfx {
namespace {

using test::EmfWriter;
using test::Rgb;

struct Played {
  uint32_t result = 0;
  EmfPlayReport report;
  QImage image;
};

Played Play(const std::vector<uint8_t>& bytes, QSize size, const EmfPlayOptions& options = {}) {
  Played out;
  out.image = QImage(size, QImage::Format_RGB32);
  out.image.fill(Qt::white);
  const auto emf = EnhMetaFile::FromBytes(bytes);
  EXPECT_TRUE(emf.has_value());
  if (!emf) return out;
  QPainter painter(&out.image);
  out.result = PlayEnhMetaFile(painter, *emf, QRectF(QPointF(0, 0), QSizeF(size)), &out.report, options);
  return out;
}

// The page printed to a PDF file at `dpi` on A4, as the print road does.
EmfPlayReport Print(const std::vector<uint8_t>& bytes, int dpi) {
  QTemporaryDir dir;
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(dir.filePath("page.pdf"));
  printer.setResolution(dpi);
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setFullPage(true);
  EmfPlayReport report;
  const auto emf = EnhMetaFile::FromBytes(bytes);
  EXPECT_TRUE(emf.has_value());
  QPainter painter(&printer);
  if (emf) {
    EXPECT_EQ(PlayEnhMetaFile(painter, *emf, QRectF(printer.pageLayout().fullRectPixels(dpi)), &report), 0u);
  }
  return report;
}

// The page bitmap's size of the hostile and chart pages.
const QSize kBitmap(test::kHostileW / 2, test::kHostileH / 2);

// The window's width (height by the page's aspect), and the page bitmap's
// size: half the reference device.
QSize WideSize(const std::vector<uint8_t>& bytes) {
  const auto emf = EnhMetaFile::FromBytes(bytes);
  const EmfSize d = emf ? emf->header().device : EmfSize{1, 1};
  return QSize(800, std::max(1, static_cast<int>(800.0 * d.cy / std::max(1, d.cx))));
}
QSize BitmapSize(const std::vector<uint8_t>& bytes) {
  const auto emf = EnhMetaFile::FromBytes(bytes);
  const EmfSize d = emf ? emf->header().device : EmfSize{2, 2};
  return QSize(std::max(1, d.cx / 2), std::max(1, d.cy / 2));
}

// One hostile page at the window's width or at the page bitmap's size.
struct HostileCase {
  size_t page;
  bool bitmap;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << test::EveryHostilePage()[c.page].name << (c.bitmap ? " at the page bitmap's size" : " at 800 pixels wide");
}

class EmfBudgetHostile : public ::testing::TestWithParam<HostileCase> {};

// Each hostile page, none above 1 MB, plays without a fault (the sanitized
// build watches). The pages of unbounded records stop where their work passes
// the budget and say so; those whose records hide the painter's work are cut
// or drawn whole, which the bench times.
TEST_P(EmfBudgetHostile, StopsWithinTheBudgetAndSaysSo) {
  const test::HostilePage page = test::EveryHostilePage()[GetParam().page];
  const std::vector<uint8_t> bytes = page.make();
  EXPECT_LE(bytes.size(), 1u << 20);
  const QSize size = GetParam().bitmap ? BitmapSize(bytes) : WideSize(bytes);
  const Played p = Play(bytes, size);
  EXPECT_EQ(p.result, 0u);
  if (GetParam().page < test::HostilePages().size()) {
    EXPECT_TRUE(p.report.cut_short);
    EXPECT_FALSE(p.report.complete());
  }
  RecordProperty("work", std::to_string(p.report.work));
}

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  for (size_t i = 0; i < test::EveryHostilePage().size(); ++i) cases.insert(cases.end(), {{i, false}, {i, true}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Pages, EmfBudgetHostile, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return test::EveryHostilePage()[info.param.page].name +
                                  (info.param.bitmap ? "_bitmap" : "_wide");
                         });

// Once a record costs more than is left, neither it nor anything after it is
// drawn, though the records after it are cheap.
TEST(EmfBudget, NothingAfterTheRecordThatSpendsItIsDrawn) {
  EmfWriter w(test::kHostileW, test::kHostileH, 600);
  w.SelectStock(8).CreateBrush(1, 0, Rgb(0, 160, 0)).Select(1).Rectangle(0, 0, 1000, 1000);
  test::HostileRandom rnd;
  std::vector<test::EmfPoint> spread;
  for (int i = 0; i < 2399; ++i) spread.push_back({rnd.In(-32768, 32767), rnd.In(-32768, 32767)});
  w.CreateBrush(2, 0, Rgb(255, 0, 0)).Select(2).Poly16(86, spread);
  w.Select(1).Rectangle(2000, 2000, 3000, 3000);
  const std::vector<uint8_t> bytes = w.Finish();
  const Played p = Play(bytes, WideSize(bytes));
  EXPECT_TRUE(p.report.cut_short);
  EXPECT_EQ(p.image.pixel(50, 50), qRgb(0, 160, 0));     // before: drawn
  EXPECT_EQ(p.image.pixel(400, 400), qRgb(255, 255, 255));  // after: not drawn
  for (int y = 0; y < p.image.height(); y += 7)
    for (int x = 0; x < p.image.width(); x += 7) ASSERT_NE(p.image.pixel(x, y), qRgb(255, 0, 0)) << x << "," << y;
}

// Every string of a PolyTextOut is charged by its own length, also when the
// strings share their characters.
TEST(EmfBudget, StringsSharingTheirCharactersAreChargedEach) {
  auto page = [](uint32_t strings) {
    EmfWriter w(test::kHostileW, test::kHostileH, 600);
    w.CreateFont(1, -60, u"Arial").Select(1);
    w.Bytes(test::kPolyTextOutW, test::SharedPolyTextRecordBody(strings, 200));
    return w.Finish();
  };
  const std::vector<uint8_t> one = page(1), many = page(50);
  const Played a = Play(one, WideSize(one)), b = Play(many, WideSize(many));
  ASSERT_FALSE(b.report.cut_short);
  EXPECT_GE(b.report.work, 45 * a.report.work);
}

// The pages of the other tests, the fuzzers' seeds and the chart pages: drawn
// whole, within a quarter of the budget at the page bitmap's size.
TEST(EmfBudget, RealPagesDrawWholeFarInsideTheBudget) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> pages;
  for (const auto& page : test::TextAfterShapePages()) pages.emplace_back(page.name, test::BuildTextPage(page, true));
  for (const auto& page : test::PrintedPages()) {
    QRect bounds;
    pages.emplace_back(page.name, test::BuildPrintedPage(page, 0, &bounds));
  }
  for (const char* folder : {"platform/tests/fuzz/corpus/emf", "app/tests/fuzz/corpus/page_bitmap"})
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VEL_SOURCE_DIR) / folder)) {
      if (entry.path().extension() != ".emf" || entry.path().filename().string().rfind("hostile_", 0) == 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      pages.emplace_back(entry.path().filename().string(),
                         std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  for (const auto& page : test::ChartPages()) pages.emplace_back(page.name, page.make());
  ASSERT_GT(pages.size(), 20u);
  for (const auto& [name, bytes] : pages) {
    for (const QSize size : {WideSize(bytes), BitmapSize(bytes)}) {
      SCOPED_TRACE(name + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
      const Played p = Play(bytes, size);
      EXPECT_FALSE(p.report.cut_short);
      EXPECT_LT(p.report.work, kEmfWorkBudget / 4);
      RecordProperty(name + "@" + std::to_string(size.width()), std::to_string(p.report.work));
    }
  }
}

// The chart pages and the printed fixture pages printed to PDF: whole at
// every resolution, and charged alike at each (a vector engine's work does
// not grow with the dots).
TEST(EmfBudget, RealPagesPrintWholeAtEveryResolution) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> pages;
  for (const auto& page : test::ChartPages()) pages.emplace_back(page.name, page.make());
  for (const auto& page : test::PrintedPages()) {
    QRect bounds;
    pages.emplace_back(page.name, test::BuildPrintedPage(page, 0, &bounds));
  }
  for (const auto& [name, bytes] : pages) {
    uint64_t at_300 = 0;
    for (const int dpi : {300, 600, 1200}) {
      SCOPED_TRACE(name + " at " + std::to_string(dpi) + " dpi");
      const EmfPlayReport printed = Print(bytes, dpi);
      EXPECT_TRUE(printed.complete());
      if (dpi == 300) at_300 = printed.work;
      EXPECT_LT(printed.work, at_300 * 3 / 2);
    }
  }
}

// Forty page-sized fills and then a small black square: the square is there
// at the page bitmap's size.
TEST(EmfBudget, FortyPageFillsKeepTheSquareAfterThem) {
  const auto pages = test::ChartPages();
  const auto page = std::find_if(pages.begin(), pages.end(),
                                 [](const auto& p) { return p.name == "forty_page_fills_then_square"; });
  ASSERT_NE(page, pages.end());
  const Played p = Play(page->make(), kBitmap);
  EXPECT_TRUE(p.report.complete());
  EXPECT_EQ(p.image.pixel(kBitmap.width() / 2, kBitmap.height() / 2), qRgb(0, 0, 0));
}

// Setting a clip of one rectangle costs a constant, whatever its area: a
// chart page sets one before each series.
TEST(EmfBudget, OneRectangleClipCostsAConstant) {
  auto page = [](int clips) {
    EmfWriter w(test::kHostileW, test::kHostileH, 600);
    w.CreateBrush(1, 0, Rgb(0, 120, 0)).Select(1).SelectStock(8);
    for (int i = 0; i < clips; ++i)
      w.SelectClipRgn({{0, 0, test::kHostileW, test::kHostileH}}, 5).Rectangle(0, 0, 10, 10);
    return w.Finish();
  };
  for (const QSize size : {QSize(800, 1044), kBitmap}) {
    const uint64_t one = Play(page(1), size).report.work, many = Play(page(43), size).report.work;
    EXPECT_LT(many - one, 42 * 5 * (kWorkPerRegionRect + kWorkPerClipRect)) << size.width();
  }
}

// A clip of 223 stripes becomes one rectangle per stripe and row at the page
// bitmap's size: more than the painter's integer arithmetic holds. The page
// is drawn through a mask, stripe by stripe, without a fault.
TEST(EmfBudget, StripeClipDrawsThroughAMask) {
  const auto pages = test::PainterWorkPages();
  const auto page =
      std::find_if(pages.begin(), pages.end(), [](const auto& p) { return p.name == "stripe_clip_fill"; });
  ASSERT_NE(page, pages.end());
  const std::vector<uint8_t> bytes = page->make();
  for (const QSize size : {QSize(800, 1044), kBitmap}) {
    const Played p = Play(bytes, size);
    EXPECT_EQ(p.result, 0u);
    EXPECT_TRUE(p.report.complete()) << size.width();
    // Stripes 22 device pixels apart and 11 wide: at half size, 11 and 5.5.
    const double period = 22.0 * size.width() / test::kHostileW;
    for (int k = 1; k < 200; k += 37) {
      const int stripe = static_cast<int>(k * period + period / 4), gap = static_cast<int>(k * period + 3 * period / 4);
      EXPECT_EQ(p.image.pixel(stripe, size.height() / 2), qRgb(0, 120, 0)) << size.width() << " stripe " << k;
      EXPECT_EQ(p.image.pixel(gap, size.height() / 2), qRgb(255, 255, 255)) << size.width() << " gap " << k;
    }
  }
}

// A clip of many stripes is walked span by span on each row drawn under it:
// lines under a clip of 100 stripes cost at least the stripes they pass.
TEST(EmfBudget, DrawingUnderAClipOfManyRectanglesIsChargedItsSpans) {
  auto page = [](bool stripes) {
    EmfWriter w(test::kHostileW, test::kHostileH, 600);
    if (stripes)
      for (int i = 0; i < 100; ++i) w.ExcludeClip(i * 40, 0, i * 40 + 20, test::kHostileH);
    for (int i = 0; i < 1000; ++i) w.MoveTo(4000, i * 6).LineTo(4001, i * 6);
    return w.Finish();
  };
  const uint64_t plain = Play(page(false), kBitmap).report.work, striped = Play(page(true), kBitmap).report.work;
  EXPECT_GE(striped - plain, 1000u * 100 * kWorkPerClipSpan);
}

// Glyphs are charged at the size they are drawn: in the compatible mode a
// transform a hundredth across and a hundred times up draws upright glyphs a
// hundred times taller, and is charged as a font that tall is, not by the
// area the transform keeps (one).
TEST(EmfBudget, GlyphsAreChargedAtTheirDrawnSize) {
  // What ten more glyphs cost: the font's opening is charged to both pages.
  auto glyphs = [](float sx, float sy, int32_t height) {
    uint64_t work[2];
    for (const int n : {10, 20}) {
      EmfWriter w(test::kHostileW, test::kHostileH, 600);
      w.SetWorldTransform(sx, 0, 0, sy, 0, 0).SetBkMode(1).CreateFont(1, -height, u"Arial").Select(1);
      test::TextRecord(w, 100, 10, std::u16string(size_t(n), u'a'), std::vector<int32_t>(size_t(n), 10), 1);
      work[n / 10 - 1] = Play(w.Finish(), kBitmap).report.work;
    }
    return work[1] - work[0];
  };
  const uint64_t plain = glyphs(1, 1, 20), tall = glyphs(1, 1, 2000), stretched = glyphs(0.01f, 100, 20);
  EXPECT_GT(stretched, 100 * plain);
  EXPECT_GT(stretched, tall / 2);
}

// An image is charged by the size its own data declares: a PNG inside a
// bitmap whose header says one pixel, by the PNG's header.
TEST(EmfBudget, ImagesAreChargedByTheirOwnHeader) {
  EmfWriter w(test::kHostileW, test::kHostileH, 600);
  w.StretchDiBits(0, 0, 100, 100, test::PngInTinyDib(2000), 0, 0, 2000, 2000);
  const Played p = Play(w.Finish(), QSize(800, 1044));
  EXPECT_GE(p.report.work, 2000u * 2000);
}

// A page cancelled or past its processor time stops at its next step and
// says so; the time is the backstop of any charge the budget gets wrong.
TEST(EmfBudget, CancelAndTheCpuBackstopStopThePage) {
  EmfWriter w(test::kHostileW, test::kHostileH, 600);
  for (int i = 0; i < 200; ++i) w.Rectangle(i, i, i + 10, i + 10);
  const std::vector<uint8_t> bytes = w.Finish();
  EXPECT_TRUE(Play(bytes, kBitmap).report.complete());
  EmfPlayOptions no_time;
  no_time.cpu_seconds = 0;
  const Played out_of_time = Play(bytes, kBitmap, no_time);
  EXPECT_TRUE(out_of_time.report.cut_short);
  EXPECT_FALSE(out_of_time.report.cancelled);
  const std::atomic<bool> stop{true};
  EmfPlayOptions cancelled;
  cancelled.cancel = &stop;
  const Played c = Play(bytes, kBitmap, cancelled);
  EXPECT_TRUE(c.report.cancelled);
  EXPECT_EQ(c.report.work, 0u);
}

// Caps that leave content out (the depth of saved states, the elements of
// saved paths) say the page is cut short.
TEST(EmfBudget, CapsThatLeaveContentOutCutThePage) {
  EmfWriter deep(test::kHostileW, test::kHostileH, 600);
  for (int i = 0; i < 1100; ++i) deep.SaveDc();
  EXPECT_TRUE(Play(deep.Finish(), QSize(800, 1044)).report.cut_short);
  EmfWriter paths(test::kHostileW, test::kHostileH, 600);
  std::vector<test::EmfPoint> points;
  for (int i = 0; i < 200000; ++i) points.push_back({i % 2000, i / 100});
  paths.BeginPath().Poly16(87, points);
  for (int i = 0; i < 6; ++i) paths.SaveDc();
  EXPECT_TRUE(Play(paths.Finish(), QSize(800, 1044)).report.cut_short);
}

}  // namespace
}  // namespace vel::gfx

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
