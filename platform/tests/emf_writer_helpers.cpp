/*
 * Builds EMF byte streams for tests. EmfWriter appends little-endian records to bytes_, starting
 * with a 108-byte header written by the constructor, and counts each record in records_ and the
 * highest object handle in max_handle_. Most record methods fill a local body and pass it to Words
 * or Bytes, which put the type and size in front. Bitmap records take a TestDib from the MakeDib
 * functions, and PutDib appends its info and bits and writes their offsets back into the fixed
 * fields. Finish copies the stream, splices in any description, appends the end record and patches
 * the header's totals; records keep call order.
 */
#include "platform/tests/emf_writer.h"

#include <algorithm>
#include <cstring>

namespace vel::test {

namespace {

// Appends v least significant byte first; for example 0x11223344 becomes 44 33 22 11.
void Put32To(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes already present at `at` with v in the same little-endian order; `out` must
// hold at least at + 4 bytes.
void Set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Pads with zeros until the size is a multiple of 4; a size already aligned (including zero) is
// left as it is.
void Pad4(std::vector<uint8_t>& v) {
  while (v.size() % 4) v.push_back(0);
}

// A 40-byte bitmap info header: size, width, height, then one plane and the bit count as 16-bit
// fields, compression zero, image size, two zero resolutions, the colour count and a zero count of
// important colours. A negative h passes through the cast unchanged in its bits.
std::vector<uint8_t> InfoHeader(int32_t w, int32_t h, uint16_t bpp, uint32_t colours, uint32_t image_size) {
  std::vector<uint8_t> info;
  Put32To(info, 40);
  Put32To(info, static_cast<uint32_t>(w));
  Put32To(info, static_cast<uint32_t>(h));
  info.push_back(1);
  info.push_back(0);
  info.push_back(static_cast<uint8_t>(bpp));
  info.push_back(static_cast<uint8_t>(bpp >> 8));
  Put32To(info, 0);  // BI_RGB
  Put32To(info, image_size);
  Put32To(info, 0);
  Put32To(info, 0);
  Put32To(info, colours);
  Put32To(info, 0);
  return info;
}

// One colour-table entry from a 0x00RRGGBB value: the low byte is written first as blue, then
// green and red, then a zero byte.
void PutColour(std::vector<uint8_t>& out, uint32_t rgb) {
  out.push_back(static_cast<uint8_t>(rgb));        // blue
  out.push_back(static_cast<uint8_t>(rgb >> 8));   // green
  out.push_back(static_cast<uint8_t>(rgb >> 16));  // red
  out.push_back(0);
}

// Appends a DIB (info, then bits) to `body`, whose offsets are relative to the
// record start (`record_base` bytes precede `body` in the record).
void PutDib(std::vector<uint8_t>& body, size_t record_base, const TestDib& dib, size_t off_bmi_at,
            size_t cb_bmi_at, size_t off_bits_at, size_t cb_bits_at) {
  // Aligning before and after the info header puts both the header and the bits on 4-byte
  // boundaries, counted from the record start because record_base is a multiple of 4 (8 in every
  // caller here).
  Pad4(body);
  const size_t bmi = record_base + body.size();
  body.insert(body.end(), dib.info.begin(), dib.info.end());
  Pad4(body);
  const size_t bits = record_base + body.size();
  body.insert(body.end(), dib.bits.begin(), dib.bits.end());
  Pad4(body);
  // The *_at arguments are record offsets, so record_base is subtracted to index into body; those
  // slots must already exist in body as placeholders.
  Set32(body, off_bmi_at - record_base, static_cast<uint32_t>(bmi));
  Set32(body, cb_bmi_at - record_base, static_cast<uint32_t>(dib.info.size()));
  Set32(body, off_bits_at - record_base, static_cast<uint32_t>(bits));
  Set32(body, cb_bits_at - record_base, static_cast<uint32_t>(dib.bits.size()));
}

// Region data: a 32-byte header of size, type 1, rectangle count, byte size of the rectangles and
// four zero bounds, then each rectangle's values. The byte size assumes four values per rectangle,
// while the loop writes however many each inner vector holds.
std::vector<uint8_t> RegionData(const std::vector<std::vector<int32_t>>& rects) {
  std::vector<uint8_t> out;
  Put32To(out, 32);
  Put32To(out, 1);
  Put32To(out, static_cast<uint32_t>(rects.size()));
  Put32To(out, static_cast<uint32_t>(16 * rects.size()));
  for (int i = 0; i < 4; ++i) Put32To(out, 0);
  for (const auto& r : rects)
    for (int32_t v : r) Put32To(out, static_cast<uint32_t>(v));
  return out;
}

}  // namespace

// 24-bit rows are padded to a multiple of 4 bytes; for width 3 the stride is ((72 + 31) / 32) * 4
// = 12, i.e. 9 pixel bytes and 3 zeros. Every row is taken to be as wide as rows[0]; resize cuts a
// longer one to the stride.
TestDib MakeDib24(const std::vector<std::vector<uint32_t>>& rows, bool top_down) {
  TestDib d;
  const int32_t h = static_cast<int32_t>(rows.size());
  const int32_t w = h ? static_cast<int32_t>(rows[0].size()) : 0;
  const size_t stride = ((static_cast<size_t>(w) * 24 + 31) / 32) * 4;
  // Top-down bitmaps get a negative height and keep the rows in the given order; otherwise the
  // last row is stored first, as bottom-up bitmaps need.
  d.info = InfoHeader(w, top_down ? -h : h, 24, 0, static_cast<uint32_t>(stride * h));
  for (int32_t i = 0; i < h; ++i) {
    const auto& row = rows[top_down ? i : h - 1 - i];
    std::vector<uint8_t> line;
    for (uint32_t c : row) {
      // Each pixel is written low byte first (blue, green, red for 0x00RRGGBB), dropping the top
      // byte.
      line.push_back(static_cast<uint8_t>(c));
      line.push_back(static_cast<uint8_t>(c >> 8));
      line.push_back(static_cast<uint8_t>(c >> 16));
    }
    line.resize(stride, 0);
    d.bits.insert(d.bits.end(), line.begin(), line.end());
  }
  return d;
}

// 32-bit rows need no padding, so the image size is 4 * w * h. The rows are always stored
// bottom-up, and each pixel's four bytes go low byte first, keeping the top byte.
TestDib MakeDib32(const std::vector<std::vector<uint32_t>>& rows) {
  TestDib d;
  const int32_t h = static_cast<int32_t>(rows.size());
  const int32_t w = h ? static_cast<int32_t>(rows[0].size()) : 0;
  d.info = InfoHeader(w, h, 32, 0, static_cast<uint32_t>(4 * w * h));
  for (int32_t i = h - 1; i >= 0; --i)
    for (uint32_t c : rows[i]) Put32To(d.bits, c);
  return d;
}

// One index byte per pixel, each row padded to 4 bytes (width 5 gives stride 8). The table's
// length becomes the colour count and its entries follow the info header, so dib.info is longer
// than 40 bytes.
TestDib MakeDib8(const std::vector<uint32_t>& table, const std::vector<std::vector<uint8_t>>& rows) {
  TestDib d;
  const int32_t h = static_cast<int32_t>(rows.size());
  const int32_t w = h ? static_cast<int32_t>(rows[0].size()) : 0;
  const size_t stride = ((static_cast<size_t>(w) * 8 + 31) / 32) * 4;
  d.info = InfoHeader(w, h, 8, static_cast<uint32_t>(table.size()), static_cast<uint32_t>(stride * h));
  for (uint32_t c : table) PutColour(d.info, c);
  for (int32_t i = h - 1; i >= 0; --i) {
    std::vector<uint8_t> line(rows[i].begin(), rows[i].end());
    line.resize(stride, 0);
    d.bits.insert(d.bits.end(), line.begin(), line.end());
  }
  return d;
}

// Two-colour bitmap: any non-zero entry in rows selects colour1. Rows are bit-packed and padded to
// 4 bytes, so width 10 gives ((10 + 31) / 32) * 4 = 4 bytes a row.
TestDib MakeDib1(uint32_t colour0, uint32_t colour1, const std::vector<std::vector<uint8_t>>& rows) {
  TestDib d;
  const int32_t h = static_cast<int32_t>(rows.size());
  const int32_t w = h ? static_cast<int32_t>(rows[0].size()) : 0;
  const size_t stride = ((static_cast<size_t>(w) + 31) / 32) * 4;
  d.info = InfoHeader(w, h, 1, 2, static_cast<uint32_t>(stride * h));
  PutColour(d.info, colour0);
  PutColour(d.info, colour1);
  for (int32_t i = h - 1; i >= 0; --i) {
    std::vector<uint8_t> line(stride, 0);
    for (int32_t x = 0; x < w; ++x)
      if (rows[i][x]) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    d.bits.insert(d.bits.end(), line.begin(), line.end());
  }
  return d;
}

// For already encoded pixel data: data is stored unchanged and its length becomes the image size.
// The compression field at offset 16 of the info header is overwritten after InfoHeader has
// written zero there.
TestDib MakeDibEncoded(int32_t width, int32_t height, uint16_t bpp, uint32_t compression,
                       const std::vector<uint8_t>& data, const std::vector<uint32_t>& table) {
  TestDib d;
  d.info = InfoHeader(width, height, bpp, static_cast<uint32_t>(table.size()), static_cast<uint32_t>(data.size()));
  Set32(d.info, 16, compression);
  for (uint32_t c : table) PutColour(d.info, c);
  d.bits = data;
  return d;
}

// Returns the float's bit pattern, so float fields can go through the 32-bit writers; 1.0f gives
// 0x3F800000.
uint32_t EmfWriter::F(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

void EmfWriter::Put32(std::vector<uint8_t>& out, uint32_t v) { Put32To(out, v); }

// Header fields in order: type and size, bounds (inclusive, hence width - 1), frame in hundredths
// of a millimetre, signature, version, three totals left for Finish, description count and offset,
// palette entries, device size in pixels and in millimetres, three zero words, and the size in
// micrometres. dpi must be non-zero, as every size divides by it.
EmfWriter::EmfWriter(int32_t width, int32_t height, int dpi) {
  // The header record, 108 bytes with the micrometre size.
  Put32(bytes_, 1);
  Put32(bytes_, 108);
  for (int32_t v : {0, 0, width - 1, height - 1}) Put32(bytes_, U(v));
  // Widening to 64 bits keeps width * 2540 from overflowing; for width 850 at 100 dpi the frame
  // width is 21590.
  const int32_t fw = static_cast<int32_t>(int64_t{width} * 2540 / dpi);
  const int32_t fh = static_cast<int32_t>(int64_t{height} * 2540 / dpi);
  for (int32_t v : {0, 0, fw, fh}) Put32(bytes_, U(v));
  Put32(bytes_, 0x464D4520);
  Put32(bytes_, 0x10000);
  Put32(bytes_, 0);  // bytes, filled by Finish
  Put32(bytes_, 0);  // records
  Put32(bytes_, 0);  // handles (16 bits) and reserved
  Put32(bytes_, 0);  // description
  Put32(bytes_, 0);
  Put32(bytes_, 0);  // palette entries
  Put32(bytes_, U(width));
  Put32(bytes_, U(height));
  // width * 254 / dpi counts tenths of a millimetre, and adding 5 before dividing by 10 rounds to
  // whole millimetres: 850 at 100 dpi gives (2159 + 5) / 10 = 216.
  Put32(bytes_, U(static_cast<int32_t>((int64_t{width} * 254 / dpi + 5) / 10)));
  Put32(bytes_, U(static_cast<int32_t>((int64_t{height} * 254 / dpi + 5) / 10)));
  Put32(bytes_, 0);
  Put32(bytes_, 0);
  Put32(bytes_, 0);
  Put32(bytes_, U(static_cast<int32_t>(int64_t{width} * 25400 / dpi)));
  Put32(bytes_, U(static_cast<int32_t>(int64_t{height} * 25400 / dpi)));
  // The header counts as the first record; Finish adds one more for the end record.
  records_ = 1;
}

// A record of whole words: the size is 8 for type and size plus 4 a word, so six words give 32.
EmfWriter& EmfWriter::Words(uint32_t type, const std::vector<uint32_t>& words) {
  Put32(bytes_, type);
  Put32(bytes_, static_cast<uint32_t>(8 + 4 * words.size()));
  for (uint32_t w : words) Put32(bytes_, w);
  ++records_;
  return *this;
}

EmfWriter& EmfWriter::Bytes(uint32_t type, const std::vector<uint8_t>& body) {
  // The body is copied so it can be padded; the size written includes the padding, e.g. a 5-byte
  // body makes a 16-byte record.
  std::vector<uint8_t> b = body;
  Pad4(b);
  Put32(bytes_, type);
  Put32(bytes_, static_cast<uint32_t>(8 + b.size()));
  bytes_.insert(bytes_.end(), b.begin(), b.end());
  ++records_;
  return *this;
}

// Appends bytes as they are, with no type or size and without counting a record, so records_ and
// max_handle_ do not see them.
EmfWriter& EmfWriter::Raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

EmfWriter& EmfWriter::SetWorldTransform(float m11, float m12, float m21, float m22, float dx, float dy) {
  return Words(35, {F(m11), F(m12), F(m21), F(m22), F(dx), F(dy)});
}

EmfWriter& EmfWriter::CreatePen(uint32_t handle, uint32_t style, int32_t width, uint32_t colour) {
  // Every handle-creating method raises max_handle_, which Finish turns into the header's handle
  // count.
  max_handle_ = std::max(max_handle_, handle);
  // The width is followed by a zero word before the colour.
  return Words(38, {handle, style, U(width), 0, colour});
}

EmfWriter& EmfWriter::ExtCreatePen(uint32_t handle, uint32_t style, uint32_t width, uint32_t colour,
                                   const std::vector<uint32_t>& dashes) {
  max_handle_ = std::max(max_handle_, handle);
  // The four zeros after the handle are the bitmap offset and size fields, leaving the pen without
  // a bitmap; the dash lengths follow their count.
  std::vector<uint32_t> w = {handle, 0, 0, 0, 0, style, width, 0, colour, 0, static_cast<uint32_t>(dashes.size())};
  w.insert(w.end(), dashes.begin(), dashes.end());
  return Words(95, w);
}

EmfWriter& EmfWriter::CreateBrush(uint32_t handle, uint32_t style, uint32_t colour, uint32_t hatch) {
  max_handle_ = std::max(max_handle_, handle);
  return Words(39, {handle, style, colour, hatch});
}

EmfWriter& EmfWriter::CreateDibPatternBrush(uint32_t handle, const TestDib& dib) {
  max_handle_ = std::max(max_handle_, handle);
  std::vector<uint8_t> body;
  Put32(body, handle);
  Put32(body, 0);  // DIB_RGB_COLORS
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  // The bitmap offsets sit at record offsets 16 to 28, right after the handle and usage words; the
  // body starts 8 bytes into the record.
  PutDib(body, 8, dib, 16, 20, 24, 28);
  return Bytes(94, body);
}

EmfWriter& EmfWriter::CreateFontOriented(uint32_t handle, int32_t height, const std::u16string& face,
                                         int32_t escapement, int32_t orientation) {
  // Remembering where the font record starts lets the orientation be patched after CreateFont,
  // which writes the escapement in that slot too.
  const size_t at = bytes_.size();
  CreateFont(handle, height, face, 400, escapement);
  // The orientation follows the record's type and size, the handle, height,
  // width and escapement.
  Set32(bytes_, at + 24, U(orientation));
  return *this;
}

EmfWriter& EmfWriter::CreateFont(uint32_t handle, int32_t height, const std::u16string& face, int32_t weight,
                                 int32_t escapement, int32_t width, uint8_t charset) {
  max_handle_ = std::max(max_handle_, handle);
  std::vector<uint8_t> body;
  Put32(body, handle);
  Put32(body, U(height));
  Put32(body, U(width));
  Put32(body, U(escapement));
  Put32(body, U(escapement));
  Put32(body, U(weight));
  Put32(body, uint32_t{charset} << 24);  // italic, underline, strike-out off; the character set
  // Zero for the four one-byte fields between the character set word and the face name.
  Put32(body, 0);
  // The face name is 32 UTF-16 units, zero-filled; a name of 32 or more units is cut and then has
  // no terminating zero.
  for (size_t i = 0; i < 32; ++i) {
    const char16_t c = i < face.size() ? face[i] : 0;
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(c >> 8));
  }
  return Bytes(82, body);
}

EmfWriter& EmfWriter::Poly32(uint32_t type, const std::vector<EmfPoint>& pts) {
  // Four zero bound words, the point count, then each point as two 32-bit words.
  std::vector<uint32_t> w = {0, 0, 0, 0, static_cast<uint32_t>(pts.size())};
  for (const auto& p : pts) {
    w.push_back(U(p.x));
    w.push_back(U(p.y));
  }
  return Words(type, w);
}

// Same layout as Poly32 but each coordinate keeps only its low 16 bits, so values outside the
// 16-bit range wrap; three points make a 32-byte body.
EmfWriter& EmfWriter::Poly16(uint32_t type, const std::vector<EmfPoint>& pts) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  Put32(body, static_cast<uint32_t>(pts.size()));
  for (const auto& p : pts) {
    body.push_back(static_cast<uint8_t>(p.x));
    body.push_back(static_cast<uint8_t>(p.x >> 8));
    body.push_back(static_cast<uint8_t>(p.y));
    body.push_back(static_cast<uint8_t>(p.y >> 8));
  }
  return Bytes(type, body);
}

EmfWriter& EmfWriter::PolyPoly(uint32_t type, const std::vector<std::vector<EmfPoint>>& polys) {
  // Types 90 and 91 get 16-bit points, every other type 32-bit ones.
  const bool small = type == 90 || type == 91;
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  size_t total = 0;
  for (const auto& p : polys) total += p.size();
  // After the bounds come the polygon count, the total point count and one count per polygon;
  // polygons of 3 and 2 points write 2, 5, 3, 2, then the five points.
  Put32(body, static_cast<uint32_t>(polys.size()));
  Put32(body, static_cast<uint32_t>(total));
  for (const auto& p : polys) Put32(body, static_cast<uint32_t>(p.size()));
  for (const auto& poly : polys) {
    for (const auto& p : poly) {
      if (small) {
        body.push_back(static_cast<uint8_t>(p.x));
        body.push_back(static_cast<uint8_t>(p.x >> 8));
        body.push_back(static_cast<uint8_t>(p.y));
        body.push_back(static_cast<uint8_t>(p.y >> 8));
      } else {
        Put32(body, U(p.x));
        Put32(body, U(p.y));
      }
    }
  }
  return Bytes(type, body);
}

EmfWriter& EmfWriter::Text(uint32_t type, const std::vector<EmfTextSpec>& strings, uint32_t graphics_mode,
                           const std::vector<int32_t>& bounds) {
  // Poly text records carry a string count and always a rectangle for each string; ExtTextOut ones
  // hold one string and drop the rectangle when option 0x100 is set.
  const bool poly = type == kPolyTextOutA || type == kPolyTextOutW;
  const bool wide = type == kExtTextOutW || type == kPolyTextOutW;
  std::vector<uint8_t> body;  // the record after type and size
  // bounds is written as given, so it must hold four values; the graphics mode and two scale
  // factors of 1.0 follow.
  for (int32_t v : bounds) Put32(body, U(v));
  Put32(body, graphics_mode);
  Put32(body, F(1.0f));
  Put32(body, F(1.0f));
  if (poly) Put32(body, static_cast<uint32_t>(strings.size()));
  // The fixed parts first (the rectangle left out of ExtTextOut with
  // ETO_NO_RECT), then each string and its spacing.
  std::vector<size_t> fixed;
  // All fixed parts come before any string data, so their body offsets are recorded in `fixed` to
  // patch the string and spacing offsets once that data is placed.
  for (const EmfTextSpec& s : strings) {
    fixed.push_back(body.size());
    Put32(body, U(s.x));
    Put32(body, U(s.y));
    Put32(body, static_cast<uint32_t>(s.units.size()));
    // Placeholder for the string offset, patched below at fixed[i] + 12.
    Put32(body, 0);
    Put32(body, s.options);
    if (poly || !(s.options & 0x100))
      for (int32_t v : {s.l, s.t, s.r, s.b}) Put32(body, U(v));
    // Placeholder for the spacing offset; it stays zero when dx is empty.
    Put32(body, 0);
  }
  for (size_t i = 0; i < strings.size(); ++i) {
    const EmfTextSpec& s = strings[i];
    // Characters take two bytes in the wide record types or when option 0x10 is set, otherwise
    // only the low byte of each unit is kept.
    const bool words = wide || (s.options & 0x10);
    // Offsets count from the record start, which the 8 bytes of type and size precede. One
    // ExtTextOutW string "ab" with a rectangle: 28 leading bytes plus a 40-byte fixed part put the
    // text at 76 and its spacing at 8 + 72 = 80.
    Set32(body, fixed[i] + 12, static_cast<uint32_t>(8 + body.size()));
    for (uint16_t c : s.units) {
      body.push_back(static_cast<uint8_t>(c));
      if (words) body.push_back(static_cast<uint8_t>(c >> 8));
    }
    Pad4(body);
    if (!s.dx.empty()) {
      // The spacing offset is the last fixed word: at 36 with the rectangle, at 20 without.
      const size_t dx_at = fixed[i] + ((poly || !(s.options & 0x100)) ? 36 : 20);
      Set32(body, dx_at, static_cast<uint32_t>(8 + body.size()));
      for (int32_t d : s.dx) Put32(body, U(d));
    }
  }
  return Bytes(type, body);
}

EmfWriter& EmfWriter::TextOut(int32_t x, int32_t y, const std::u16string& text, const std::vector<int32_t>& dx,
                              uint32_t options, int32_t l, int32_t t, int32_t r, int32_t b) {
  // A single wide string with graphics mode 1 and zero bounds.
  return Text(kExtTextOutW, {{x, y, std::vector<uint16_t>(text.begin(), text.end()), dx, options, l, t, r, b}}, 1,
              {0, 0, 0, 0});
}

EmfWriter& EmfWriter::StretchDiBits(int32_t xd, int32_t yd, int32_t cxd, int32_t cyd, const TestDib& dib,
                                    int32_t xs, int32_t ys, int32_t cxs, int32_t cys, uint32_t rop) {
  // Body layout: bounds, destination origin, source origin and size, four offset slots, usage,
  // raster operation, destination size; 72 bytes, so the slots sit at record offsets 48 to 60.
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  for (int32_t v : {xd, yd, xs, ys, cxs, cys}) Put32(body, U(v));
  for (int i = 0; i < 4; ++i) Put32(body, 0);  // offsets, filled below
  Put32(body, 0);                             // DIB_RGB_COLORS
  Put32(body, rop);
  Put32(body, U(cxd));
  Put32(body, U(cyd));
  PutDib(body, 8, dib, 48, 52, 56, 60);
  return Bytes(81, body);
}

EmfWriter& EmfWriter::SetDiBitsToDevice(int32_t xd, int32_t yd, const TestDib& dib, int32_t xs, int32_t ys,
                                        int32_t cx, int32_t cy, uint32_t start, uint32_t scans) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  for (int32_t v : {xd, yd, xs, ys, cx, cy}) Put32(body, U(v));
  // The four offset slots, then a zero usage word, the first scan line and the scan count.
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  Put32(body, 0);
  Put32(body, start);
  Put32(body, scans);
  PutDib(body, 8, dib, 48, 52, 56, 60);
  return Bytes(80, body);
}

// The source has no position parameter here, so the two words after the raster operation are zero.
// With a null dib the offset slots stay zero and no bitmap follows.
EmfWriter& EmfWriter::BitBlt(int32_t xd, int32_t yd, int32_t cx, int32_t cy, const TestDib* dib, uint32_t rop) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  for (int32_t v : {xd, yd, cx, cy}) Put32(body, U(v));
  Put32(body, rop);
  Put32(body, 0);
  Put32(body, 0);
  // The identity source transform, then background colour and usage, then offset slots at record
  // offsets 84 to 96.
  for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) Put32(body, F(f));
  Put32(body, 0);  // background colour of the source
  Put32(body, 0);  // DIB_RGB_COLORS
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  if (dib) PutDib(body, 8, *dib, 84, 88, 92, 96);
  return Bytes(76, body);
}

EmfWriter& EmfWriter::StretchBlt(int32_t xd, int32_t yd, int32_t cxd, int32_t cyd, const TestDib& dib,
                                 int32_t xs, int32_t ys, int32_t cxs, int32_t cys, uint32_t rop) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  for (int32_t v : {xd, yd, cxd, cyd}) Put32(body, U(v));
  Put32(body, rop);
  for (int32_t v : {xs, ys}) Put32(body, U(v));
  for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) Put32(body, F(f));
  Put32(body, 0);  // background colour of the source
  Put32(body, 0);  // DIB_RGB_COLORS
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  // Source size after the offset slots, so the fixed part is 96 bytes of body and the bitmap
  // starts at record offset 104.
  for (int32_t v : {cxs, cys}) Put32(body, U(v));
  PutDib(body, 8, dib, 84, 88, 92, 96);
  return Bytes(77, body);
}

EmfWriter& EmfWriter::AlphaBlend(int32_t xd, int32_t yd, int32_t cxd, int32_t cyd, const TestDib& dib,
                                 int32_t xs, int32_t ys, int32_t cxs, int32_t cys, uint8_t constant,
                                 bool per_pixel) {
  // The layout of StretchBlt, with the blend function where the raster operation was.
  const size_t at = bytes_.size();
  // Constant alpha goes in byte 2 of the word and the per-pixel flag in byte 3, the low two bytes
  // zero: 128 with per-pixel alpha gives 0x01800000.
  StretchBlt(xd, yd, cxd, cyd, dib, xs, ys, cxs, cys, (uint32_t{constant} << 16) | (per_pixel ? 1u << 24 : 0u));
  // The StretchBlt record begins at `at`, so overwriting its type word turns it into type 114 with
  // all other fields kept.
  Set32(bytes_, at, 114);
  return *this;
}

EmfWriter& EmfWriter::GradientFill(const std::vector<Vertex>& vertices,
                                   const std::vector<std::vector<uint32_t>>& pieces, uint32_t mode) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  // Vertex count, piece count and mode precede the vertices; every index of every piece is then
  // written as one flat run of words.
  Put32(body, static_cast<uint32_t>(vertices.size()));
  Put32(body, static_cast<uint32_t>(pieces.size()));
  Put32(body, mode);
  for (const Vertex& v : vertices) {
    Put32(body, U(v.x));
    Put32(body, U(v.y));
    // 16 bits a channel: red, green, blue, alpha.
    for (int shift : {0, 8, 16}) {
      // Unlike PutColour, the low byte is read as red; each channel becomes the high byte of its
      // 16-bit value, so 0x80 turns into 0x8000 and alpha is always zero.
      const uint32_t c = (v.colour >> shift) & 0xFF;
      body.push_back(0);
      body.push_back(static_cast<uint8_t>(c));
    }
    body.push_back(0);
    body.push_back(0);
  }
  for (const auto& piece : pieces)
    for (uint32_t i : piece) Put32(body, i);
  return Bytes(118, body);
}

EmfWriter& EmfWriter::FillRgn(const std::vector<std::vector<int32_t>>& rects, uint32_t brush) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  const std::vector<uint8_t> rgn = RegionData(rects);
  // The region's byte size and the brush index come before the region data; PaintRgn writes the
  // same without a brush.
  Put32(body, static_cast<uint32_t>(rgn.size()));
  Put32(body, brush);
  body.insert(body.end(), rgn.begin(), rgn.end());
  return Bytes(71, body);
}

EmfWriter& EmfWriter::PaintRgn(const std::vector<std::vector<int32_t>>& rects) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) Put32(body, 0);
  const std::vector<uint8_t> rgn = RegionData(rects);
  Put32(body, static_cast<uint32_t>(rgn.size()));
  body.insert(body.end(), rgn.begin(), rgn.end());
  return Bytes(74, body);
}

EmfWriter& EmfWriter::SelectClipRgn(const std::vector<std::vector<int32_t>>& rects, uint32_t mode) {
  std::vector<uint8_t> body;
  // With no rectangles only a zero size and the mode are written, giving an 8-byte body with no
  // region data.
  if (rects.empty()) {
    Put32(body, 0);
    Put32(body, mode);
    return Bytes(75, body);
  }
  const std::vector<uint8_t> rgn = RegionData(rects);
  Put32(body, static_cast<uint32_t>(rgn.size()));
  Put32(body, mode);
  body.insert(body.end(), rgn.begin(), rgn.end());
  return Bytes(75, body);
}

EmfWriter& EmfWriter::Comment(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  // The data's byte count precedes it; Bytes pads the record to 4 bytes, and that padding is not
  // part of the count.
  Put32(body, static_cast<uint32_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  return Bytes(70, body);
}

std::vector<uint8_t> EmfWriter::Finish() {
  // Works on a copy, so bytes_ is left as it was and Finish can be called again, with or without
  // more records in between.
  std::vector<uint8_t> out = bytes_;
  if (!description_.empty()) {
    // The header is cut at the description's place (dropping the extensions
    // when that is 88) and grows by the text and its terminating zero.
    constexpr size_t kHeader = 108;
    // A description offset past 108 is clamped to 108; an offset of 88 drops the header fields
    // from 88 to 107.
    const size_t at = std::min<size_t>(description_at_, kHeader);
    // Starting from the first `at` header bytes; with the text "ab" and `at` 88, the three units
    // make six bytes, padded to eight, and the header becomes 96 bytes.
    std::vector<uint8_t> header(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at));
    for (char16_t c : description_ + u'\0') {
      header.push_back(static_cast<uint8_t>(c));
      header.push_back(static_cast<uint8_t>(c >> 8));
    }
    Pad4(header);
    Set32(header, 4, static_cast<uint32_t>(header.size()));
    Set32(header, 60, static_cast<uint32_t>(description_.size() + 1));
    Set32(header, 64, static_cast<uint32_t>(at));
    // The records after the header are taken from offset 108 of the original stream, whatever
    // length the new header has.
    header.insert(header.end(), out.begin() + kHeader, out.end());
    out = std::move(header);
  }
  // EMR_EOF: no palette entries, offset 16, size repeated.
  Put32(out, 14);
  Put32(out, 20);
  Put32(out, 0);
  Put32(out, 16);
  Put32(out, 20);
  // The totals are patched last so the byte count includes the end record, and the record count
  // adds one for it.
  Set32(out, 48, static_cast<uint32_t>(out.size()));
  Set32(out, 52, records_ + 1);
  // Handle indexes run up to max_handle_, so the count is one more; it fills the 16-bit handle
  // field while it stays below 65536.
  Set32(out, 56, max_handle_ + 1);
  return out;
}

}  // namespace vel::test
