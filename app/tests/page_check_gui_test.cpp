// Pages checked before they are signed, printed or put into a signed
// document: drawn at their page bitmap's size on a thread of their own while
// the caller's thread goes on answering, stopped when the person cancels, and
// named to the person in both languages.
#include "app/page_check.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <stdexcept>
#include <thread>

#include "app/tests/kdoc_fixture.h"
#include "platform/tests/emf_hostile_pages.h"

namespace vel::app {
namespace {

using test::Bytes;

// A page list over the pages, as a document holds them.
class Pages {
 public:
  explicit Pages(const std::vector<Bytes>& pages) {
    std::filesystem::create_directories(env_ / "pages");
    for (size_t i = 0; i < pages.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05zu.emf", i + 1);
      test::WriteFileBytes(env_ / "pages" / name, pages[i]);
    }
    list_ = std::make_unique<CPageList>((env_ / "pages").string(), "EMF");
  }
  std::span<const CPageEntry> entries() const { return list_->entries(); }

 private:
  test::KdocEnvironment env_;
  std::unique_ptr<CPageList> list_;
};

// A pump that hands the caller's thread to its event loop for a moment, as a
// window's does.
bool Answer() {
  QEventLoop loop;
  QTimer::singleShot(5, &loop, &QEventLoop::quit);
  loop.exec();
  return true;
}

TEST(CheckPages, NamesThePagesNotShownInFull) {
  // A page cut short, one whose text has no font here, a bitmap (a whole
  // picture) and two whole pages; numbered from where the list starts.
  const Pages pages({test::EmfPage(1), test::HostilePages()[0].make(), test::GlyphIndexPage(),
                     Bytes{'B', 'M', 0, 0, 0, 0}, test::EmfPage(2)});
  const PageFaults faults = CheckPages(pages.entries(), 1, [&](size_t done, size_t total) {
    EXPECT_LE(done, total);
    EXPECT_EQ(total, 5u);
    return Answer();
  });
  EXPECT_FALSE(faults.cancelled);
  EXPECT_EQ(faults.cut_short, std::vector<uint32_t>{2});
  EXPECT_EQ(faults.text_not_shown, std::vector<uint32_t>{3});

  // The same pages from the third on, with no pump: drawn here.
  std::atomic<bool> cancel{false};
  std::atomic<size_t> done{0};
  const PageFaults tail = CheckPages(pages.entries().subspan(2), 3, cancel, done);
  EXPECT_TRUE(tail.cut_short.empty());
  EXPECT_EQ(tail.text_not_shown, std::vector<uint32_t>{3});
  EXPECT_EQ(done, 3u);
}

TEST(CheckPages, CancellingStopsAtThePageBeingDrawn) {
  const Bytes cut = test::HostilePages()[0].make();
  const Pages pages({cut, cut, cut, test::GlyphIndexPage()});
  const PageFaults faults = CheckPages(pages.entries(), 1, [&](size_t, size_t) {
    return false;  // Cancel at once
  });
  EXPECT_TRUE(faults.cancelled);
  // The page being drawn when the flag came stops there; the pages after it are not drawn.
  EXPECT_LT(faults.cut_short.size(), 3u);
  EXPECT_TRUE(faults.text_not_shown.empty());
}

// The work runs elsewhere while the caller's thread answers its events: here
// the work cannot end before an event of the caller's loop has been handled.
TEST(RunPageWork, TheCallersLoopAnswersWhileTheWorkRuns) {
  std::atomic<bool> answered{false};
  QTimer::singleShot(0, [&] { answered = true; });
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id worker;
  size_t pumps = 0;
  const bool finished = RunPageWork(
      1,
      [&](size_t, size_t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++pumps;
        return Answer();
      },
      [&](const std::atomic<bool>& cancel, std::atomic<size_t>& done) {
        worker = std::this_thread::get_id();
        while (!answered && !cancel) std::this_thread::yield();
        ++done;
      });
  EXPECT_TRUE(finished);
  EXPECT_TRUE(answered);
  EXPECT_GT(pumps, 0u);
  EXPECT_NE(worker, caller);

  // What the work throws reaches the caller; a work without a pump runs on the caller's thread.
  EXPECT_THROW(RunPageWork(1, [](size_t, size_t) { return Answer(); }, [](const std::atomic<bool>&, std::atomic<size_t>&) {
                 throw std::runtime_error("no memory for the page");
               }),
               std::runtime_error);
  EXPECT_TRUE(RunPageWork(1, {}, [&](const std::atomic<bool>&, std::atomic<size_t>&) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }));
}

TEST(PageFaultsText, NamesThePagesInEitherLanguage) {
  const CMessageTable pl(1045), en(1033);
  const struct {
    const CMessageTable& catalog;
    PageFaults faults;
    int question;
    const char* text;
  } cases[] = {
      {pl, {{2}, {}, false}, kMsgSignAllTheSame,
       "Strona 2 nie może zostać pokazana w całości: jest zbyt złożona, by narysować ją do końca.\n\n"
       "Czy mimo to chcesz podpisać dokument?"},
      {pl, {{2, 5}, {7}, false}, kMsgPrintAllTheSame,
       "Strony 2, 5 nie mogą zostać pokazane w całości: są zbyt złożone, by narysować je do końca.\n\n"
       "Części tekstu strony 7 nie można pokazać tak, jak została wydrukowana: nie ma tu jej czcionki.\n\n"
       "Na wydruku będą tak samo niepełne. Czy mimo to chcesz drukować?"},
      {en, {{}, {3, 4}, false}, kMsgReplaceSignedAllTheSame,
       "Some text of pages 3, 4 cannot be shown as it was printed: their fonts are not available here.\n\n"
       "Do you want them to replace the pages of the signed document all the same?"},
      {en, {{1}, {}, false}, 0, "Page 1 cannot be shown in full: it is too complex to be drawn to the end."},
  };
  for (const auto& c : cases) EXPECT_EQ(PageFaultsText(c.catalog, c.faults, c.question), c.text);
  // A long list is cut after twenty numbers.
  PageFaults many;
  for (uint32_t n = 1; n <= 500; ++n) many.cut_short.push_back(n);
  const std::string text = PageFaultsText(en, many, 0);
  EXPECT_NE(text.find("Pages 1, 2, 3"), std::string::npos) << text;
  EXPECT_NE(text.find("19, 20, … cannot"), std::string::npos) << text;
  EXPECT_EQ(text.find("21"), std::string::npos) << text;
}

}  // namespace
}  // namespace vel::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);  // fonts for the page player
  return RUN_ALL_TESTS();
}
