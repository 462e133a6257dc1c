// Renders a 20-page A4 document (600 dpi EMF pages, mostly text with a table and
// a bitmap) at screen size to PNG files with our EMF player, and the same pages
// with the peer pipeline emf2svg-conv + rsvg-convert, in one run. Whole process
// on both sides: ours is this program started once per page in its "render"
// mode, the peer's its two programs per page; the median time per page of
// three passes, and the ratio peer / ours (above 1 we are faster).
//
// Then the hostile pages of the tests (one per kind of unbounded work), each
// drawn by our player at 800 pixels wide and at the page bitmap's size (half
// the reference device), and by the peer at 800 pixels wide: time and peak
// memory of each whole process, and what of the page our player drew.
//
// `calibrate` plays every page the tests and benches hold (the test fixtures,
// the fuzzers' real seeds, this bench's pages, the chart pages) and every
// hostile page (also at its largest under 1 MB, as name@n), each in a child
// process of its own, at 800 pixels wide, at
// the page bitmap's size and printed to PDF at 600 dpi, and prints what each
// play charged against what it cost: units, cut short or not, the playing
// thread's CPU seconds, seconds per million units and peak memory; then the
// spread of seconds per million units over the plays of 10 ms or more. A
// play stops after --limit CPU seconds (default 60) and under --mem MB of address
// space (default 4096); -j plays at once (default 2); --only keeps the pages
// whose name holds the text; --targets picks of wide,bitmap,pdf600.
//
// `seeds` writes the small variant of each hostile page into the EMF and page
// bitmap fuzz corpora, where none is yet and where the player draws it
// quickly enough for a fuzz run (within 1 s of CPU at the corpus's size).
//
//   emf_bench [hostile [kind] [--search]]
//   emf_bench calibrate [--limit s] [--mem MB] [-j n] [--only text] [--targets list]
//   emf_bench seeds
//   emf_bench render <page.emf> <page.png> [width height]
//   emf_bench page <name> <page.emf>   (a calibration page, to look at or profile)
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bench/emf_play_child.h"
#include "bench/measure.h"
#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_fonts.h"
#include "platform/gfx/emf_player.h"
// The tests' EMF writer makes the pages.
#include "bench/text_pages.h"
#include "platform/tests/emf_chart_pages.h"
#include "platform/tests/emf_painter_pages.h"
#include "platform/tests/emf_printed_pages.h"
#include "platform/tests/emf_text_pages.h"

namespace {

using vel::test::EmfWriter;
using vel::test::Rgb;

constexpr int kDpi = 600, kPageW = 4960, kPageH = 7016, kPages = 20;
constexpr int kScreenW = 794, kScreenH = 1123;

int Pt(double points) { return static_cast<int>(points * kDpi / 72.0 + 0.5); }

std::vector<int32_t> Advances(const QRawFont& raw, const std::u16string& text) {
  std::vector<int32_t> dx;
  for (char16_t c : text) {
    const auto a = raw.advancesForGlyphIndexes(raw.glyphIndexesForString(QString(QChar(c))));
    dx.push_back(a.isEmpty() ? 20 : static_cast<int32_t>(a[0].x() + 0.5));
  }
  return dx;
}

QRawFont Raw(const char16_t* face, int px) {
  QFont f;
  f.setFamilies(vel::gfx::FamiliesForFace(QString::fromUtf16(face), 0));
  f.setPixelSize(px);
  f.setHintingPreference(QFont::PreferNoHinting);
  return QRawFont::fromFont(f);
}

std::vector<uint8_t> MakePage(int n) {
  EmfWriter w(kPageW, kPageH, kDpi);
  const int left = Pt(72);
  const QRawFont title = Raw(u"Arial", Pt(16)), body = Raw(u"Times New Roman", Pt(11));
  w.SetBkMode(1).CreateFont(1, -Pt(16), u"Arial", 700).Select(1);
  const std::u16string head = u"Sprawozdanie roczne — strona " + QString::number(n + 1).toStdU16String();
  w.TextOut(left, Pt(72), head, Advances(title, head));
  w.CreateFont(2, -Pt(11), u"Times New Roman").Select(2);
  const std::u16string line =
      u"Zażółć gęślą jaźń: przychody spółki wzrosły o 12,5% wobec roku ubiegłego, a koszty spadły.";
  const auto dx = Advances(body, line);
  for (int i = 0; i < 45; ++i) w.TextOut(left, Pt(110) + i * Pt(14), line, dx);
  const int top = Pt(760);
  w.CreatePen(3, 0, 4, Rgb(0, 0, 0)).Select(3).SelectStock(5);
  for (int r = 0; r <= 4; ++r) w.MoveTo(left, top + r * Pt(16)).LineTo(kPageW - left, top + r * Pt(16));
  std::vector<std::vector<uint32_t>> logo(64, std::vector<uint32_t>(128));
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 128; ++c) logo[r][c] = (static_cast<uint32_t>(c * 2) << 16) | (static_cast<uint32_t>(r * 4) << 8);
  w.StretchDiBits(kPageW - left - Pt(120), Pt(20), Pt(120), Pt(40), vel::test::MakeDib24(logo), 0, 0, 128, 64);
  return w.Finish();
}

// Our side's work for one page: read the EMF file, draw it at screen size,
// write the picture.
int Render(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto emf = vel::gfx::EnhMetaFile::FromBytes(bytes);
  if (!emf) return 2;
  const int w = argc == 6 ? std::atoi(argv[4]) : kScreenW, h = argc == 6 ? std::atoi(argv[5]) : kScreenH;
  QImage img(w, h, QImage::Format_RGB32);
  if (img.isNull()) return 4;
  img.fill(Qt::white);
  vel::gfx::EmfPlayReport report;
  {
    QPainter p(&img);
    vel::gfx::PlayEnhMetaFile(p, *emf, QRectF(0, 0, w, h), &report);
  }
  std::printf("%llu %d\n", static_cast<unsigned long long>(report.work), report.cut_short ? 1 : 0);
  return img.save(QString::fromLocal8Bit(argv[3])) ? 0 : 3;
}

// Whether our player draws `bytes` whole at the bitmap's size or the
// window's, played in a child that stops after two minutes.
bool DrawsWhole(vel::bench::ChildPlayer& player, const std::filesystem::path& dir, const std::vector<uint8_t>& bytes,
                vel::bench::PlayTarget target) {
  const auto path = dir / "search.emf";
  vel::bench::WriteBytes(path, bytes);
  const auto p = player.PlayOne(path, target);
  return p.outcome == vel::bench::ChildPlay::kPlayed && !p.cut_short;
}

// The hostile pages of each kind: the largest of its kind that our player
// still draws whole (the budget's worst case; found by halving, for the
// first kinds always, for the painter's with --search), at the window's
// width and at the page bitmap's size, and the page the tests use, which the
// budget cuts short. Ours and the peer's whole process on each, once, each
// stopped after two minutes (shown as -1); the peer draws at the window's width.
int Hostile(const std::filesystem::path& dir, const std::string& self, const std::string& only, bool search_all) {
  constexpr int kWideW = 800, kWideH = kWideW * vel::test::kHostileH / vel::test::kHostileW;
  constexpr int kBitmapW = vel::test::kHostileW / 2, kBitmapH = vel::test::kHostileH / 2;
  std::printf("\nhostile pages: our player at %dx%d and %dx%d, the peer at %dx%d; whole process, one run each\n",
              kWideW, kWideH, kBitmapW, kBitmapH, kWideW, kWideH);
  std::printf("(work in units of a budget of %llu; a side is stopped after 120 s, shown as -1)\n",
              static_cast<unsigned long long>(vel::gfx::kEmfWorkBudget));
  std::printf("%-32s %-7s %7s %8s | %-32s | %s\n", "kind", "drawn at", "n", "bytes", "ours: s, MB, work",
              "peer: s, MB");
  vel::bench::ChildPlayer player(self, dir, 120, 4096);
  const size_t searched = search_all ? SIZE_MAX : vel::test::HostilePages().size();
  size_t index = 0;
  for (const auto& page : vel::test::EveryHostilePage()) {
    const bool search = index++ < searched;
    if (!only.empty() && page.name != only) continue;
    for (const bool bitmap : {false, true}) {
      const int w = bitmap ? kBitmapW : kWideW, h = bitmap ? kBitmapH : kWideH;
      const auto target = bitmap ? vel::bench::PlayTarget::kBitmap : vel::bench::PlayTarget::kWide;
      int lo = 0, hi = page.most;  // lo: drawn whole (0: none is, or not searched), hi + 1: cut short
      if (search && DrawsWhole(player, dir, page.make_n(hi), target)) {
        lo = hi;
      } else if (search) {
        --hi;
        while (lo < hi) {
          const int mid = lo + (hi - lo + 1) / 2;
          if (DrawsWhole(player, dir, page.make_n(mid), target)) lo = mid; else hi = mid - 1;
        }
      }
      for (const int n : {lo, page.n}) {
        if (n <= 0) continue;
        const auto bytes = page.make_n(n);
        const std::string tag = page.name + (bitmap ? "_bitmap_" : "_wide_") + std::to_string(n);
        const std::string q = vel::bench::ShellQuote((dir / ("hostile_" + tag)).string());
        vel::bench::WriteBytes((dir / ("hostile_" + tag + ".emf")).string(), bytes);
        std::vector<std::string> commands = {"timeout 120 " + self + " render " + q + ".emf " + q + ".png " +
                                             std::to_string(w) + " " + std::to_string(h) + " >" + q +
                                             ".txt 2>/dev/null"};
        if (!bitmap)
          commands.push_back("timeout 120 emf2svg-conv -i " + q + ".emf -o " + q +
                             ".svg >/dev/null 2>&1 && timeout 120 rsvg-convert -w " + std::to_string(kWideW) + " -h " +
                             std::to_string(kWideH) + " " + q + ".svg -o " + q + "-peer.png >/dev/null 2>&1");
        const auto m = vel::bench::MeasureCommands(commands, 1);
        unsigned long long units = 0;
        int cut = 0;
        std::ifstream(dir / ("hostile_" + tag + ".txt")) >> units >> cut;
        char peer[64] = "";
        if (!bitmap) std::snprintf(peer, sizeof peer, "%6.2f %6.0f", m[1].seconds, m[1].rss_mb());
        std::printf("%-32s %-7s %7d %8zu | %6.2f %6.0f %11llu %-5s | %s\n", page.name.c_str(),
                    bitmap ? "bitmap" : "800 px", n, bytes.size(), m[0].seconds, m[0].rss_mb(), units,
                    m[0].seconds < 0 ? "fail" : cut ? "cut" : "whole", peer);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

// A name for a table: lower case, words joined by '_', at most 40 letters.
std::string Slug(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.substr(0, 40);
}

struct NamedPage {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Every page the tests and benches hold, then every hostile page.
std::vector<NamedPage> CalibrationPages() {
  using namespace vel::test;
  std::vector<NamedPage> pages;
  for (const auto& p : TextAfterShapePages()) pages.push_back({"text/" + Slug(p.name), BuildTextPage(p, true)});
  QRect bounds;
  for (const auto& p : PrintedPages()) pages.push_back({"printed/" + Slug(p.name), BuildPrintedPage(p, 0, &bounds)});
  for (const auto& r : RestoredStatePages())
    pages.push_back({"restored/" + Slug(r.page.name), BuildPrintedPage(r.page, 0, &bounds)});
  std::set<std::string> seen;
  for (const char* folder : {"platform/tests/fuzz/corpus/emf", "app/tests/fuzz/corpus/page_bitmap"}) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(VEL_SOURCE_DIR) / folder))
      if (e.path().extension() == ".emf" && e.path().filename().string().rfind("hostile_", 0) != 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
      if (seen.insert(f.filename().string()).second) {
        std::ifstream in(f, std::ios::binary);
        pages.push_back({"seed/" + f.stem().string(),
                         std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
      }
  }
  // The document pages differ only in their number.
  pages.push_back({"bench/document_page_1", MakePage(0)});
  pages.push_back({"bench/document_page_20", MakePage(kPages - 1)});
  pages.push_back({"bench/text_page", vel::bench::TextPage(0)});
  for (const auto& c : ChartPages()) pages.push_back({"chart/" + c.name, c.make()});
  // Each hostile page at the tests' size, and where that is smaller, at the
  // largest under 1 MB too: every page up to 1 MB must play within bounds.
  for (const auto& h : EveryHostilePage()) {
    pages.push_back({"hostile/" + h.name, h.make()});
    if (h.most != h.n) pages.push_back({"hostile/" + h.name + "@" + std::to_string(h.most), h.make_n(h.most)});
  }
  return pages;
}

// The value after `flag` in args, or `fallback`.
std::string Option(const std::vector<std::string>& args, const std::string& flag, const std::string& fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return fallback;
}

int Calibrate(const std::filesystem::path& dir, const std::string& self, const std::vector<std::string>& args) {
  using vel::bench::ChildPlay;
  using vel::bench::PlayTarget;
  const int limit = std::atoi(Option(args, "--limit", "60").c_str());
  const int memory = std::atoi(Option(args, "--mem", "4096").c_str());
  const int jobs = std::atoi(Option(args, "-j", "2").c_str());
  const std::string only = Option(args, "--only", "");
  std::vector<PlayTarget> targets;
  std::string list = Option(args, "--targets", "wide,bitmap,pdf600") + ",";
  for (size_t at; (at = list.find(',')) != std::string::npos; list.erase(0, at + 1)) {
    PlayTarget t;
    if (vel::bench::ParseTarget(list.substr(0, at), &t)) targets.push_back(t);
  }
  std::vector<NamedPage> pages;
  for (auto& p : CalibrationPages())
    if (only.empty() || p.name.find(only) != std::string::npos) pages.push_back(std::move(p));
  std::vector<std::pair<std::filesystem::path, PlayTarget>> plays;
  std::vector<size_t> page_of;
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto path = dir / ("cal_" + std::to_string(i) + ".emf");
    vel::bench::WriteBytes(path, pages[i].bytes);
    for (const PlayTarget t : targets) {
      plays.emplace_back(path, t);
      page_of.push_back(i);
    }
  }
  std::fprintf(stderr, "%zu plays, %d at a time, each stopped after %d s\n", plays.size(), jobs, limit);
  vel::bench::ChildPlayer player(self, dir, limit, memory);
  size_t finished = 0;
  const auto results = player.PlayAll(plays, jobs, [&](size_t i, const ChildPlay& p) {
    std::fprintf(stderr, "[%zu/%zu] %s %s: %.2f s\n", ++finished, plays.size(), pages[page_of[i]].name.c_str(),
                 vel::bench::TargetName(plays[i].second), p.cpu_s);
  });

  // The table; s/Munit only where a play took 10 ms or more and charged something.
  const auto per_munit = [](const ChildPlay& p, double min_s = 0.01) {
    return p.outcome == ChildPlay::kPlayed && p.cpu_s >= min_s && p.units > 0 ? p.cpu_s / (double(p.units) / 1e6)
                                                                             : -1.0;
  };
  std::printf("budget %llu units; CPU is the playing thread's (PDF: with the page's end), peak the process's\n",
              static_cast<unsigned long long>(vel::gfx::kEmfWorkBudget));
  std::printf("%-48s %-6s %9s %5s %12s %-8s %8s %9s %7s\n", "page", "target", "size", "KB", "units", "drawn", "CPU s",
              "s/Munit", "peak MB");
  for (size_t i = 0; i < results.size(); ++i) {
    const ChildPlay& p = results[i];
    const NamedPage& page = pages[page_of[i]];
    char size[24] = "-", units[24] = "-", spm[24] = "-";
    const char* drawn = "failed";
    if (p.outcome == ChildPlay::kPlayed) {
      std::snprintf(size, sizeof size, "%dx%d", p.width, p.height);
      std::snprintf(units, sizeof units, "%llu", static_cast<unsigned long long>(p.units));
      drawn = p.cut_short ? "cut" : "whole";
      if (per_munit(p) >= 0) std::snprintf(spm, sizeof spm, "%.3g", per_munit(p));
    } else if (p.outcome == ChildPlay::kTimedOut) {
      drawn = "TIMEOUT";
    } else if (p.outcome == ChildPlay::kCrashed) {
      drawn = p.signal == SIGSEGV ? "SIGSEGV" : p.signal == SIGABRT ? "SIGABRT" : "signal";
    }
    std::printf("%-48s %-6s %9s %5zu %12s %-8s %8.3f %9s %7.0f\n", page.name.c_str(),
                vel::bench::TargetName(plays[i].second), size, (page.bytes.size() + 1023) / 1024, units, drawn,
                p.cpu_s, spm, p.peak_mb);
  }
  // The spread of seconds per million units over the plays of 10 ms or more,
  // by target too; then over those that drew their page whole, and over the
  // plays of 100 ms or more, whose time a fixed cost (a font's first
  // glyphs) and the machine's noise move less.
  struct Over {
    int target;  // -1: all targets
    bool whole_only;
    double min_s;
  };
  std::vector<Over> spreads = {{-1, false, 0.01}};
  for (int t = 0; t < static_cast<int>(targets.size()); ++t) spreads.push_back({t, false, 0.01});
  spreads.insert(spreads.end(), {{-1, true, 0.01}, {-1, false, 0.1}, {-1, true, 0.1}});
  for (const Over& o : spreads) {
    double lo = 0, hi = 0;
    size_t lo_at = 0, hi_at = 0, n = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      if (o.target >= 0 && plays[i].second != targets[static_cast<size_t>(o.target)]) continue;
      if (o.whole_only && results[i].cut_short) continue;
      const double v = per_munit(results[i], o.min_s);
      if (v < 0) continue;
      if (n == 0 || v < lo) lo = v, lo_at = i;
      if (n == 0 || v > hi) hi = v, hi_at = i;
      ++n;
    }
    const std::string over =
        std::string(o.target < 0 ? "all targets" : vel::bench::TargetName(targets[static_cast<size_t>(o.target)])) +
        (o.whole_only ? ", whole" : "") + ", >= " + std::to_string(static_cast<int>(o.min_s * 1000)) + " ms";
    if (n == 0) {
      std::printf("spread (%s): no play\n", over.c_str());
      continue;
    }
    std::printf("spread (%s, %zu plays): %.1fx, from %.3g s/Munit (%s %s) to %.3g (%s %s)\n", over.c_str(), n,
                hi / lo, lo, pages[page_of[lo_at]].name.c_str(), vel::bench::TargetName(plays[lo_at].second), hi,
                pages[page_of[hi_at]].name.c_str(), vel::bench::TargetName(plays[hi_at].second));
  }
  // The longest plays first.
  std::vector<size_t> order(results.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return results[a].cpu_s > results[b].cpu_s; });
  std::printf("longest plays:\n");
  for (size_t k = 0; k < std::min<size_t>(12, order.size()); ++k) {
    const ChildPlay& p = results[order[k]];
    std::printf("  %-48s %-6s %8.2f s %12llu units %s\n", pages[page_of[order[k]]].name.c_str(),
                vel::bench::TargetName(plays[order[k]].second), p.cpu_s, static_cast<unsigned long long>(p.units),
                p.outcome == ChildPlay::kPlayed ? (p.cut_short ? "cut" : "whole")
                : p.outcome == ChildPlay::kTimedOut ? "TIMEOUT" : "crashed/failed");
  }
  return 0;
}

// The small variant of each hostile page into the EMF corpus (played at the
// window's width) and the page bitmap corpus (at half the reference device),
// where the corpus has none of that name and the player draws it within 1 s
// of CPU and 1 GB; the others are listed.
int Seeds(const std::filesystem::path& dir, const std::string& self) {
  using vel::bench::ChildPlay;
  const std::filesystem::path root(VEL_SOURCE_DIR);
  const std::pair<const char*, vel::bench::PlayTarget> corpora[] = {
      {"platform/tests/fuzz/corpus/emf", vel::bench::PlayTarget::kWide},
      {"app/tests/fuzz/corpus/page_bitmap", vel::bench::PlayTarget::kBitmap}};
  vel::bench::ChildPlayer player(self, dir, 20, 4096);
  for (const auto& page : vel::test::EveryHostilePage()) {
    const auto bytes = page.make_n(page.seed);
    const auto path = dir / "seed.emf";
    vel::bench::WriteBytes(path, bytes);
    for (const auto& [folder, target] : corpora) {
      const auto dest = root / folder / ("hostile_" + page.name + ".emf");
      if (std::filesystem::exists(dest)) continue;
      const ChildPlay p = player.PlayOne(path, target);
      const bool quick = p.outcome == ChildPlay::kPlayed && p.cpu_s <= 1.0 && p.peak_mb <= 1024;
      std::printf("%-34s %-6s %7zu bytes: %s (%.2f s, %.0f MB)\n", page.name.c_str(), vel::bench::TargetName(target),
                  bytes.size(), quick ? "written" : "left out", p.cpu_s, p.peak_mb);
      if (quick) vel::bench::WriteBytes(dest, bytes);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = args.empty() ? "" : args[0];
  if ((argc == 4 || argc == 6) && mode == "render") return Render(argc, argv);
  if (mode == "calplay") return vel::bench::CalPlayMain(argc, argv);
  QGuiApplication app(argc, argv);
  const auto dir = std::filesystem::temp_directory_path() / "vel_emf_bench";
  std::filesystem::create_directories(dir);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (mode == "page" && args.size() == 3) {
    for (const auto& p : CalibrationPages())
      if (p.name == args[1]) return vel::bench::WriteBytes(args[2], p.bytes), 0;
    return std::fprintf(stderr, "no page %s\n", args[1].c_str()), 1;
  }
  if (mode == "calibrate" || mode == "seeds") {
    // Its own folder: two calibrations may run at once (of two builds).
    const auto own = dir / std::to_string(getpid());
    std::filesystem::create_directories(own);
    const int result = mode == "calibrate" ? Calibrate(own, self, args) : Seeds(own, self);
    std::filesystem::remove_all(own);
    return result;
  }
  const bool search = std::find(args.begin(), args.end(), "--search") != args.end();
  if (mode == "hostile")
    return Hostile(dir, self, args.size() >= 2 && args[1] != "--search" ? args[1] : "", search);
  std::vector<std::vector<uint8_t>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(MakePage(i));
    std::ofstream(dir / ("page" + std::to_string(i) + ".emf"), std::ios::binary)
        .write(reinterpret_cast<const char*>(pages.back().data()), static_cast<std::streamsize>(pages.back().size()));
  }

  auto base = [&](int i) { return vel::bench::ShellQuote((dir / ("page" + std::to_string(i))).string()); };
  auto ours_page = [&](int i) {
    return self + " render " + base(i) + ".emf " + base(i) + "-ours.png >/dev/null 2>&1";
  };
  auto peer_page = [&](int i) {
    return "emf2svg-conv -i " + base(i) + ".emf -o " + base(i) + ".svg >/dev/null 2>&1 && rsvg-convert -w " +
           std::to_string(kScreenW) + " -h " + std::to_string(kScreenH) + " " + base(i) + ".svg -o " + base(i) +
           "-peer.png >/dev/null 2>&1";
  };
  // Both sides' pictures of the first page, once.
  const std::string first = (dir / "page0").string();
  if (vel::bench::Run(ours_page(0)) != 0 || vel::bench::Run(peer_page(0)) != 0 ||
      !vel::bench::LooksDrawn(QImage(QString::fromStdString(first + "-ours.png")), kScreenW) ||
      !vel::bench::LooksDrawn(QImage(QString::fromStdString(first + "-peer.png")), kScreenW)) {
    std::printf("a side did not draw the first page (%s-ours.png, %s-peer.png)\n", first.c_str(), first.c_str());
    return 1;
  }
  auto pass = [&](auto command) {
    for (int i = 0; i < kPages; ++i)
      if (vel::bench::Run(command(i)) != 0) return false;
    return true;
  };
  // The two sides' passes take turns.
  std::vector<double> ours_passes, peer_passes;
  for (int run = 0; run < 3; ++run) {
    const double o = vel::bench::MedianSeconds(1, [&] { return pass(ours_page); });
    const double p = vel::bench::MedianSeconds(1, [&] { return pass(peer_page); });
    if (o < 0 || p < 0) return std::printf("a side failed to draw a page\n"), 1;
    ours_passes.push_back(o / kPages);
    peer_passes.push_back(p / kPages);
  }
  const double ours = vel::bench::Median(ours_passes), peer = vel::bench::Median(peer_passes);

  std::printf("EMF pages: %d A4 pages at 600 dpi, %zu bytes each on average, rendered at %dx%d\n", kPages,
              [&] { size_t t = 0; for (auto& p : pages) t += p.size(); return t / pages.size(); }(), kScreenW,
              kScreenH);
  std::printf("whole process per page, EMF file to PNG file, median of 3 passes:\n");
  std::printf("ours (EMF player on QPainter):        %8.2f ms/page\n", ours * 1e3);
  std::printf("peer (emf2svg-conv + rsvg-convert):   %8.2f ms/page\n", peer * 1e3);
  std::printf("ratio peer/ours: %s\n", vel::bench::Ratio(peer, ours).c_str());
  std::printf("pages and pictures: %s\n", dir.c_str());
  if (!(ours > 0 && peer > 0)) return 1;
  return Hostile(dir, self, "", false);
}
