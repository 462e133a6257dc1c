// One EMF page turned into a BMP file image: white background, drawn at half
// the recording printer's resolution. Used when pages are stored as bitmaps and
// when two versions of a document are compared page by page.
#pragma once

#include <QImage>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/gfx/emf_player.h"

namespace vel::app {

// Largest page bitmap we make: each side, and the pixel bytes. A metafile
// header asking for more gives error 8.
inline constexpr int32_t kMaxPageBitmapSide = 32768;
inline constexpr uint64_t kMaxPageBitmapBytes = uint64_t{256} << 20;

// Layout of the BMP file image for a bitmap of the given size and depth
// (planes times bits per pixel): the depth class D, the colour-table entries
// K, the pixel bytes I, the pixel offset and the file size, all in 64 bits.
struct BmpLayout {
  uint32_t depth = 0;
  uint64_t colours = 0;
  uint64_t pixel_bytes = 0;
  uint64_t pixel_offset = 0;
  uint64_t file_size = 0;
};
BmpLayout ComputeBmpLayout(int32_t width, int32_t height, uint32_t planes_times_bits);

// Draws the EMF page as CPageBitmap does, at the same size, and keeps no
// picture: what a page bitmap would show of the page. *status as for
// CPageBitmap; 13 also for bytes that are no metafile (a page stored as a bitmap).
gfx::EmfPlayReport CheckPageBitmap(std::span<const uint8_t> emf, const gfx::EmfPlayOptions& options,
                                   uint32_t* status);

class CPageBitmap {
 public:
  // Renders the EMF page; *status receives 0 or the error of the failing step:
  // 13 (not a metafile, or a broken record chain), 87 (a reference device of no
  // size), 8 (a page beyond the caps above, or memory), 50 (no GUI application
  // for the fonts). `options` carries the flag that cancels the drawing.
  CPageBitmap(std::span<const uint8_t> emf, uint32_t* status, const gfx::EmfPlayOptions& options = {});
  virtual ~CPageBitmap();

  CPageBitmap(const CPageBitmap&) = delete;
  CPageBitmap& operator=(const CPageBitmap&) = delete;

  uint32_t image_size() const { return static_cast<uint32_t>(image_.size()); }
  const uint8_t* image() const { return image_.data(); }
  std::span<const uint8_t> bytes() const { return image_; }
  // The error of the last failing step, -1 (0xFFFFFFFF) when none was reported.
  uint32_t last_error() const { return last_error_; }
  // Whether the image shows the whole page: a page too complex to draw in
  // full, or with text that cannot be shown as printed, makes an image that two
  // different pages may share.
  bool complete() const { return drawn_.complete(); }
  const gfx::EmfPlayReport& drawn() const { return drawn_; }

 private:
  uint32_t Render(std::span<const uint8_t> emf, const gfx::EmfPlayOptions& options);
  // The size rule: with `out` smaller than the image, stores the needed size and
  // returns 234; otherwise writes the image and returns 0.
  uint32_t BuildFileImage(std::span<uint8_t> out, uint32_t* needed) const;

  std::vector<uint8_t> image_;
  QImage bitmap_;  // only while rendering
  uint32_t last_error_ = 0;
  gfx::EmfPlayReport drawn_;
};

}  // namespace vel::app
