// Pages drawn on threads of their own: what comes back is what the GUI thread
// would have drawn, text too (fonts are used off the GUI thread), and it comes
// back on the GUI thread; a page no longer wanted is stopped inside the
// player and never comes back, whoever stopped wanting it.
#include "app/page_render_job.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <memory>
#include <optional>

#include "app/tests/page_drawing.h"
#include "platform/win32_error.h"

namespace vel::app {
namespace {

std::shared_ptr<const gfx::EnhMetaFile> Metafile(const std::vector<uint8_t>& bytes) {
  auto emf = gfx::EnhMetaFile::FromBytes(bytes);
  EXPECT_TRUE(emf);
  return emf ? std::make_shared<const gfx::EnhMetaFile>(std::move(*emf)) : nullptr;
}

std::vector<uint8_t> TextPage() {
  test::EmfWriter w(800, 600, 100);
  w.CreateBrush(1, 0, test::Rgb(230, 240, 255)).Select(1).Rectangle(20, 20, 780, 580);
  w.CreateFont(2, -40, u"Liberation Serif").Select(2).SetBkMode(1).SetTextColor(test::Rgb(120, 0, 0));
  for (int line = 0; line < 8; ++line) w.TextOut(40, 40 + line * 60, u"Umowa najmu lokalu nr 42 – zażółć gęślą");
  return w.Finish();
}

TEST(PageRenderJob, DrawsOffTheGuiThreadWhatTheGuiThreadDraws) {
  QImage bitmap(120, 90, QImage::Format_RGB32);
  bitmap.fill(Qt::white);
  for (int y = 10; y < 60; ++y)
    for (int x = 20; x < 100; ++x) bitmap.setPixel(x, y, qRgb(0, 0, 40 + x));
  const struct {
    const char* name;
    PageRenderRequest request;
  } cases[] = {
      {"text", {Metafile(TextPage()), {}, QSize(640, 480)}},
      {"bitmap", {nullptr, std::make_shared<const std::vector<uint8_t>>(test::BmpFileOf(bitmap)), QSize(360, 270)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedPage here = RenderPage(c.request);
    ASSERT_FALSE(here.image.isNull());
    EXPECT_NE(here.image.pixel(here.image.width() / 2, here.image.height() / 4), qRgb(255, 255, 255));
    CPageRenderer renderer;
    std::optional<RenderedPage> there;
    QThread* delivered_on = nullptr;
    renderer.Render(c.request, [&](RenderedPage page) {
      delivered_on = QThread::currentThread();
      there = std::move(page);
    });
    EXPECT_TRUE(renderer.busy());
    ASSERT_TRUE(test::EventsUntil([&] { return there.has_value(); }));
    EXPECT_FALSE(renderer.busy());
    EXPECT_EQ(delivered_on, qApp->thread());
    EXPECT_EQ(there->error, 0u);
    EXPECT_TRUE(there->report.complete());
    EXPECT_EQ(there->report.work, here.report.work);
    EXPECT_TRUE(there->image == here.image) << "the page drawn off the GUI thread differs";
  }
  // A bitmap whose pixels fall short of its header gives no picture at all.
  std::vector<uint8_t> cut = test::BmpFileOf(bitmap);
  cut.resize(cut.size() / 2);
  const RenderedPage none =
      RenderPage({nullptr, std::make_shared<const std::vector<uint8_t>>(std::move(cut)), QSize(360, 270)});
  EXPECT_TRUE(none.image.isNull());
  EXPECT_EQ(none.error, platform::kErrorInvalidData);
}

// The renderer is told in each of the ways a window stops wanting its page
// (another page, a cancel, the window gone) while a page that takes seconds
// draws; the test keeps no bytes of the page, the thread shares them.
TEST(PageRenderJob, APageNoLongerWantedStopsInThePlayerAndNeverComesBack) {
  const std::vector<uint8_t> slow = test::SlowPage(test::Rgb(250, 246, 226));
  enum Way { kAnotherPage, kCancel, kRendererGone };
  for (const Way way : {kAnotherPage, kCancel, kRendererGone}) {
    SCOPED_TRACE(way);
    WaitForPageRenders();
    const PageRenderCounts before = CountPageRenders();
    auto renderer = std::make_unique<CPageRenderer>();
    int unwanted = 0;
    std::optional<RenderedPage> wanted;
    renderer->Render({Metafile(slow), {}, QSize(827, 1170)}, [&](RenderedPage) { ++unwanted; });
    switch (way) {
      case kAnotherPage:
        renderer->Render({Metafile(TextPage()), {}, QSize(400, 300)}, [&](RenderedPage p) { wanted = std::move(p); });
        break;
      case kCancel: renderer->Cancel(); break;
      case kRendererGone: renderer.reset(); break;
    }
    WaitForPageRenders();
    const PageRenderCounts after = CountPageRenders();
    EXPECT_EQ(after.finished - before.finished, after.started - before.started);
    EXPECT_EQ(after.cancelled - before.cancelled, 1u) << "the player did not see the cancel";
    ASSERT_TRUE(test::EventsUntil([&] { return way != kAnotherPage || wanted.has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(unwanted, 0);
    if (way == kAnotherPage) {
      EXPECT_TRUE(wanted->report.complete());
    }
    if (renderer) {
      EXPECT_FALSE(renderer->busy());
    }
  }
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
