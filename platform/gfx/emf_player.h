// Enhanced metafiles (EMF, the page pictures printers record) played onto a
// QPainter: our stand-in for the system's metafile handles and playback.
//
// The player walks the records of a metafile and draws what printed pages use:
// state records, pens, brushes, fonts and stock objects, lines, polygons and
// curves, rectangles, ellipses, arcs, chords and pies, paths and clipping, text
// (wide and ANSI, by character or glyph index, one string or several, also
// inside paths) and bitmaps. Comments and records it does not know are skipped. Every record
// size and every count inside a record is checked against the record, so a
// hostile metafile never makes it read outside its bytes.
//
// Drawing text needs a QGuiApplication (fonts); playback refuses to run without one.
#pragma once

#include <QRectF>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class QPainter;

namespace vel::gfx {

struct EmfRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct EmfSize {
  int32_t cx = 0, cy = 0;
};

// The metafile header record.
struct EmfHeader {
  EmfRect bounds;         // device units of the reference device, inclusive
  EmfRect frame;          // hundredths of a millimetre, inclusive
  uint32_t version = 0;
  uint32_t bytes = 0;     // size of the metafile as its header gives it
  uint32_t records = 0;
  uint16_t handles = 0;
  EmfSize device;         // reference device in pixels
  EmfSize millimeters;    // reference device in millimetres
  EmfSize micrometers;    // reference device in micrometres, 0 when the header has none
};

inline constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"

// A metafile held in memory: our counterpart of a metafile handle.
class EnhMetaFile {
 public:
  // Copies the bytes and checks the header. Fails (nullopt, *error = 13) when
  // the bytes do not start with a sound EMF header.
  static std::optional<EnhMetaFile> FromBytes(std::span<const uint8_t> bytes,
                                              uint32_t* error = nullptr);

  const EmfHeader& header() const { return header_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  EnhMetaFile() = default;
  std::vector<uint8_t> bytes_;
  EmfHeader header_;
};

// What a playback could not show: a person must never take a picture for the
// whole page when it is not.
struct EmfPlayReport {
  uint64_t work = 0;            // units of the page's work budget spent
  bool cut_short = false;       // the budget or the time ran out, or a cap left something out: not all was drawn
  bool text_not_shown = false;  // some text could not be drawn as printed
  bool cancelled = false;       // the caller asked to stop: the picture is not whole
  bool complete() const { return !cut_short && !text_not_shown && !cancelled; }
};

// A page that has used more of its thread's processor time than this (in
// seconds) is cut short at its next drawing step: a charge the budget gets
// wrong costs seconds, not minutes.
inline constexpr double kPageCpuSeconds = 3.0;

// How a page is played beyond its target.
struct EmfPlayOptions {
  // Set from another thread (the page turned, the window closed): the player
  // stops at its next drawing step and reports `cancelled`.
  const std::atomic<bool>* cancel = nullptr;
  // Processor time of the playing thread, in seconds, after which the page
  // is cut short whatever its charges say.
  double cpu_seconds = kPageCpuSeconds;
};

// Plays the metafile into `target` (in the painter's coordinates): the
// header's frame is mapped onto the rectangle. Returns 0, 13 (ERROR_INVALID_DATA)
// when the record chain is broken (a record size that is not a multiple of 4,
// below 8, or past the end; playback stops there, what came before stays drawn),
// or 50 (ERROR_NOT_SUPPORTED) without a QGuiApplication. Records whose contents
// are unsound are skipped. The painter's state is restored afterwards. `report`,
// when given, says what of the page was not drawn.
uint32_t PlayEnhMetaFile(QPainter& painter, const EnhMetaFile& emf, const QRectF& target,
                         EmfPlayReport* report = nullptr, const EmfPlayOptions& options = {});

}  // namespace vel::gfx
