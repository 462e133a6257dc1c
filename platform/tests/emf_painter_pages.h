// Hostile pages of a second kind: each looks cheap by its records and makes
// the painter work hard where a record's size says little: text squeezed or
// stretched by a transform, glyphs turned against their baseline, images
// whose header understates their size, clips of many stripes or squares
// walked on every span, a clip of many page-sized rectangles, clip paths of
// text outlines, paths widened again and again, page-sized gradient
// triangles, a huge path copied by every saved state. Each is under 1 MB on
// the hostile A4 page at 600 dpi; `seed` is a small variant for the fuzzers.
#pragma once

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tests/emf_hostile_pages.h"

namespace vel::test {

// Letters a..z over and over, `n` of them.
inline std::u16string Letters(size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(u'a' + i % 26));
  return s;
}

// One ExtTextOutW string of `text` at (x, y) with the given advances (none
// when empty) in graphics mode `mode`.
inline void TextRecord(EmfWriter& w, int32_t x, int32_t y, const std::u16string& text, const std::vector<int32_t>& dx,
                       uint32_t mode, uint32_t options = 0) {
  w.Text(kExtTextOutW, {{x, y, std::vector<uint16_t>(text.begin(), text.end()), dx, options}}, mode);
}

// `records` text records of 25 glyphs stacked on one another (advances 0) in
// a tall font, in graphics mode `mode`; the squeezing transform is the caller's.
inline void StackedGlyphRecords(EmfWriter& w, int records, uint32_t mode) {
  w.SetBkMode(1).CreateFont(1, -100, u"Arial").Select(1);
  const std::u16string text = Letters(25);
  const std::vector<int32_t> dx(text.size(), 0);
  for (int i = 0; i < records; ++i) TextRecord(w, 0, i % 100, text, dx, mode);
}

// A 1-bit grey PNG of side x side pixels in squares of 64, its rows filtered
// by the row above: 11 KB that decode to side * side pixels.
inline std::vector<uint8_t> SquaresPng(int side) {
  auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : typed) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    png.insert(png.end(), typed.begin(), typed.end());
    put32(png, ~crc);
  };
  std::vector<uint8_t> header;
  put32(header, static_cast<uint32_t>(side));
  put32(header, static_cast<uint32_t>(side));
  header.insert(header.end(), {1, 0, 0, 0, 0});  // 1 bit, grey, deflate, no interlace
  chunk("IHDR", header);
  const size_t stride = (static_cast<size_t>(side) + 7) / 8;
  QByteArray raw;
  std::vector<uint8_t> above(stride, 0);
  for (int y = 0; y < side; ++y) {
    std::vector<uint8_t> row(stride);
    for (size_t x = 0; x < stride; ++x) row[x] = ((x / 8 + static_cast<size_t>(y) / 64) % 2) ? 0xFF : 0x00;
    raw.append(char(2));  // "up": the difference from the row above
    for (size_t x = 0; x < stride; ++x) raw.append(static_cast<char>(row[x] - above[x]));
    above = row;
  }
  const QByteArray z = qCompress(raw, 9);  // a zlib stream after a 4-byte length
  chunk("IDAT", std::vector<uint8_t>(z.begin() + 4, z.end()));
  chunk("IEND", {});
  return png;
}

// The PNG above inside a bitmap whose header says it is one pixel.
inline TestDib PngInTinyDib(int side = 5760) { return MakeDibEncoded(1, 1, 0, 5, SquaresPng(side)); }

// RLE8 bits of a side x side bitmap in a few hundred bytes: the first row in
// runs of two colours, then jumps down 255 rows at a time to the end.
inline std::vector<uint8_t> JumpingRle8(int side) {
  std::vector<uint8_t> rle;
  for (int x = 0; x < side; x += 255) {
    rle.push_back(static_cast<uint8_t>(std::min(255, side - x)));
    rle.push_back(static_cast<uint8_t>(1 + (x / 255) % 2));
  }
  rle.insert(rle.end(), {0, 0});  // end of line
  for (int y = 1; y < side; y += 255) rle.insert(rle.end(), {0, 2, 0, static_cast<uint8_t>(std::min(255, side - y))});
  rle.insert(rle.end(), {0, 1});  // end of bitmap
  return rle;
}

// `count` vertical stripes, `period` device pixels apart and half as wide,
// over the page's height.
inline std::vector<std::vector<int32_t>> StripeRects(int count, int32_t period = 22) {
  std::vector<std::vector<int32_t>> rects;
  for (int i = 0; i < count; ++i) rects.push_back({i * period, 0, i * period + period / 2, kHostileH});
  return rects;
}

// `n` points from the page's middle in random steps of at most `step`
// pixels each way, kept on the page.
inline std::vector<EmfPoint> Wander(int n, int32_t step) {
  HostileRandom rnd;
  std::vector<EmfPoint> pts;
  EmfPoint p{kHostileW / 2, kHostileH / 2};
  for (int i = 0; i < n; ++i) {
    p = {std::clamp(p.x + rnd.In(-step, step), 0, kHostileW), std::clamp(p.y + rnd.In(-step, step), 0, kHostileH)};
    pts.push_back(p);
  }
  return pts;
}

inline std::vector<HostilePage> PainterWorkPages() {
  return {
      // Text squeezed by a world transform to a billionth across and sixty
      // times up: glyphs 6000 device pixels tall and no width (the compatible
      // graphics mode, in which the player still follows the transform).
      {"squeezed_world_text", 4500, 4500,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SetWorldTransform(1e-9f, 0, 0, 60, 100, 0);
         StackedGlyphRecords(w, n, 1);
         return w.Finish();
       },
       6},
      // The same squeeze by the page's extents, in the compatible mode.
      {"squeezed_anisotropic_text", 10, 4500,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SetMapMode(8).SetWindowExt(1000000000, 1).SetViewportExt(1, 60);
         StackedGlyphRecords(w, n, 1);
         return w.Finish();
       },
       2},
      // One string of `n` glyphs a hundredth across and a hundred times up.
      {"stretched_long_string", 10000, 170000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SetWorldTransform(0.01f, 0, 0, 100, 0, 0);
         w.SetBkMode(1).CreateFont(1, -60, u"Arial").Select(1);
         TextRecord(w, 0, 0, Letters(static_cast<size_t>(n)), std::vector<int32_t>(static_cast<size_t>(n), 100), 1);
         return w.Finish();
       },
       50},
      // Glyphs turned by 45 degrees on a level baseline: each is filled as
      // its outline, not blitted.
      {"turned_glyph_outlines", 3700, 3700,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SetBkMode(1).CreateFontOriented(1, -60, u"Arial", 0, 450).Select(1);
         const std::u16string text = Letters(100);
         for (int i = 0; i < n; ++i) TextRecord(w, 100 + (i % 3) * 1500, 60 + (i / 3 % 100) * 62, text, {}, 2);
         return w.Finish();
       },
       60},
      // A 5760 x 5760 PNG (11 KB) in a bitmap that says it is one pixel,
      // stretched over the page by `n` records.
      {"png_in_one_pixel_dib", 10, 92,
       [](int n) {
         EmfWriter w = HostileWriter();
         const TestDib dib = PngInTinyDib();
         for (int i = 0; i < n; ++i) w.StretchDiBits(0, 0, kHostileW, kHostileH, dib, 0, 0, 5760, 5760);
         return w.Finish();
       },
       1},
      // The same PNG as the pattern of a brush under `n` small rectangles.
      {"png_pattern_brush_rects", 43000, 43000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.CreateDibPatternBrush(1, PngInTinyDib()).Select(1).SelectStock(8);
         for (int i = 0; i < n; ++i) {
           const int32_t x = (i % 200) * 24, y = (i / 200 % 260) * 24;
           w.Rectangle(x, y, x + 20, y + 20);
         }
         return w.Finish();
       },
       1},
      // An RLE8 bitmap of n x n pixels in a few hundred bytes, over the page.
      {"rle8_jumps", 8192, 8192,
       [](int n) {
         EmfWriter w = HostileWriter();
         const TestDib dib = MakeDibEncoded(n, n, 8, 1, JumpingRle8(n), {Rgb(255, 255, 255), Rgb(0, 0, 160), Rgb(160, 0, 0)});
         w.StretchDiBits(0, 0, kHostileW, kHostileH, dib, 0, 0, n, n);
         return w.Finish();
       },
       1024},
      // Lines one pixel long at the right edge of a clip of 223 stripes: the
      // painter walks a row's stripes from the left for each.
      {"stripe_clip_edge_lines", 32000, 32000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(StripeRects(223), 5);
         for (int i = 0; i < n; ++i) w.MoveTo(222 * 22 + 9, i % kHostileH).LineTo(222 * 22 + 10, i % kHostileH);
         return w.Finish();
       },
       500},
      // The stripes made the meta region, then lines across the page; every
      // sixteenth line sets a clip, which meets the meta region again.
      {"stripe_meta_region_lines", 30000, 30000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(StripeRects(223), 5).SetMetaRgn();
         for (int i = 0; i < n; ++i) {
           if (i % 16 == 0) w.IntersectClip(0, 0, kHostileW, kHostileH);
           w.MoveTo(0, i % kHostileH).LineTo(kHostileW, (i * 7) % kHostileH);
         }
         return w.Finish();
       },
       300},
      // A checkerboard of 15,000 squares made the meta region, then pixels.
      {"checker_meta_region_pixels", 40000, 40000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(CheckerRects(), 5).SetMetaRgn();
         HostileRandom rnd;
         for (int i = 0; i < n; ++i) w.SetPixel(rnd.In(0, kHostileW), rnd.In(0, kHostileH), Rgb(0, 0, 0));
         return w.Finish();
       },
       500},
      // The same meta region, then one-character text clipped to its cell.
      {"checker_meta_region_clipped_text", 8000, 9500,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(CheckerRects(), 5).SetMetaRgn();
         w.SetBkMode(1).CreateFont(1, -40, u"Arial").Select(1);
         for (int i = 0; i < n; ++i) {
           const int32_t x = 100 + (i % 40) * 110, y = 100 + (i / 40 % 60) * 100;
           w.TextOut(x, y, u"x", {30}, 4, x, y, x + 30, y + 40);
         }
         return w.Finish();
       },
       200},
      // `n` clip regions of 2,000 overlapping rectangles, each about the page,
      // each followed by a page-sized fill.
      {"page_rect_union_clip", 10, 31,
       [](int n) {
         EmfWriter w = HostileWriter();
         std::vector<std::vector<int32_t>> rects;
         for (int i = 0; i < 2000; ++i) rects.push_back({i % 7, i % 5, kHostileW - i % 3, kHostileH - i % 11});
         w.CreateBrush(1, 0, Rgb(220, 220, 250)).Select(1).SelectStock(8);
         for (int i = 0; i < n; ++i) w.SelectClipRgn(rects, 5).Rectangle(0, 0, kHostileW, kHostileH);
         return w.Finish();
       },
       1},
      // A clip path of 30 lines of large text outlines, then lines across it.
      {"text_clip_path_lines", 31000, 31000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SetBkMode(1).CreateFont(1, -200, u"Arial").Select(1).BeginPath();
         for (int row = 0; row < 30; ++row) w.TextOut(60, 100 + row * 205, Letters(40));
         w.EndPath().SelectClipPath(5);
         HostileRandom rnd;
         for (int i = 0; i < n; ++i) w.MoveTo(0, rnd.In(0, kHostileH)).LineTo(kHostileW, rnd.In(0, kHostileH));
         return w.Finish();
       },
       300},
      // A polyline of `n` steps wandering over the page, widened four times
      // by a thin pen (each pass outlines every crossing of the last), then
      // filled.
      {"widened_four_times", 20000, 250000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.ExtCreatePen(1, 0x10000, 1, Rgb(0, 0, 160)).Select(1);
         w.CreateBrush(2, 0, Rgb(0, 160, 0)).Select(2);
         w.BeginPath().Poly16(87, Wander(n, 200)).EndPath();
         for (int k = 0; k < 4; ++k) w.WidenPath();
         w.FillPath();
         return w.Finish();
       },
       100},
      // `n` gradient triangles, each half the page.
      {"page_gradient_triangles", 8, 10000,
       [](int n) {
         EmfWriter w = HostileWriter();
         for (int i = 0; i < n; ++i) {
           const bool even = i % 2 == 0;
           w.GradientFill({{0, 0, Rgb(255, 0, 0)},
                           {kHostileW, even ? 0 : kHostileH, Rgb(0, 255, 0)},
                           {even ? 0 : kHostileW, kHostileH, Rgb(0, 0, 255)}},
                          {{0, 1, 2}}, 2);
         }
         return w.Finish();
       },
       2},
      // A path of `n` points, then n / 15 times: save the state, add a line
      // to the path, restore. Each saved state shares the path, which is
      // copied whole when the line is added; the path is never drawn.
      {"saved_huge_path", 150000, 150000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.BeginPath().MoveTo(kHostileW / 2, kHostileH / 2).Poly16(89, Wander(n, 20));
         for (int i = 0; i < n / 15; ++i) w.SaveDc().LineTo(i % kHostileW, 100).RestoreDc(-1);
         w.EndPath();
         return w.Finish();
       },
       2000},
      // A clip of `n` vertical stripes (3.8 KB), then the page filled: a
      // stripe and a gap per 11 pixels at the page bitmap's size.
      {"stripe_clip_fill", 223, 60000,
       [](int n) {
         EmfWriter w = HostileWriter();
         w.SelectClipRgn(StripeRects(n, std::max(2, (kHostileW + n - 1) / n)), 5);
         w.CreateBrush(1, 0, Rgb(0, 120, 0)).Select(1).Rectangle(0, 0, kHostileW, kHostileH);
         return w.Finish();
       },
       4},
  };
}

// Both kinds of hostile page.
inline std::vector<HostilePage> EveryHostilePage() {
  std::vector<HostilePage> all = HostilePages();
  for (HostilePage& p : PainterWorkPages()) all.push_back(std::move(p));
  return all;
}

}  // namespace vel::test
