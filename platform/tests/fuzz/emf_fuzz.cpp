// Metafiles and bitmaps are outside data: the player takes any bytes onto an
// image as wide as a window, within its work budget, and the bitmap decoder
// any BMP file image, without reading outside them, hanging or crashing. A
// page that is slow to draw at this size is a finding (the fuzzer's timeout).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/gfx/dib.h"
#include "platform/gfx/emf_budget.h"
#include "platform/gfx/emf_player.h"

namespace {

void EnsureApplication() {
  // Fonts need the application object; it lives for the whole run.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "emf_fuzz";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnsureApplication();
  const std::span<const uint8_t> bytes(data, data ? size : 0);
  if (auto emf = vel::gfx::EnhMetaFile::FromBytes(bytes)) {
    // 800 pixels wide, as high as the reference device's proportions say.
    const vel::gfx::EmfSize device = emf->header().device;
    const double aspect = device.cx > 0 && device.cy > 0 ? double(device.cy) / device.cx : 1.0;
    const int width = 800, height = static_cast<int>(std::clamp(width * aspect, 1.0, 2400.0));
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter painter(&img);
    vel::gfx::EmfPlayReport report;
    const uint32_t result = vel::gfx::PlayEnhMetaFile(painter, *emf, QRectF(0, 0, width, height), &report);
    painter.end();
    if (result != 0 && result != 13) std::abort();
  }
  const QImage bmp = vel::gfx::DecodeBmpFile(bytes);
  if (!bmp.isNull() && uint64_t(bmp.width()) * uint64_t(bmp.height()) > vel::gfx::kMaxDibPixels) std::abort();
  return 0;
}
