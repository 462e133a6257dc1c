// The page's work budget: hostile pages of every kind stop within it at the
// window's size and at the page bitmap's, and say they were cut short; the
// pages the other tests draw stay whole and far inside it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_player.h"
#include "platform/tests/emf_hostile_pages.h"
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

Played Play(const std::vector<uint8_t>& bytes, QSize size) {
  Played out;
  out.image = QImage(size, QImage::Format_RGB32);
  out.image.fill(Qt::white);
  const auto emf = EnhMetaFile::FromBytes(bytes);
  EXPECT_TRUE(emf.has_value());
  if (!emf) return out;
  QPainter painter(&out.image);
  out.result = PlayEnhMetaFile(painter, *emf, QRectF(QPointF(0, 0), QSizeF(size)), &out.report);
  return out;
}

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
  *os << test::HostilePages()[c.page].name << (c.bitmap ? " at the page bitmap's size" : " at 800 pixels wide");
}

class EmfBudgetHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(EmfBudgetHostile, StopsWithinTheBudgetAndSaysSo) {
  const test::HostilePage page = test::HostilePages()[GetParam().page];
  const std::vector<uint8_t> bytes = page.make();
  EXPECT_LE(bytes.size(), 1u << 20);
  const QSize size = GetParam().bitmap ? BitmapSize(bytes) : WideSize(bytes);
  const Played p = Play(bytes, size);
  EXPECT_EQ(p.result, 0u);
  EXPECT_LE(p.report.work, kEmfWorkBudget);
  EXPECT_TRUE(p.report.cut_short);
  EXPECT_FALSE(p.report.complete());
}

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  for (size_t i = 0; i < test::HostilePages().size(); ++i) cases.insert(cases.end(), {{i, false}, {i, true}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Pages, EmfBudgetHostile, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return test::HostilePages()[info.param.page].name + (info.param.bitmap ? "_bitmap" : "_wide");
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
  EXPECT_GE(b.report.work, 50 * (a.report.work - 20));
}

// The pages of the other tests and the fuzzers' seeds: drawn whole, within a
// small part of the budget.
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
  ASSERT_GT(pages.size(), 20u);
  for (const auto& [name, bytes] : pages) {
    for (const QSize size : {WideSize(bytes), BitmapSize(bytes)}) {
      SCOPED_TRACE(name + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
      const Played p = Play(bytes, size);
      EXPECT_FALSE(p.report.cut_short);
      EXPECT_LT(p.report.work, kEmfWorkBudget / 20);
      RecordProperty(name + "@" + std::to_string(size.width()), std::to_string(p.report.work));
    }
  }
}

}  // namespace
}  // namespace vel::gfx

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
