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
//   emf_bench [hostile [kind]]
//   emf_bench render <page.emf> <page.png> [width height]
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/measure.h"
#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_fonts.h"
#include "platform/gfx/emf_player.h"
// The tests' EMF writer makes the pages.
#include "bench/text_pages.h"
#include "platform/tests/emf_hostile_pages.h"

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

// Whether our player, in this process, draws `bytes` at w x h whole.
bool DrawsWhole(const std::vector<uint8_t>& bytes, int w, int h) {
  auto emf = vel::gfx::EnhMetaFile::FromBytes(bytes);
  if (!emf) return false;
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  vel::gfx::EmfPlayReport report;
  vel::gfx::PlayEnhMetaFile(p, *emf, QRectF(0, 0, w, h), &report);
  return !report.cut_short;
}

// The hostile pages of each kind: the largest of its kind that our player
// still draws whole (the budget's worst case; found by halving), at the
// window's width and at the page bitmap's size, and the page the tests use,
// which the budget cuts short. Ours and the peer's whole process on each,
// once; the peer draws at the window's width.
int Hostile(const std::filesystem::path& dir, const std::string& self, const std::string& only = {}) {
  constexpr int kWideW = 800, kWideH = kWideW * vel::test::kHostileH / vel::test::kHostileW;
  constexpr int kBitmapW = vel::test::kHostileW / 2, kBitmapH = vel::test::kHostileH / 2;
  std::printf("\nhostile pages: our player at %dx%d and %dx%d, the peer at %dx%d; whole process, one run each\n",
              kWideW, kWideH, kBitmapW, kBitmapH, kWideW, kWideH);
  std::printf("(work in units of a budget of %llu; the peer is stopped after 120 s, shown as -1)\n",
              static_cast<unsigned long long>(vel::gfx::kEmfWorkBudget));
  std::printf("%-24s %-7s %7s %8s | %-32s | %s\n", "kind", "drawn at", "n", "bytes", "ours: s, MB, work",
              "peer: s, MB");
  for (const auto& page : vel::test::HostilePages()) {
    if (!only.empty() && page.name != only) continue;
    for (const bool bitmap : {false, true}) {
      const int w = bitmap ? kBitmapW : kWideW, h = bitmap ? kBitmapH : kWideH;
      int lo = 0, hi = page.most;  // lo: drawn whole (0: none is), hi + 1: cut short
      if (!DrawsWhole(page.make_n(hi), w, h)) {
        --hi;
        while (lo < hi) {
          const int mid = lo + (hi - lo + 1) / 2;
          if (DrawsWhole(page.make_n(mid), w, h)) lo = mid; else hi = mid - 1;
        }
      } else {
        lo = hi;
      }
      for (const int n : {lo, page.n}) {
        if (n <= 0) continue;
        const auto bytes = page.make_n(n);
        const std::string tag = page.name + (bitmap ? "_bitmap_" : "_wide_") + std::to_string(n);
        const std::string q = vel::bench::ShellQuote((dir / ("hostile_" + tag)).string());
        vel::bench::WriteBytes((dir / ("hostile_" + tag + ".emf")).string(), bytes);
        std::vector<std::string> commands = {self + " render " + q + ".emf " + q + ".png " + std::to_string(w) + " " +
                                             std::to_string(h) + " >" + q + ".txt 2>/dev/null"};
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
        std::printf("%-24s %-7s %7d %8zu | %6.2f %6.0f %11llu %-5s | %s\n", page.name.c_str(),
                    bitmap ? "bitmap" : "800 px", n, bytes.size(), m[0].seconds, m[0].rss_mb(), units,
                    cut ? "cut" : "whole", peer);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if ((argc == 4 || argc == 6) && std::string(argv[1]) == "render") return Render(argc, argv);
  QGuiApplication app(argc, argv);
  const auto dir = std::filesystem::temp_directory_path() / "vel_emf_bench";
  std::filesystem::create_directories(dir);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == "hostile") return Hostile(dir, self, argc == 3 ? argv[2] : "");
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
  return Hostile(dir, self);
}
