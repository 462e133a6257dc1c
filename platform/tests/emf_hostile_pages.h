// Pages made to make a metafile player work without bound, one per kind of
// work: text in a path, PolyTextOut strings that share their characters, long
// wide-pen polylines crossing the page, polygons with huge edges or spread
// over the 16-bit range, dashed lines scaled up, clip regions of many
// rectangles, deep SaveDC. Each is under 1 MB, on an A4 page at 600 dpi (the
// printable area of a real printer).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tests/emf_writer.h"

namespace vel::test {

constexpr int32_t kHostileW = 4896, kHostileH = 6392;

// A fixed pseudo-random sequence, the same on every run.
class HostileRandom {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  int32_t In(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(Next() % uint32_t(hi - lo + 1)); }

 private:
  uint64_t state_ = 0x5eed;
};

// A PolyTextOutW whose `strings` strings all point at the same `chars`
// characters, as a hand-made record can.
inline std::vector<uint8_t> SharedPolyTextRecordBody(uint32_t strings, uint32_t chars) {
  std::vector<uint8_t> body;
  auto put = [&body](uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (int32_t v : {0, 0, kHostileW - 1, kHostileH - 1}) put(static_cast<uint32_t>(v));
  put(1);                                   // compatible graphics mode
  put(EmfWriter::F(1)), put(EmfWriter::F(1));
  put(strings);
  const uint32_t text_at = 8 + 40 + 40 * strings;  // from the record's start
  for (uint32_t i = 0; i < strings; ++i) {
    put(100);                         // reference point
    put(200 + (i % 60) * 100);
    put(chars);
    put(text_at);
    put(0);                           // options
    for (int k = 0; k < 4; ++k) put(0);  // rectangle
    put(0);                           // no spacing array
  }
  for (uint32_t i = 0; i < chars; ++i) {
    const uint16_t c = static_cast<uint16_t>(u'A' + i % 26);
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(c >> 8));
  }
  return body;
}

// A page whose logical coordinates run 0..extent across, the page's aspect kept.
inline EmfWriter HostileWriter(int32_t extent = 0) {
  EmfWriter w(kHostileW, kHostileH, 600);
  if (extent > 0) {
    w.SetMapMode(8).SetWindowExt(extent, extent * kHostileH / kHostileW).SetViewportExt(kHostileW, kHostileH);
  }
  return w;
}

// A clip region of 15,000 rectangles in a checkerboard over the page.
inline std::vector<std::vector<int32_t>> CheckerRects() {
  std::vector<std::vector<int32_t>> rects;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 150; ++x)
      if ((x + y) % 2 == 0) rects.push_back({x * 32, y * 32, x * 32 + 16, y * 32 + 16});
  return rects;
}

// A kind of hostile page, its size a parameter: `make(n)` with n from 1 to
// `most` stays under 1 MB; `n` is the size the tests use, `seed` the size of
// the fuzzers' seed (under 100 KB, quick enough for a fuzz run).
struct HostilePage {
  std::string name;
  int n;
  int most;
  std::function<std::vector<uint8_t>(int)> make_n;
  int seed;
  std::vector<uint8_t> make() const { return make_n(n); }
};

inline std::vector<HostilePage> HostilePages() {
  return {
      {"poly_text_in_path", 400, 400,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.CreateFont(1, -60, u"Arial").Select(1).BeginPath();
         w.Bytes(kPolyTextOutW, SharedPolyTextRecordBody(static_cast<uint32_t>(n), 5000));
         w.EndPath().FillPath();
         return w.Finish();
       },
       400},
      {"ext_text_in_path", 90000, 400000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.CreateFont(1, -60, u"Arial").Select(1).BeginPath();
         std::u16string text;
         for (int i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
         w.TextOut(100, 300, text);
         w.EndPath().FillPath();
         return w.Finish();
       },
       19999},
      {"poly_text_shared_chars", 2000, 20000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.CreateFont(1, -60, u"Arial").Select(1);
         w.Bytes(kPolyTextOutW, SharedPolyTextRecordBody(static_cast<uint32_t>(n), 50000));
         return w.Finish();
       },
       40},
      {"crossing_wide_polyline", 20000, 120000,
       [](int n) {
         EmfWriter w = HostileWriter(1000);
         w.ExtCreatePen(1, 0x10000, 10, Rgb(0, 0, 160)).Select(1);
         HostileRandom rnd;
         std::vector<EmfPoint> pts;
         for (int i = 0; i < n; ++i) pts.push_back({i % 2 ? 1000 : 0, rnd.In(0, 1300)});
         w.Poly32(4, pts);
         return w.Finish();
       },
       2000},
      {"polygon_huge_edges", 100, 100000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.CreateBrush(1, 0, Rgb(0, 120, 0)).Select(1);
         std::vector<EmfPoint> pts;
         for (int i = 0; i < n; ++i) pts.push_back({100 + i % 100 * 47, i % 2 ? 1900000 : -1900000});
         w.Poly32(3, pts);
         return w.Finish();
       },
       100},
      {"polygon16_spread", 2399, 240000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.CreateBrush(1, 0, Rgb(120, 0, 0)).Select(1);
         HostileRandom rnd;
         std::vector<EmfPoint> pts;
         for (int i = 0; i < n; ++i) pts.push_back({rnd.In(-32768, 32767), rnd.In(-32768, 32767)});
         w.Poly16(86, pts);
         return w.Finish();
       },
       2399},
      {"dashed_lines_scaled_up", 2000, 120000,
       [](int n) {
         EmfWriter w = HostileWriter(1000);
         w.ExtCreatePen(1, 0x10000 | 2, 2, Rgb(0, 0, 0)).Select(1);  // geometric, dotted
         HostileRandom rnd;
         std::vector<EmfPoint> pts;
         for (int i = 0; i < n; ++i) pts.push_back({i % 2 ? 300000 : -300000, rnd.In(-300000, 300000)});
         w.Poly32(4, pts);
         return w.Finish();
       },
       2000},
      {"many_rect_clip", 8000, 8000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(CheckerRects(), 5);
         w.CreateFont(1, -40, u"Arial").Select(1);
         // The clip moves to and fro by a pixel or more at every size, so that it
         // is set anew for each text record.
         for (int i = 0; i < n; ++i)
           w.Words(26, {i % 2 ? 8u : ~7u, 0}).TextOut(100 + (i % 40) * 100, 100 + (i / 40 % 60) * 100, u"x");
         return w.Finish();
       },
       1},
      {"clip_path_masks", 200, 200,
       [](int n) {
         EmfWriter w = HostileWriter();
         HostileRandom rnd;
         std::vector<EmfPoint> pts;
         for (int i = 0; i < 500; ++i) pts.push_back({rnd.In(0, kHostileW), rnd.In(0, kHostileH)});
         for (int k = 0; k < n; ++k) w.BeginPath().Poly32(3, pts).EndPath().SelectClipPath(3);
         return w.Finish();
       },
       5},
      {"deep_save_dc", 1100, 1100,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(CheckerRects(), 5);
         // Each level keeps its own copy of the changed clip.
         for (int i = 0; i < n; ++i) w.SaveDc().Words(26, {1, 1});  // OffsetClipRgn
         return w.Finish();
       },
       1},
  };
}

}  // namespace vel::test
