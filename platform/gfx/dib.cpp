/*
 * Decodes device-independent bitmaps into QImage and reads their size without decoding.
 * ParseDibHeader checks the header first, and every other entry point relies on the result.
 * DecodeDib then takes one of three paths: it hands embedded JPEG or PNG data to Qt, sends
 * run-length encoded rows to DecodeRle, or walks uncompressed rows itself. The last two paths
 * share a colour table from ReadColourTable. The BMP file functions cut the 14-byte file header
 * off with SplitBmpFile and pass the rest to DecodeDib or DibImageSize.
 */
#include "platform/gfx/dib.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <bit>
#include <vector>

#include "platform/gfx/le_reader.h"

namespace vel::gfx {

namespace {

// A bit-field mask split into the position of its lowest set bit and its span up to the highest
// set bit; an empty mask leaves shift and width 0.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int width = 0;
};

// Worked example: mask 0x03E0 gives shift 5, countl_zero 22, so width = 32 - 22 - 5 = 5.
Channel MakeChannel(uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  c.shift = std::countr_zero(mask);
  c.width = 32 - std::countl_zero(mask) - c.shift;
  return c;
}

// Channels of 8 bits or more keep their top 8 bits. Narrower ones are stretched so their maximum
// maps to 255: for a 5-bit channel, 31 gives 255 and 16 gives 16*255/31 = 131. An empty channel
// reads as 0.
uint32_t Scale8(const Channel& c, uint32_t pixel) {
  if (c.width == 0) return 0;
  uint32_t v = (pixel & c.mask) >> c.shift;
  if (c.width >= 8) return v >> (c.width - 8);
  uint32_t max = (uint32_t{1} << c.width) - 1;
  return v * 255 / max;
}

// DIB colour bytes are stored blue, green, red, and qRgb takes them red first.
QRgb FromBgr(uint8_t b, uint8_t g, uint8_t r) { return qRgb(r, g, b); }

// The table always has 2^bit_count entries (16 for 4 bits), even when the bitmap declares fewer
// colours, so any index a pixel holds is in range. Entries that are not read stay black. Bitmaps
// above 8 bits get an empty table.
std::vector<QRgb> ReadColourTable(const LeReader& in, const DibHeader& h,
                                  const DibDecodeOptions& options) {
  std::vector<QRgb> table;
  if (h.bit_count > 8) return table;
  table.assign(size_t{1} << h.bit_count, qRgb(0, 0, 0));
  const uint32_t n = std::min<uint32_t>(h.colours, static_cast<uint32_t>(table.size()));
  for (uint32_t i = 0; i < n; ++i) {
    // With palette indexes, each entry is a 2-byte index into options.palette; an index past its
    // end gives black.
    if (options.palette_indexes) {
      uint64_t off = h.colour_table_offset + uint64_t{i} * 2;
      if (!in.Has(off, 2)) break;
      uint16_t idx = in.U16(off);
      table[i] = idx < options.palette.size() ? options.palette[idx] : qRgb(0, 0, 0);
    } else {
      // Entries are 3 or 4 bytes apart, but only the first three are read; a fourth byte is
      // ignored.
      uint64_t off = h.colour_table_offset + uint64_t{i} * h.colour_entry_size;
      if (!in.Has(off, 3)) break;  // a short table leaves the remaining entries black
      table[i] = FromBgr(in.U8(off), in.U8(off + 1), in.U8(off + 2));
    }
  }
  // Applied after the table is read, so the two given colours win over the stored ones.
  if (h.bit_count == 1 && options.mono_colours) {
    table[0] = options.mono_colours->first;
    table[1] = options.mono_colours->second;
  }
  return table;
}

// Run-length encoded rows (8 or 4 bits per pixel), bottom-up. Every run is
// clipped to the bitmap, so the work is bounded by the input.
QImage DecodeRle(const DibHeader& h, std::span<const uint8_t> bits, const std::vector<QRgb>& table,
                 int64_t rows) {
  // The image starts transparent, so pixels that no run reaches stay transparent: those skipped by
  // a delta, those after an early end of line, and rows never reached.
  QImage img(h.width, static_cast<int>(rows), QImage::Format_ARGB32);
  if (img.isNull()) return {};
  img.fill(Qt::transparent);
  const bool four = h.compression == kBiRle4;
  const uint64_t width = static_cast<uint64_t>(h.width);
  uint64_t x = 0, y = 0;
  // y counts from the bottom, so stored row 0 lands on the image's last line. Writes past the
  // width or the rows are dropped. Masking with size-1 works because the table size is 256 or 16
  // here, a power of two.
  auto put = [&](uint64_t px, uint32_t index) {
    if (px >= width || y >= static_cast<uint64_t>(rows)) return;
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(static_cast<int>(rows - 1 - static_cast<int64_t>(y))));
    line[px] = table[index & (table.size() - 1)];
  };
  size_t pos = 0;
  // Each record is two bytes: a count and a value. Decoding stops when fewer than two bytes remain
  // or every row is done.
  while (pos + 1 < bits.size() && y < static_cast<uint64_t>(rows)) {
    const uint8_t count = bits[pos];
    const uint8_t value = bits[pos + 1];
    pos += 2;
    // An encoded run repeats `value`; in 4-bit mode it alternates high and low nibble, so count 3
    // with 0x12 gives indexes 1, 2, 1. x still advances by the full count when the run is clipped.
    if (count > 0) {
      uint64_t end = std::min<uint64_t>(x + count, width);
      for (uint64_t i = 0; x + i < end; ++i) {
        uint32_t index = four ? ((i & 1) ? (value & 0x0F) : (value >> 4)) : value;
        put(x + i, index);
      }
      x += count;
      continue;
    }
    // A count of 0 is an escape whose meaning the second byte gives.
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return img;
      // The two following bytes move right and up, since rows are stored bottom-up; a delta cut
      // short ends the image there.
      case 2:  // delta
        if (pos + 1 >= bits.size()) return img;
        x += bits[pos];
        y += bits[pos + 1];
        pos += 2;
        break;
      default: {  // absolute run of `value` pixels, padded to a 16-bit boundary
        const uint64_t n = value;
        const uint64_t bytes = four ? (n + 1) / 2 : n;
        // Too few bytes left for the run: the image keeps what was decoded so far.
        if (bytes > bits.size() - pos) return img;
        for (uint64_t i = 0; i < n && x + i < width; ++i) {
          uint32_t index = four ? ((i & 1) ? (bits[pos + i / 2] & 0x0F) : (bits[pos + i / 2] >> 4))
                                : bits[pos + i];
          put(x + i, index);
        }
        x += n;
        // The run's bytes are padded to an even count; for 5 pixels at 4 bits, 3 bytes become 4.
        // The min keeps pos inside the data.
        pos += static_cast<size_t>(bytes + (bytes & 1));
        pos = std::min(pos, bits.size());
        break;
      }
    }
  }
  return img;
}

}  // namespace

// A 12-byte size selects the old core header with 16-bit fields, and 40 or more the later info
// headers; any other size is refused.
std::optional<DibHeader> ParseDibHeader(std::span<const uint8_t> info) {
  LeReader in(info);
  if (!in.Has(0, 4)) return std::nullopt;
  DibHeader h;
  h.header_size = in.U32(0);
  // The whole declared header must lie inside `info` before any field past the size is read.
  if (!in.Has(0, h.header_size)) return std::nullopt;
  int64_t height = 0;
  uint32_t colours_used = 0;
  if (h.header_size == 12) {
    h.width = in.U16(4);
    height = in.U16(6);
    h.bit_count = in.U16(10);
    h.colour_entry_size = 3;
    h.colour_table_offset = 12;
  } else if (h.header_size >= 40) {
    h.width = in.I32(4);
    height = in.I32(8);
    h.bit_count = in.U16(14);
    h.compression = in.U32(16);
    colours_used = in.U32(32);
    h.colour_table_offset = h.header_size;
    // Headers of 52 bytes or more hold the red, green and blue masks, and those of 56 or more the
    // alpha mask too.
    if (h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) {
      if (h.header_size >= 52) {
        h.masks[0] = in.U32(40);
        h.masks[1] = in.U32(44);
        h.masks[2] = in.U32(48);
        if (h.header_size >= 56) h.masks[3] = in.U32(52);
      } else {
        // The masks follow a plain 40-byte header.
        const uint32_t n = h.compression == kBiAlphaBitfields ? 4 : 3;
        if (!in.Has(40, uint64_t{n} * 4)) return std::nullopt;
        for (uint32_t i = 0; i < n; ++i) h.masks[i] = in.U32(40 + 4 * i);
        h.colour_table_offset = 40 + uint64_t{n} * 4;
      }
    }
  } else {
    return std::nullopt;
  }
  // A negative height means rows are stored top-down. Zero and either side beyond kMaxDibSide are
  // refused.
  if (h.width <= 0 || h.width > kMaxDibSide) return std::nullopt;
  if (height == 0 || height > kMaxDibSide || height < -int64_t{kMaxDibSide}) return std::nullopt;
  h.top_down = height < 0;
  h.height = static_cast<int32_t>(height < 0 ? -height : height);
  // The sides alone can pass while the area does not: 65536 by 65536 is 2^32 pixels, well over
  // 2^26.
  if (uint64_t(h.width) * uint64_t(h.height) > kMaxDibPixels) return std::nullopt;
  // Each compression is allowed only with the bit counts it decodes; run-length data must be
  // bottom-up.
  switch (h.compression) {
    case kBiRgb:
      if (h.bit_count != 1 && h.bit_count != 4 && h.bit_count != 8 && h.bit_count != 16 &&
          h.bit_count != 24 && h.bit_count != 32)
        return std::nullopt;
      break;
    case kBiRle8:
      if (h.bit_count != 8 || h.top_down) return std::nullopt;
      break;
    case kBiRle4:
      if (h.bit_count != 4 || h.top_down) return std::nullopt;
      break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (h.bit_count != 16 && h.bit_count != 32) return std::nullopt;
      break;
    case kBiJpeg:
    case kBiPng:
      break;
    default:
      return std::nullopt;
  }
  // A zero or too-large count means the full table: 8 bits with 300 colours declared gives 256.
  if (h.bit_count <= 8 && h.bit_count > 0) {
    const uint32_t full = uint32_t{1} << h.bit_count;
    h.colours = (colours_used == 0 || colours_used > full) ? full : colours_used;
  }
  return h;
}

std::optional<QSize> DibImageSize(std::span<const uint8_t> info, std::span<const uint8_t> bits) {
  const auto h = ParseDibHeader(info);
  if (!h) return std::nullopt;
  // Only embedded JPEG or PNG needs its own header read; the size of any other bitmap is the one
  // in the DIB header.
  if (h->compression != kBiJpeg && h->compression != kBiPng) return QSize(h->width, h->height);
  // The bytes are wrapped without copying, and the reader uses them only within this call.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bits.data()),
                                            static_cast<qsizetype>(bits.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer, h->compression == kBiJpeg ? "JPEG" : "PNG");
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxDibSide || size.height() > kMaxDibSide ||
      uint64_t(size.width()) * uint64_t(size.height()) > kMaxDibPixels)
    return std::nullopt;
  return size;
}

QImage DecodeDib(std::span<const uint8_t> info, std::span<const uint8_t> bits,
                 const DibDecodeOptions& options) {
  const auto parsed = ParseDibHeader(info);
  if (!parsed) return {};
  const DibHeader& h = *parsed;
  LeReader in(info);

  // Qt decodes the embedded image, so the pixel limit can only be checked afterwards.
  if (h.compression == kBiJpeg || h.compression == kBiPng) {
    QImage img;
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bits.data()),
                                                    static_cast<qsizetype>(bits.size()));
    if (!img.loadFromData(data, h.compression == kBiJpeg ? "JPEG" : "PNG")) return {};
    if (uint64_t(img.width()) * uint64_t(img.height()) > kMaxDibPixels) return {};
    return img.convertToFormat(img.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  }

  // With fewer scan lines supplied than the header's height, only those rows are decoded; none at
  // all gives a null image.
  int64_t rows = h.height;
  if (options.scan_lines >= 0) rows = std::min<int64_t>(rows, options.scan_lines);
  if (rows <= 0) return {};

  const std::vector<QRgb> table = ReadColourTable(in, h, options);
  if (h.compression == kBiRle8 || h.compression == kBiRle4) return DecodeRle(h, bits, table, rows);

  // Rows are padded to whole 32-bit words: 3 pixels at 24 bits is 72 bits, so (72+31)/32 = 3
  // words, 12 bytes. Every row must be present in `bits`.
  const uint64_t stride = ((uint64_t(h.width) * h.bit_count + 31) / 32) * 4;
  if (stride * uint64_t(rows) > bits.size()) return {};

  // Without premultiplied alpha, RGB32 ignores the fourth byte of 32-bit pixels.
  const bool alpha = options.premultiplied_alpha && h.bit_count == 32;
  QImage img(h.width, static_cast<int>(rows), alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (img.isNull()) return {};

  Channel r, g, b;
  // Without an alpha mask, alpha is taken from the top byte.
  const Channel a = MakeChannel(h.masks[3] ? h.masks[3] : 0xFF000000u);
  if (h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) {
    r = MakeChannel(h.masks[0]);
    g = MakeChannel(h.masks[1]);
    b = MakeChannel(h.masks[2]);
  } else if (h.bit_count == 16) {
    r = MakeChannel(0x7C00);
    g = MakeChannel(0x03E0);
    b = MakeChannel(0x001F);
  }

  for (int64_t row = 0; row < rows; ++row) {
    const uint8_t* src = bits.data() + stride * uint64_t(row);
    // Bottom-up data fills the image from its last line, so the image always comes out top-down.
    const int64_t out_row = h.top_down ? row : rows - 1 - row;
    auto* dst = reinterpret_cast<QRgb*>(img.scanLine(static_cast<int>(out_row)));
    for (int32_t x = 0; x < h.width; ++x) {
      switch (h.bit_count) {
        case 1:
          dst[x] = table[(src[x >> 3] >> (7 - (x & 7))) & 1];
          break;
        case 4:
          dst[x] = table[(x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4)];
          break;
        case 8:
          dst[x] = table[src[x]];
          break;
        case 16: {
          // 16-bit pixels are little-endian.
          uint32_t p = src[2 * x] | (src[2 * x + 1] << 8);
          dst[x] = qRgb(Scale8(r, p), Scale8(g, p), Scale8(b, p));
          break;
        }
        case 24:
          dst[x] = FromBgr(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
          break;
        case 32: {
          const uint32_t p = uint32_t(src[4 * x]) | (uint32_t(src[4 * x + 1]) << 8) |
                             (uint32_t(src[4 * x + 2]) << 16) | (uint32_t(src[4 * x + 3]) << 24);
          // Plain 32-bit pixels are read as blue, green, red bytes, with no masks applied.
          if (h.compression == kBiRgb) {
            dst[x] = FromBgr(src[4 * x], src[4 * x + 1], src[4 * x + 2]);
          } else {
            dst[x] = qRgb(Scale8(r, p), Scale8(g, p), Scale8(b, p));
          }
          // Each colour is capped at the opacity: red 200 with alpha 128 becomes 128, so the
          // result is valid premultiplied data.
          if (alpha) {
            const uint32_t opacity = Scale8(a, p);
            dst[x] = qRgba(std::min<uint32_t>(qRed(dst[x]), opacity), std::min<uint32_t>(qGreen(dst[x]), opacity),
                           std::min<uint32_t>(qBlue(dst[x]), opacity), opacity);
          }
          break;
        }
      }
    }
  }
  return img;
}

namespace {

// The BITMAPINFO and the pixels of a BMP file image, as its file header
// places them; false when it does not hold them.
bool SplitBmpFile(std::span<const uint8_t> file, std::span<const uint8_t>& info, std::span<const uint8_t>& bits) {
  // 18 bytes are needed: the 14-byte file header and the 4-byte header size that follows it. With
  // pixels at offset 54 and a 40-byte header, `info` gets 40 bytes.
  LeReader in(file);
  if (!in.Has(0, 18) || file[0] != 'B' || file[1] != 'M') return false;
  const uint32_t pixel_offset = in.U32(10);
  const uint32_t header_size = in.U32(14);
  // The header and colour table sit between the file header and the pixels.
  if (pixel_offset < 14 || uint64_t(pixel_offset) < 14 + uint64_t(header_size) ||
      pixel_offset > file.size())
    return false;
  info = file.subspan(14, pixel_offset - 14);
  bits = file.subspan(pixel_offset);
  return true;
}

}  // namespace

QImage DecodeBmpFile(std::span<const uint8_t> file) {
  std::span<const uint8_t> info, bits;
  if (!SplitBmpFile(file, info, bits)) return {};
  return DecodeDib(info, bits);
}

std::optional<QSize> BmpFileImageSize(std::span<const uint8_t> file) {
  std::span<const uint8_t> info, bits;
  if (!SplitBmpFile(file, info, bits)) return std::nullopt;
  return DibImageSize(info, bits);
}

}  // namespace vel::gfx
