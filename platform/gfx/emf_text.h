// Text of enhanced metafiles: the strings of the text records (wide, ANSI in
// the character set of the font, or glyph indexes), and their glyphs laid out
// and turned as the system lays them out, for the player to draw or to add to
// a path.
#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/gfx/le_reader.h"

namespace vel::gfx {

class EmfDevice;

// A logical font as a metafile creates it.
struct EmfFont {
  int32_t height = 0, width = 0, escapement = 0, orientation = 0, weight = 400;
  bool italic = false, underline = false, strikeout = false;
  uint8_t charset = 0, pitch_and_family = 0;
  QString face;
  QString full_name, style;  // empty when the record does not say
};

// One string of a text record, read within the record's bytes.
struct EmfTextString {
  QPointF reference;            // logical units
  uint32_t options = 0;         // ETO_* flags
  std::optional<QRectF> rect;   // logical units, when the record carries one
  QString text;                 // the characters, empty for glyph indexes
  QList<quint32> glyphs;        // with ETO_GLYPH_INDEX
  std::vector<QPointF> spacing; // per character (or glyph): the advance, logical; empty when none
};

// Reads the EmrText at `at` of a text record. `wide`: UTF-16 characters, else
// bytes in the character set of `font`. `rect_always`: the rectangle has its
// place even when unused (PolyTextOut). nullopt when a count or an offset
// leaves the record.
std::optional<EmfTextString> ReadEmfText(const LeReader& r, uint64_t at, bool wide, bool rect_always,
                                         const EmfFont& font);

// A string laid out: glyphs in text space (pixels of the font along the
// baseline, y down), and where text space lands on the device.
struct EmfTextLayout {
  struct Glyph {
    quint32 index;
    bool fallback;
    QPointF pos;  // the glyph's origin from the start of the baseline, text space
  };
  std::vector<Glyph> glyphs;
  QRawFont raw, fallback;
  QPointF origin;        // the start of the baseline, text space (the reference point is 0,0)
  QTransform to_device;  // text space -> reference device
  double stretch = 1.0;  // horizontal stretch of the glyphs (the font's width)
  double glyph_turn = 0; // degrees each glyph is turned about its origin (orientation apart from escapement)
  QRectF cell;           // the text cell, text space
  QPointF advance;       // the whole string's advance, logical units
  bool underline = false, strikeout = false;
  // Glyph indexes of a font file other than the one at hand: they would draw
  // other characters than were printed, so only the cell is drawn.
  bool withheld = false;
};

class EmfTextLayouter {
 public:
  // Lays out `s` in `font` at `reference` (logical): `to_device` maps logical
  // units to the reference device, `graphics_mode` is the record's (2 is
  // GM_ADVANCED), `text_align` the TA_* flags. nullopt when nothing can be drawn.
  // Glyph indexes are looked up in the face's own file only: in any other
  // font they name other characters, and the layout comes back withheld.
  std::optional<EmfTextLayout> Lay(const EmfFont& font, const EmfTextString& s, QPointF reference,
                                   const QTransform& to_device, uint32_t graphics_mode, uint32_t text_align);
  // Fonts looked up and opened so far (a layout in a font seen before reuses it).
  uint64_t fonts_made() const { return fonts_made_; }

 private:
  std::pair<QRawFont, QRawFont> Fonts(const EmfFont& font, double em, bool own_face);
  using Key = std::tuple<QString, uint8_t, int32_t, bool, bool, double, bool, QString>;
  std::map<Key, std::pair<QRawFont, QRawFont>> cache_;
  uint64_t fonts_made_ = 0;
};

// The glyph outlines of a layout on the reference device; none when withheld.
QPainterPath EmfTextOutline(const EmfTextLayout& layout);

// Draws a layout onto `device` through `playback` (reference device ->
// target): the cell in `background` first when it is valid, then the glyphs
// unless they are withheld, under the device's clip.
void DrawEmfText(EmfDevice& device, const EmfTextLayout& layout, const QTransform& playback, QColor colour,
                 QColor background);

}  // namespace vel::gfx
