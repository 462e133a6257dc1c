// The test pages themselves: every hostile and chart page is a sound
// metafile (a header whose totals match, a record chain that ends in the end
// record), within its size, and holds what makes it hostile (a bitmap header
// that understates its image, text squeezed by the page's mapping, glyphs
// turned against their baseline), so that a test over it tests what it says.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <cstdlib>
#include <cstring>

#include "platform/gfx/emf_player.h"
#include "platform/tests/emf_chart_pages.h"
#include "platform/tests/emf_painter_pages.h"

namespace vel::test {
namespace {

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

struct RecordAt {
  uint32_t type;
  size_t at;  // offset of the record
};

// The records of a metafile, after checking that its header's totals match
// the bytes and the chain ends with the end record exactly at the end.
std::vector<RecordAt> SoundRecords(const std::vector<uint8_t>& b) {
  std::vector<RecordAt> records;
  EXPECT_GE(b.size(), 108u);
  if (b.size() < 108) return records;
  EXPECT_EQ(Get32(b, 0), 1u);
  EXPECT_EQ(Get32(b, 40), gfx::kEmfSignature);
  EXPECT_EQ(Get32(b, 48), b.size()) << "the header's byte count";
  size_t at = 0;
  while (at + 8 <= b.size()) {
    const uint32_t type = Get32(b, at), size = Get32(b, at + 4);
    EXPECT_TRUE(size >= 8 && size % 4 == 0 && size <= b.size() - at) << "record " << records.size() << " at " << at;
    if (size < 8 || size % 4 != 0 || size > b.size() - at) return records;
    records.push_back({type, at});
    at += size;
  }
  EXPECT_EQ(at, b.size());
  EXPECT_EQ(Get32(b, 52), records.size()) << "the header's record count";
  EXPECT_EQ(records.back().type, 14u) << "the last record is the end record";
  EXPECT_TRUE(gfx::EnhMetaFile::FromBytes(b).has_value());
  return records;
}

TEST(EmfPageGenerators, HostilePagesAreSoundWithinTheirSizes) {
  for (const HostilePage& page : EveryHostilePage()) {
    SCOPED_TRACE(page.name);
    ASSERT_TRUE(page.seed >= 1 && page.seed <= page.n && page.n <= page.most);
    const std::vector<uint8_t> test_page = page.make(), seed = page.make_n(page.seed);
    const std::vector<uint8_t> largest = page.make_n(page.most);
    for (const auto* bytes : {&test_page, &seed, &largest}) SoundRecords(*bytes);
    EXPECT_LE(largest.size(), 1u << 20);
    // About 100 KB; a seed over a page-wide checkerboard clip carries its 240 KB.
    EXPECT_LE(seed.size(), 340u << 10);
  }
}

TEST(EmfPageGenerators, ChartPagesAreSound) {
  for (const ChartPage& page : ChartPages()) {
    SCOPED_TRACE(page.name);
    const std::vector<uint8_t> bytes = page.make();
    EXPECT_LE(bytes.size(), 1u << 20);
    SoundRecords(bytes);
  }
}

// The record of `type` in a hostile page's test size, its offset; 0 when none.
size_t FirstRecord(const std::string& name, uint32_t type, std::vector<uint8_t>* bytes) {
  for (const HostilePage& page : PainterWorkPages())
    if (page.name == name) {
      *bytes = page.make();
      for (const RecordAt& r : SoundRecords(*bytes))
        if (r.type == type) return r.at;
    }
  ADD_FAILURE() << "no record " << type << " in " << name;
  return 0;
}

// What makes each page hostile is in its bytes: a bitmap header of one pixel
// holding a 5760-pixel PNG, an RLE8 header of 8192 x 8192 over a few hundred
// bytes, extents a billion to one, a font turned against its baseline.
TEST(EmfPageGenerators, PagesHoldWhatMakesThemHostile) {
  std::vector<uint8_t> b;
  {
    const size_t at = FirstRecord("png_in_one_pixel_dib", 81, &b);  // StretchDIBits
    const size_t bmi = at + Get32(b, at + 48), bits = at + Get32(b, at + 56), cb_bits = Get32(b, at + 60);
    EXPECT_EQ(Get32(b, bmi + 4), 1u);
    EXPECT_EQ(Get32(b, bmi + 8), 1u);
    EXPECT_EQ(Get32(b, bmi + 16), 5u);  // BI_PNG
    EXPECT_LT(cb_bits, 16384u);
    QImage png;
    ASSERT_TRUE(png.loadFromData(b.data() + bits, static_cast<int>(cb_bits), "PNG"));
    EXPECT_EQ(png.size(), QSize(5760, 5760));
  }
  {
    const size_t at = FirstRecord("rle8_jumps", 81, &b);
    const size_t bmi = at + Get32(b, at + 48);
    EXPECT_EQ(Get32(b, bmi + 4), 8192u);
    EXPECT_EQ(Get32(b, bmi + 8), 8192u);
    EXPECT_EQ(Get32(b, bmi + 16), 1u);  // BI_RLE8
    EXPECT_LT(b.size(), 1024u);
  }
  {
    const size_t at = FirstRecord("squeezed_anisotropic_text", 9, &b);  // SetWindowExtEx
    EXPECT_EQ(Get32(b, at + 8), 1000000000u);
    EXPECT_LT(b.size(), 3000u);
  }
  {
    const size_t at = FirstRecord("turned_glyph_outlines", 82, &b);  // ExtCreateFontIndirectW
    EXPECT_EQ(Get32(b, at + 20), 0u);    // escapement
    EXPECT_EQ(Get32(b, at + 24), 450u);  // orientation
    const size_t text = FirstRecord("turned_glyph_outlines", 84, &b);
    EXPECT_EQ(Get32(b, text + 24), 2u);  // the advanced graphics mode
  }
  {
    FirstRecord("stripe_clip_fill", 75, &b);  // ExtSelectClipRgn
    EXPECT_LT(b.size(), 4000u);
  }
}

}  // namespace
}  // namespace vel::test

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
