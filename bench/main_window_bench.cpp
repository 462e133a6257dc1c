// The main window: from process start to the first drawn page of a 20-page
// EMF container, whole process, beside the peer's same span: cabextract
// taking the first page out of the same container, then emf2svg-conv +
// rsvg-convert drawing it to a picture (medians of 5, the two sides taking
// turns, ratio peer / ours). Each side's picture is checked once, outside the
// timed runs. Then turning a page in the open window (at zoom 4 and fitted to
// the width), which has no peer, and turning pages that each take seconds
// to draw: how long a turn holds the window's thread meanwhile, and how long
// the page no longer wanted goes on drawing after its cancel.
//
//   main_window_bench [pages]          (default 20)
//   main_window_bench first <file>     opens the file and draws its first page
//   main_window_bench check <file>     the same, then checks that it shows text
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/kdoc_document.h"
#include "app/page_render_job.h"
#include "app/tests/page_drawing.h"
#include "bench/measure.h"
#include "bench/text_pages.h"
#include "cabinet/cabinet.h"
#include "app/ui/main_window.h"

namespace {

namespace fs = std::filesystem;
using vel::bench::Bytes;
using vel::bench::Clock;
using vel::bench::Ms;
using vel::bench::WriteBytes;
constexpr int kRuns = 5;

// Runs the window's events until the page it draws off its thread is shown.
void WaitDrawn(vel::app::CMainWindow& window) {
  while (window.page_drawing()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  window.viewer()->picture()->repaint();
}

// The main window shown over `file`, its first page drawn, as the program
// starts with a document.
struct OpenDocument {
  explicit OpenDocument(const std::string& file) : window(catalog, prompt, file) {
    window.resize(960, 760);
    window.show();
    QApplication::processEvents();
    opened = window.Init() == 0;
    if (opened) WaitDrawn(window);
  }
  vel::app::CMessageTable catalog{1033};
  vel::app::ScriptedPrompt prompt;
  vel::app::CMainWindow window;
  bool opened = false;
};

// 0 when the first page is drawn (and, with `check`, shows text).
int First(const char* file, bool check) {
  const OpenDocument doc(file);
  if (!doc.opened) return 2;
  if (!check) return 0;
  return vel::bench::LooksDrawn(doc.window.viewer()->picture()->grab().toImage()) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  if (argc == 3 && (std::string(argv[1]) == "first" || std::string(argv[1]) == "check"))
    return First(argv[2], std::string(argv[1]) == "check");
  const int pages = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/main_window_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  setenv("VELDOC_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  fs::create_directories(dir / "reg");
  fs::create_directories(dir / "pages");
  std::vector<std::string> names;
  for (int i = 1; i <= pages; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.emf", i);
    WriteBytes(dir / "pages" / name, vel::bench::TextPage(i));
    names.push_back((dir / "pages" / name).string());
  }
  std::vector<const char*> paths;
  for (const auto& n : names) paths.push_back(n.c_str());
  const std::string container = (dir / "doc.kdoc").string();
  if (vel::cabinet::CreateCabinet(static_cast<int>(paths.size()), paths.data(), container.c_str()) != 1) return 1;

  // The first page from the container, whole process on both sides; each
  // side's picture checked once.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string quoted = vel::bench::ShellQuote(container);
  const std::string ours_command = self + " first " + quoted + " >/dev/null 2>&1";
  const std::string out = vel::bench::ShellQuote((dir / "peer").string());
  const std::string page1 = vel::bench::ShellQuote((dir / "peer" / "00001.emf").string());
  const std::string svg = vel::bench::ShellQuote((dir / "peer" / "p.svg").string());
  const std::string png = (dir / "peer" / "p.png").string();
  const std::string peer_command = "rm -rf " + out + " && cabextract -q -F 00001.emf -d " + out + " " + quoted +
                                   " && emf2svg-conv -i " + page1 + " -o " + svg +
                                   " >/dev/null 2>&1 && rsvg-convert -w 840 " + svg + " -o " +
                                   vel::bench::ShellQuote(png) + " >/dev/null 2>&1";
  if (vel::bench::Run(self + " check " + quoted + " >/dev/null 2>&1") != 0)
    return std::printf("our window does not draw the first page\n"), 1;
  if (vel::bench::Run(peer_command) != 0 || !vel::bench::LooksDrawn(QImage(QString::fromStdString(png)), 840))
    return std::printf("the peer does not draw the first page\n"), 1;
  const auto m = vel::bench::MeasureCommands({ours_command, peer_command}, kRuns);
  const vel::bench::Measure &ours = m[0], &peer = m[1];
  std::printf("%d-page EMF container, process start to first drawn page, whole process, medians of %d:\n"
              "  ours (the window opens the container)                 %7.1f ms  peak %6.1f MB\n"
              "  cabextract + emf2svg-conv + rsvg-convert, container   %7.1f ms  peak %6.1f MB\n"
              "  ratio peer/ours %s\n",
              pages, kRuns, ours.seconds * 1e3, ours.rss_mb(), peer.seconds * 1e3, peer.rss_mb(),
              vel::bench::Ratio(peer.seconds, ours.seconds).c_str());

  OpenDocument doc(container);
  if (!doc.opened) return std::printf("open failed\n"), 1;
  vel::app::CMainWindow& window = doc.window;

  for (const bool fit : {false, true}) {
    if (fit) window.findChild<QCheckBox*>("1006")->click();
    WaitDrawn(window);
    // Forward through every page and back: how long the window's own thread
    // is held by a turn, and how long until the drawn page shows.
    std::vector<double> answers, turns;
    for (int round = 0; round < 2; ++round)
      for (int i = 1; i < pages; ++i) {
        const auto a = Clock::now();
        round == 0 ? window.viewer()->OnNextPage() : window.viewer()->OnPrevPage();
        window.viewer()->picture()->repaint();
        answers.push_back(Ms(a, Clock::now()));
        WaitDrawn(window);
        turns.push_back(Ms(a, Clock::now()));
      }
    for (auto* times : {&answers, &turns}) {
      std::sort(times->begin(), times->end());
      double sum = 0;
      for (double t : *times) sum += t;
      std::printf("page turn in the open window (%s, no peer), %s: mean %.1f ms, median %.1f ms, max %.1f ms over "
                  "%zu turns\n",
                  fit ? "fit width" : "zoom 4", times == &answers ? "window's thread held" : "until the page shows",
                  sum / static_cast<double>(times->size()), (*times)[times->size() / 2], times->back(),
                  times->size());
    }
  }

  // Pages that each keep the player busy for seconds, turned while they draw.
  const std::string slow = (dir / "slow.kdoc").string();
  fs::create_directories(dir / "slow");
  const std::string slow_names[] = {(dir / "slow" / "00001.emf").string(), (dir / "slow" / "00002.emf").string()};
  for (const std::string& name : slow_names) WriteBytes(name, vel::test::SlowPage(vel::test::Rgb(250, 246, 226)));
  const char* slow_paths[] = {slow_names[0].c_str(), slow_names[1].c_str()};
  if (vel::cabinet::CreateCabinet(2, slow_paths, slow.c_str()) != 1) return 1;
  const auto opening = Clock::now();
  OpenDocument slow_doc(slow);
  if (!slow_doc.opened) return std::printf("open failed\n"), 1;
  const double first_ms = Ms(opening, Clock::now());
  std::vector<double> held, stopped;
  for (int i = 0; i < 11; ++i) {
    // The page the turn before asked for draws for a while.
    for (const auto until = Clock::now() + std::chrono::milliseconds(100); Clock::now() < until;) {
      QApplication::processEvents();
      QThread::msleep(1);
    }
    const uint64_t ended = vel::app::CountPageRenders().finished;
    const auto a = Clock::now();
    i % 2 == 0 ? slow_doc.window.viewer()->OnNextPage() : slow_doc.window.viewer()->OnPrevPage();
    slow_doc.window.viewer()->picture()->repaint();
    held.push_back(Ms(a, Clock::now()));
    if (i == 0) continue;  // the first page was drawn whole: nothing to stop
    while (vel::app::CountPageRenders().finished == ended) QThread::usleep(200);
    stopped.push_back(Ms(a, Clock::now()));
  }
  std::sort(held.begin(), held.end());
  std::sort(stopped.begin(), stopped.end());
  std::printf("pages that take %.0f ms to open and draw, turned while they draw: the window's thread held median "
              "%.1f ms, max %.1f ms; the page no longer wanted ends median %.1f ms, max %.1f ms after the turn\n",
              first_ms, held[held.size() / 2], held.back(), stopped[stopped.size() / 2], stopped.back());

  fs::remove_all(dir);
  return 0;
}
