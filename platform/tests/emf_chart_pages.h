// Real pages as plotting programs print them: histograms and scatter plots in
// panels, each series drawn after a one-rectangle clip (a region of one
// rectangle and a clip rectangle) and a fill of the whole page that the clip
// keeps to the panel, outlines and curves as stroked paths, axes with tick
// labels and a turned title. Unlike the hostile pages these must draw whole
// at every size. On the hostile pages' A4 sheet at 600 dpi.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/emf_hostile_pages.h"

namespace vel::test {

struct ChartPage {
  std::string name;
  std::function<std::vector<uint8_t>()> make;
};

// The plotting program's logical units: two to a device pixel, y down, or y
// up from the bottom of the page.
constexpr int32_t kChartUnits = 2;

inline void ChartMapping(EmfWriter& w, bool y_up) {
  w.SetMapMode(8).SetWindowExt(kHostileW * kChartUnits, kHostileH * kChartUnits);
  if (y_up) {
    w.SetViewportExt(kHostileW, -kHostileH).SetViewportOrg(0, kHostileH);
  } else {
    w.SetViewportExt(kHostileW, kHostileH);
  }
}

// A plot frame in device pixels, and the mapping that takes it to logical units.
struct ChartPanel {
  int32_t l, t, r, b;  // device
  bool y_up;
  int32_t X(double fx) const { return static_cast<int32_t>((l + fx * (r - l)) * kChartUnits); }
  int32_t Y(double fy) const {
    const double device = b - fy * (b - t);
    return static_cast<int32_t>((y_up ? kHostileH - device : device) * kChartUnits);
  }
};

// The panels of a page of `cols` x `rows` plots, margins for the axes.
inline std::vector<ChartPanel> ChartPanels(int cols, int rows, bool y_up) {
  std::vector<ChartPanel> panels;
  const int32_t cw = (kHostileW - 300) / cols, ch = (kHostileH - 500) / rows;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int32_t l = 300 + c * cw, t = 400 + r * ch;
      panels.push_back({l + cw / 6, t + ch / 12, l + cw - cw / 20, t + ch - ch / 6, y_up});
    }
  return panels;
}

// Before each series: the clip set to the frame as a region of one rectangle
// (device) and once more as a clip rectangle (logical), then the whole page
// filled, which the clip keeps to the frame: with the panel's background
// before its first series, with a grid of hatched lines before the others.
inline void BeginSeries(EmfWriter& w, const ChartPanel& p, bool first, uint32_t colour) {
  w.SelectClipRgn({{p.l, p.t, p.r, p.b}}, 5);
  w.IntersectClip(std::min(p.X(0), p.X(1)), std::min(p.Y(0), p.Y(1)), std::max(p.X(0), p.X(1)),
                  std::max(p.Y(0), p.Y(1)));
  w.SetBkMode(1).SelectStock(8);
  if (first) {
    w.CreateBrush(20, 0, colour);
  } else {
    w.CreateBrush(20, 2, colour, 5);  // hatched, a cross
  }
  w.Select(20).Rectangle(0, 0, kHostileW * kChartUnits, kHostileH * kChartUnits);
  w.SelectStock(0).Delete(20);
}

// The frame, ticks with labels and a turned title, after the clip is reset.
inline void Axes(EmfWriter& w, const ChartPanel& p, const std::u16string& title) {
  w.SelectClipRgn({}, 5);
  w.CreatePen(40, 0, 2 * kChartUnits, Rgb(0, 0, 0)).Select(40);
  w.BeginPath().MoveTo(p.X(0), p.Y(0)).LineTo(p.X(1), p.Y(0)).LineTo(p.X(1), p.Y(1)).LineTo(p.X(0), p.Y(1));
  w.CloseFigure().EndPath().StrokePath();
  w.SetBkMode(1).SetTextColor(Rgb(0, 0, 0)).SetTextAlign(6);
  const int32_t em = std::clamp((p.b - p.t) / 14, 16, 60) * kChartUnits;
  w.CreateFont(41, -em, u"Arial").Select(41);
  for (int k = 0; k <= 5; ++k) {
    const double f = k / 5.0;
    w.MoveTo(p.X(f), p.Y(0)).LineTo(p.X(f), p.Y(0) + (p.y_up ? -1 : 1) * em / 3);
    const std::string label = std::to_string(k * 10);
    w.TextOut(p.X(f), p.Y(0) + (p.y_up ? -1 : 1) * em / 2, std::u16string(label.begin(), label.end()));
    w.MoveTo(p.X(0), p.Y(f)).LineTo(p.X(0) - em / 3, p.Y(f));
  }
  w.CreateFont(42, -em, u"Arial", 400, 900).Select(42);
  w.TextOut(p.X(0) - em * 2, (p.Y(0) + p.Y(1)) / 2, title);
  w.CreateFont(43, -em, u"Arial", 700).Select(43);
  w.TextOut((p.X(0) + p.X(1)) / 2, p.Y(1) + (p.y_up ? 1 : -1) * em * 3 / 2, u"Rozkład: " + title);
  w.SelectStock(7).SelectStock(13);
  for (uint32_t h : {40u, 41u, 42u, 43u}) w.Delete(h);
}

// A value near 0.5 spread like a bell: the mean of four uniform ones.
inline double Bell(HostileRandom& rnd) {
  double s = 0;
  for (int i = 0; i < 4; ++i) s += (rnd.Next() % 10000) / 10000.0;
  return s / 4;
}

// A histogram of `bins` bars as rectangles (hollow unless `colour` is
// given), then its outline and a density curve as stroked paths.
inline void Histogram(EmfWriter& w, const ChartPanel& p, int bins, HostileRandom& rnd,
                      std::optional<uint32_t> colour) {
  std::vector<int> counts(static_cast<size_t>(bins));
  for (int i = 0; i < 4000; ++i) ++counts[static_cast<size_t>(std::min(bins - 1, static_cast<int>(Bell(rnd) * bins)))];
  const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
  w.CreatePen(30, 0, kChartUnits, Rgb(40, 40, 40)).Select(30).CreateBrush(31, colour ? 0 : 1, colour.value_or(0)).Select(31);
  for (int i = 0; i < bins; ++i) {
    const int32_t y0 = p.Y(0), y1 = p.Y(0.9 * counts[static_cast<size_t>(i)] / most);
    w.Rectangle(p.X(double(i) / bins), std::min(y0, y1), p.X(double(i + 1) / bins), std::max(y0, y1));
  }
  w.CreatePen(32, 0, 3 * kChartUnits, Rgb(160, 0, 0)).Select(32);
  w.BeginPath().MoveTo(p.X(0), p.Y(0));
  for (int i = 0; i < bins; ++i) {
    const double h = 0.9 * counts[static_cast<size_t>(i)] / most;
    w.LineTo(p.X(double(i) / bins), p.Y(h)).LineTo(p.X(double(i + 1) / bins), p.Y(h));
  }
  w.LineTo(p.X(1), p.Y(0)).EndPath().StrokePath();
  std::vector<EmfPoint> curve;
  for (int i = 0; i <= 200; ++i) {
    const double x = i / 200.0, z = (x - 0.5) / 0.144;
    curve.push_back({p.X(x), p.Y(0.9 * std::exp(-z * z / 2))});
  }
  w.CreatePen(33, 0, 2 * kChartUnits, Rgb(0, 0, 160)).Select(33);
  w.BeginPath().Poly32(4, curve).EndPath().StrokePath();
  w.SelectStock(7).SelectStock(0);
  for (uint32_t h : {30u, 31u, 32u, 33u}) w.Delete(h);
}

// `points` round markers of a scatter plot around a rising line, then the
// fitted line as a stroked path.
inline void Scatter(EmfWriter& w, const ChartPanel& p, int points, HostileRandom& rnd, uint32_t colour, bool paths) {
  w.CreatePen(34, 0, kChartUnits, colour).Select(34).CreateBrush(35, 0, colour).Select(35);
  const int32_t r = 6 * kChartUnits;
  for (int i = 0; i < points; ++i) {
    const double x = (rnd.Next() % 10000) / 10000.0, y = std::clamp(0.1 + 0.8 * x + (Bell(rnd) - 0.5) * 0.6, 0.0, 1.0);
    const int32_t cx = p.X(x), cy = p.Y(y);
    if (paths) {
      w.BeginPath().MoveTo(cx - r, cy).LineTo(cx, cy - r).LineTo(cx + r, cy).LineTo(cx, cy + r).CloseFigure();
      w.EndPath().StrokeAndFillPath();
    } else {
      w.Ellipse(cx - r, cy - r, cx + r, cy + r);
    }
  }
  w.CreatePen(36, 0, 3 * kChartUnits, Rgb(0, 0, 0)).Select(36);
  w.BeginPath().MoveTo(p.X(0), p.Y(0.1)).LineTo(p.X(1), p.Y(0.9)).EndPath().StrokePath();
  w.SelectStock(7).SelectStock(0);
  for (uint32_t h : {34u, 35u, 36u}) w.Delete(h);
}

inline std::vector<ChartPage> ChartPages() {
  return {
      // Six histograms, each one series.
      {"chart_histograms",
       [] {
         EmfWriter w = HostileWriter();
         ChartMapping(w, false);
         HostileRandom rnd;
         int k = 0;
         for (const ChartPanel& p : ChartPanels(2, 3, false)) {
           BeginSeries(w, p, true, Rgb(235, 235, 235));
           Histogram(w, p, 40, rnd, Rgb(120, 160, 220));
           Axes(w, p, u"wartość " + std::u16string(1, static_cast<char16_t>(u'A' + k++)));
         }
         return w.Finish();
       }},
      // Twenty-one small histograms of two series each: 42 one-rectangle
      // clips, each with a page-sized fill, and 22 stroked paths and more.
      {"chart_histogram_grid",
       [] {
         EmfWriter w = HostileWriter();
         ChartMapping(w, false);
         HostileRandom rnd;
         for (const ChartPanel& p : ChartPanels(3, 7, false)) {
           BeginSeries(w, p, true, Rgb(240, 240, 240));
           Histogram(w, p, 25, rnd, Rgb(150, 200, 150));
           BeginSeries(w, p, false, Rgb(210, 210, 210));
           Histogram(w, p, 25, rnd, std::nullopt);
           Axes(w, p, u"próba");
         }
         return w.Finish();
       }},
      // Four scatter plots of three series each, markers as ellipses.
      {"chart_scatter",
       [] {
         EmfWriter w = HostileWriter();
         ChartMapping(w, false);
         HostileRandom rnd;
         const uint32_t colours[] = {Rgb(200, 0, 0), Rgb(0, 140, 0), Rgb(0, 0, 200)};
         for (const ChartPanel& p : ChartPanels(2, 2, false)) {
           for (size_t k = 0; k < 3; ++k) {
             BeginSeries(w, p, k == 0, k == 0 ? Rgb(250, 250, 250) : Rgb(225, 225, 225));
             Scatter(w, p, 800, rnd, colours[k], false);
           }
           Axes(w, p, u"napięcie [V]");
         }
         return w.Finish();
       }},
      // One scatter plot with its y axis up, markers as filled and stroked paths.
      {"chart_scatter_paths_y_up",
       [] {
         EmfWriter w = HostileWriter();
         ChartMapping(w, true);
         HostileRandom rnd;
         const ChartPanel p = ChartPanels(1, 1, true)[0];
         const uint32_t colours[] = {Rgb(200, 80, 0), Rgb(0, 80, 200)};
         for (size_t k = 0; k < 2; ++k) {
           BeginSeries(w, p, k == 0, k == 0 ? Rgb(245, 245, 255) : Rgb(215, 215, 235));
           Scatter(w, p, 1500, rnd, colours[k], true);
         }
         Axes(w, p, u"prąd [mA]");
         return w.Finish();
       }},
      // Forty full-page rectangles, then a small black square: a printer
      // must not leave out the square.
      {"forty_page_fills_then_square",
       [] {
         EmfWriter w = HostileWriter();
         w.SelectStock(8);
         for (int i = 0; i < 40; ++i) {
           const uint8_t shade = static_cast<uint8_t>(215 + i);
           w.CreateBrush(1, 0, Rgb(shade, shade, 255)).Select(1).Rectangle(0, 0, kHostileW, kHostileH);
           w.SelectStock(0).Delete(1);
         }
         w.SelectStock(4).Rectangle(kHostileW / 2 - 100, kHostileH / 2 - 100, kHostileW / 2 + 100, kHostileH / 2 + 100);
         return w.Finish();
       }},
  };
}

}  // namespace vel::test
