// Pages drawn off the window's thread, for the tests that wait for them: a
// page that takes long to draw, and the wait for a drawing to come back.
#pragma once

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/tests/emf_writer.h"

namespace vel::test {

// A page that keeps the player busy for seconds at the window's size, one
// record at a time, up to its whole work budget: page-sized gradient
// triangles over the upper-left half of the page, after a fill of the whole
// page in `paper`. Whatever of it is drawn shows `paper` in its lower-right
// half; a page still being drawn shows none of it.
inline std::vector<uint8_t> SlowPage(uint32_t paper, int triangles = 5000) {
  constexpr int32_t kW = 2480, kH = 3508;  // A4 at 300 dpi
  EmfWriter w(kW, kH, 300);
  w.SelectStock(8).CreateBrush(1, 0, paper).Select(1).Rectangle(0, 0, kW, kH);
  for (int i = 0; i < triangles; ++i) {
    const uint32_t shade = static_cast<uint32_t>(i % 200);
    w.GradientFill({{0, 0, Rgb(255, 0, static_cast<uint8_t>(shade))},
                    {kW, 0, Rgb(0, 0, 255)},
                    {0, kH, Rgb(0, 160, 0)}},
                   {{0, 1, 2}}, 2);
  }
  return w.Finish();
}

// `image` as a BMP file image, as a printer job stores its pages.
inline std::vector<uint8_t> BmpFileOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "BMP");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Runs the GUI thread's events until `done` holds; false when it does not
// within `limit` (a limit only a hang reaches).
inline bool EventsUntil(const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(600)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QCoreApplication::processEvents();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    QThread::msleep(5);
  }
}

}  // namespace vel::test
