// The real program on a virtual display shows a printed page as its records
// draw it: a page whose header holds its description where the header's
// extensions would be, covered in one colour with a mark in its bottom-right
// corner, and text right after filled shapes (a box, and inside a saved,
// clipped state, a shape filled with the null pen); and a printed job's chart
// page whose y axis runs up, with a turned axis title and text by glyph index.
// The page is found on the screen by its colour; the mark must sit in its
// corner and each text's ink in the cell or the box its record gives.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <algorithm>
#include <functional>

#include "app/kdoc_document.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/tests/page_drawing.h"
#include "app/tests/window_layout.h"
#include "app/tests/xvfb_fixture.h"
#include "platform/tests/emf_hostile_pages.h"
#include "platform/tests/emf_printed_pages.h"
#include "platform/tests/emf_text_pages.h"

namespace vel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Rgb;
using test::TextLine;

constexpr int kPageW = 500, kPageH = 350;  // pixels at 100 dpi
constexpr uint32_t kPaper = Rgb(250, 246, 226), kMark = Rgb(0, 100, 80);

QRgb ScreenRgb(uint32_t colorref) { return qRgb(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF); }

// The box around the pixels of exactly this colour.
QRect ColourBox(const QImage& img, uint32_t colorref) {
  const QRgb want = ScreenRgb(colorref);
  QRect box;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.pixel(x, y) & 0xFFFFFF) == (want & 0xFFFFFF)) box |= QRect(x, y, 1, 1);
  return box;
}

class PageOnXvfbTest : public xvfb::ProgramOnXvfb {
 protected:
  // The screen once the program shows `document`'s page, covered in the paper
  // colour; `page` gets where the page is on it.
  QImage ShownPage(const fs::path& document, QRect* page) {
    StartDisplay();
    const std::string window = StartProgram(document);
    EXPECT_FALSE(window.empty());
    if (window.empty()) return {};
    Xdotool("mousemove 0 0");  // the pointer off the page
    // A loaded machine shows the window before its page: look again for a
    // while. The picture is named for the test: tests run side by side.
    const std::string shot = std::string("page_") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                             "_xvfb.png";
    QImage screen = Screen(shot);
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         ColourBox(screen, kPaper).width() < 100 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      screen = Screen(shot);
    }
    *page = ColourBox(screen, kPaper);
    return screen;
  }
};

TEST_F(PageOnXvfbTest, PrintedPageShowsItsTextWhereItsRecordsPutItOnTheWholeFrame) {
  const TextLine title{120, 120, 32, test::kTextRed, u"Umowa najmu"};
  const TextLine footer{50, 230, 32, test::kTextBlue, u"Strona 1 z 3"};
  test::EmfWriter w(kPageW, kPageH, 100);
  w.Description(u"Metafile Companion", 88);
  w.SelectStock(8).CreateBrush(1, 0, kPaper).Select(1).Rectangle(0, 0, kPageW, kPageH);
  w.CreateBrush(2, 0, kMark).Select(2).Rectangle(kPageW - 30, kPageH - 30, kPageW, kPageH);
  w.SelectStock(7).CreateBrush(3, 0, Rgb(200, 200, 200)).Select(3).Rectangle(40, 30, 460, 100);
  test::WriteLine(w, 4, title);
  w.SetBkMode(2).SaveDc().IntersectClip(30, 200, 470, 300).SelectStock(8).Ellipse(300, 210, 460, 290);
  test::WriteLine(w, 5, footer);
  w.RestoreDc(-1);

  const fs::path cab = env / "page.kdoc";
  fs::create_directories(env / "pages");
  test::WriteCabinet(cab, env / "pages", {{"00001.emf", w.Finish()}});
  QRect page;
  const QImage screen = ShownPage(cab, &page);
  ASSERT_GE(page.width(), 100) << "no page shown";
  // The page at the program's first zoom: a hundredth of a millimetre of the
  // frame is 0.04 pixels.
  EXPECT_NEAR(page.width(), kPageW * 25.4 * 0.04, 3);
  EXPECT_NEAR(page.height(), kPageH * 25.4 * 0.04, 3);
  const double s = page.width() / double(kPageW);
  const QRect mark = ColourBox(screen, kMark);
  EXPECT_FALSE(mark.isEmpty()) << "the page's corner is not shown";
  if (!mark.isEmpty()) {
    EXPECT_NEAR(mark.right(), page.right(), 2);
    EXPECT_NEAR(mark.bottom(), page.bottom(), 2);
    EXPECT_NEAR(mark.width(), 30 * s, 2);
  }

  const QImage shown = screen.copy(page);
  for (const TextLine& line : {title, footer}) {
    const QRect ink = test::InkBox(shown, line.colour);
    ASSERT_FALSE(ink.isEmpty()) << "no text at " << line.x << "," << line.y;
    const QRect cell = line.Cell();
    const QRect on_screen(QPoint(int(cell.left() * s) - 2, int(cell.top() * s) - 2),
                          QPoint(int(cell.right() * s) + 2, int(cell.bottom() * s) + 2));
    EXPECT_TRUE(on_screen.contains(ink)) << "ink at " << ink.x() << "," << ink.y() << " " << ink.width() << "x"
                                         << ink.height() << " for text at " << line.x << "," << line.y;
    EXPECT_GE(ink.width(), int(line.height * s * line.text.size() / 3)) << "letters piled up";
  }
}

// A container of bitmap pages, as a printer set to keep its pages as BMP
// makes it: the shipped program lays the page out from the bitmap's header
// and shows it once it is decoded, whole, its mark in its corner.
TEST_F(PageOnXvfbTest, BitmapPageIsShownWhole) {
  ASSERT_EQ(WriteRegString(platform::RegHive::kLocalMachine, kMachineKey, kValueGraphicsFormat, "BMP"), 0u);
  QImage bitmap(kPageW, kPageH, QImage::Format_RGB32);
  bitmap.fill(ScreenRgb(kPaper));
  for (int y = kPageH - 30; y < kPageH; ++y)
    for (int x = kPageW - 30; x < kPageW; ++x) bitmap.setPixel(x, y, ScreenRgb(kMark));
  const fs::path cab = env / "bitmap.kdoc";
  fs::create_directories(env / "bitmap");
  test::WriteCabinet(cab, env / "bitmap", {{"00001.bmp", test::BmpFileOf(bitmap)}});
  QRect page;
  const QImage screen = ShownPage(cab, &page);
  ASSERT_GE(page.width(), 100) << "no page shown";
  const QRect mark = ColourBox(screen, kMark);
  ASSERT_FALSE(mark.isEmpty()) << "the page's corner is not shown";
  const QRect whole = page | mark;
  EXPECT_NEAR(double(whole.width()) / whole.height(), double(kPageW) / kPageH, 0.02);
  EXPECT_NEAR(mark.right(), whole.right(), 1);
  EXPECT_NEAR(mark.bottom(), whole.bottom(), 1);
  EXPECT_NEAR(mark.width(), 30.0 * whole.width() / kPageW, 2);
}

// A chart printed with its y axis running up: the vertical axis title, turned
// by 2700 (up the page under that mapping, as the system turns TrueType text),
// and the chart's title written by glyph index, as many print paths write it.
// The printed job becomes a container as the program makes it; each text's
// ink lies inside the box its record gives, the title reads up the page.
TEST_F(PageOnXvfbTest, PrintedChartShowsItsTurnedAxisTitleAndGlyphIndexTextAsPrinted) {
  const test::PrintedPage chart{
      "chart",
      [](test::EmfWriter& w) {
        w.SetMapMode(8).SetWindowExt(kPageW, -kPageH).SetViewportExt(kPageW, kPageH).SetViewportOrg(0, kPageH);
      },
      QTransform(1, 0, 0, -1, 0, kPageH),
      {{test::kExtTextOutW, 1, 40, 60, 28, 2700, 0, u"Przychody (zł)"},
       {test::kExtTextOutW, 1, 150, 300, 28, 0, 0, u"Sprzedaż 2024", true}}};
  const uint32_t colours[] = {test::kTextRed, test::kTextBlue};
  test::EmfWriter w(kPageW, kPageH, 100);
  w.SelectStock(8).CreateBrush(1, 0, kPaper).Select(1).Rectangle(0, 0, kPageW, kPageH).SetBkMode(1);
  chart.mapping(w);
  QRect bounds[2];
  for (size_t i = 0; i < 2; ++i)
    test::WritePrintedText(w, chart, chart.texts[i], static_cast<uint32_t>(2 + i), colours[i], &bounds[i]);
  test::WriteFileBytes(env / "chart.kdsc", test::PageStream({w.Finish()}));
  {
    CMessageTable catalog(kLangIdPolish);
    ScriptedPrompt prompt;
    CSignedDocObj job(catalog, prompt);
    ASSERT_EQ(job.Open((env / "chart.kdsc").string(), 0), 0u) << job.error_text();
  }
  QRect page;
  const QImage screen = ShownPage(env / "chart.kdoc", &page);
  ASSERT_GE(page.width(), 100) << "no page shown";
  const double s = page.width() / double(kPageW);
  const QImage shown = screen.copy(page);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "axis title" : "glyph-index title");
    const QRect ink = test::InkBox(shown, colours[i]);
    ASSERT_FALSE(ink.isEmpty()) << "no text shown";
    const QRect& b = bounds[i];
    const QRect on_screen(QPoint(int(b.left() * s) - 2, int(b.top() * s) - 2),
                          QPoint(int((b.right() + 1) * s) + 2, int((b.bottom() + 1) * s) + 2));
    EXPECT_TRUE(on_screen.contains(ink)) << "ink at " << ink.x() << "," << ink.y() << " " << ink.width() << "x"
                                         << ink.height() << ", bounds at " << on_screen.x() << "," << on_screen.y()
                                         << " " << on_screen.width() << "x" << on_screen.height();
    const int length = std::max(ink.width(), ink.height());
    EXPECT_GE(length, int(0.7 * std::max(b.width(), b.height()) * s)) << "letters missing";
  }
  const QRect title = test::InkBox(shown, test::kTextRed);
  EXPECT_GE(title.height(), 3 * title.width()) << "the axis title is not turned";
  EXPECT_LT(title.center().y(), (kPageH - 60) * s) << "the axis title runs down from its anchor";
}

// A container of a page made to keep the player busy without end, of each
// kind, and one of text by glyph index in a face whose own font file is not
// here: the program shows it with the notice above it that the page is not
// drawn as printed, and its window answers: Escape closes it. How long that
// took from the start is printed for the record (a loaded machine takes longer).
TEST_F(PageOnXvfbTest, APageNotDrawnAsPrintedIsShownWithTheNoticeAndTheWindowAnswers) {
  constexpr QRgb kNotice = qRgb(0xb0, 0, 0);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> pages;
  for (const test::HostilePage& hostile : test::HostilePages()) pages.emplace_back(hostile.name, hostile.make());
  test::EmfWriter glyphs(kPageW, kPageH, 100);
  glyphs.CreateFont(1, -30, u"Arial").Select(1);
  glyphs.Text(test::kExtTextOutW, {{20, 100, {36, 37, 38, 39}, {}, 0x10}});
  pages.emplace_back("glyphs_of_another_font", glyphs.Finish());
  StartDisplay();
  for (const auto& [name, bytes] : pages) {
    SCOPED_TRACE(name);
    const fs::path cab = env / (name + ".kdoc");
    fs::create_directories(env / name);
    test::WriteCabinet(cab, env / name, {{"00001.emf", bytes}});
    const auto start = std::chrono::steady_clock::now();
    const std::string window = StartProgram(cab);
    ASSERT_FALSE(window.empty());
    int notice = 0;
    for (int i = 0; i < 600 && notice < 50; ++i) {
      const QImage screen = display_session_->Screen();
      notice = 0;
      for (int y = 0; y < std::min(screen.height(), 200); ++y)
        for (int x = 0; x < screen.width(); ++x) notice += (screen.pixel(x, y) & 0xFFFFFF) == (kNotice & 0xFFFFFF);
      if (notice < 50) std::this_thread::sleep_for(100ms);
    }
    Screen("page_xvfb_" + name + ".png");
    EXPECT_GE(notice, 50) << "no notice that the page is not drawn as printed";
    Xdotool("windowfocus --sync " + window);
    Xdotool("key --clearmodifiers Escape");
    EXPECT_NE(test::WaitFor(program_, 120s), -1) << "the window did not answer";
    program_ = -1;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: shown and closed %.2f s after the start\n", name.c_str(), seconds);
  }
}

// A container whose pages each keep the player busy for seconds: while a
// page draws, the window answers. A click on the next page shows the new page
// number, and a right click on the page's scroll bar opens its menu, both
// with the page still being drawn on the screen (none of its paper shown);
// the page comes once it is drawn.
TEST_F(PageOnXvfbTest, TheWindowAnswersWhileAPageDraws) {
  const fs::path cab = env / "slow.kdoc";
  fs::create_directories(env / "slow");
  test::WriteCabinet(cab, env / "slow", {{"00001.emf", test::SlowPage(kPaper)}, {"00002.emf", test::SlowPage(kPaper)}});
  QRect label;
  QPoint next, prev, bar;
  {
    xvfb::LaidOutWindow layout(cab, kLangIdPolish);
    ASSERT_TRUE(layout.ok());
    const QWidget* number = layout.window().findChild<QWidget*>("1011");
    ASSERT_NE(number, nullptr);
    label = QRect(number->mapTo(&layout.window(), QPoint(0, 0)), number->size());
    next = layout.Centre("1010");
    prev = layout.Centre("1009");
    bar = layout.Centre("1001");
    ASSERT_TRUE(layout.window().viewer()->vertical_bar()->isVisible());
  }
  StartDisplay();
  const std::string window = StartProgram(cab);
  ASSERT_FALSE(window.empty());
  const auto paper_shown = [](const QImage& screen) { return ColourBox(screen, kPaper).width() >= 100; };
  // The screen once `shown` holds of it, or as it stands after two minutes;
  // kept as a PNG under `shot`.
  const auto screen_once = [&](const std::string& shot, const std::function<bool(const QImage&)>& shown) {
    QImage screen = display_session_->Screen();
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         !screen.isNull() && !shown(screen) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
      screen = display_session_->Screen();
    }
    EXPECT_TRUE(screen.save(QString::fromStdString((fs::path(VEL_BINARY_DIR) / shot).string())));
    return screen;
  };
  const auto windows_shown = [&] {
    const std::string ids = Xdotool("search --onlyvisible --pid " + std::to_string(program_));
    return std::count(ids.begin(), ids.end(), '\n');
  };

  // How long each answer took is printed for the record.
  const auto since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  auto start = std::chrono::steady_clock::now();
  const QImage number = display_session_->Screen().copy(label);
  std::printf("reading the screen takes %.2f s\n", since(start));
  start = std::chrono::steady_clock::now();
  Xdotool("mousemove --window " + window + " " + std::to_string(next.x()) + " " + std::to_string(next.y()) +
          " click 1");
  QImage screen = screen_once("slow_turned_xvfb.png", [&](const QImage& s) { return s.copy(label) != number; });
  std::printf("the page number changed %.2f s after the click\n", since(start));
  EXPECT_NE(screen.copy(label), number) << "the page number did not change";
  EXPECT_FALSE(paper_shown(screen)) << "the page was drawn before the window answered";

  const auto shown_before = windows_shown();
  start = std::chrono::steady_clock::now();
  Xdotool("mousemove --window " + window + " " + std::to_string(bar.x()) + " " + std::to_string(bar.y()) +
          " click 3");
  bool menu = false;
  for (const auto end = std::chrono::steady_clock::now() + 120s; !menu && std::chrono::steady_clock::now() < end;) {
    menu = windows_shown() > shown_before;
    if (!menu) std::this_thread::sleep_for(20ms);
  }
  std::printf("the menu opened %.2f s after the click\n", since(start));
  screen = Screen("slow_menu_xvfb.png");
  EXPECT_TRUE(menu) << "no menu";
  EXPECT_FALSE(paper_shown(screen)) << "the page was drawn before the menu opened";
  Xdotool("key --clearmodifiers Escape");

  screen = screen_once("slow_drawn_xvfb.png", paper_shown);
  EXPECT_TRUE(paper_shown(screen)) << "the page never came";

  // Closed while the first page draws again, the program ends as it should.
  Click(window, prev);
  Xdotool("windowfocus --sync " + window);
  Xdotool("key --clearmodifiers Escape");
  EXPECT_EQ(test::WaitFor(program_, 120s), 0)
      << "the program did not end well; its output:\n"
      << test::RunCommand("cat " + test::ShellQuote((env / "program.log").string())).output;
  program_ = -1;
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
