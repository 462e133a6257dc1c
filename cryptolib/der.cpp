/*
 * Reads and writes DER, the strict binary form of ASN.1. Reader walks a span with a position and a
 * nesting depth: PeekElement splits off the tag, length and content with ParseElement, and each
 * Read method checks the tag and the content rules before it moves the position, so a failed read
 * leaves the Reader where it was. Enter returns a Reader over one constructed element's content,
 * one level deeper and capped at kMaxDepth. Writer appends to one buffer: Begin marks where a
 * length goes, End inserts it, any bad input clears ok_, and Finish returns the bytes only if
 * nothing failed and every Begin was closed. The same file converts times, object identifiers and
 * string types.
 */
#include "cryptolib/der.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vel::der {

namespace {

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads n decimal digits at text[pos]; false when any is not a digit.
bool Digits(std::span<const uint8_t> text, size_t pos, size_t n, int* value) {
  // The bounds check comes before any byte is read. For example, "0912" read with n = 2 at
  // position 0 gives 9.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(text[pos + i])) return false;
    v = v * 10 + (text[pos + i] - '0');
  }
  *value = v;
  return true;
}

int DaysInMonth(int year, int month) {
  // Only called once the month is known to be 1 to 12. FieldsValid checks the month before the
  // day, and && stops early, so this index cannot go out of range.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    // Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool FieldsValid(const Time& t) {
  // The second may be 60 so that a leap second is accepted.
  return t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
         t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

// The zone part at text[pos..]: "Z", "+hhmm", "-hhmm", or nothing (local time).
bool ParseZone(std::span<const uint8_t> text, size_t pos, Time* t) {
  // A time with no zone is kept as local time, and ToUnix refuses to convert it.
  if (pos == text.size()) {
    t->zone = Time::Zone::kLocal;
    return true;
  }
  if (text[pos] == 'Z') {
    t->zone = Time::Zone::kUtc;
    // Z must be the last byte. If more text follows, the result is false and the caller throws
    // away the partly filled Time.
    return pos + 1 == text.size();
  }
  if (text[pos] != '+' && text[pos] != '-') return false;
  int hh = 0, mm = 0;
  // An offset is exactly five bytes: the sign, then hhmm.
  if (pos + 5 != text.size() || !Digits(text, pos + 1, 2, &hh) || !Digits(text, pos + 3, 2, &mm) ||
      hh > 23 || mm > 59)
    return false;
  t->zone = Time::Zone::kOffset;
  // "-0130" gives -90 minutes. ToUnix subtracts the offset, so 12:00-0130 becomes 13:30 UTC.
  t->offset_minutes = (text[pos] == '-' ? -1 : 1) * (hh * 60 + mm);
  return true;
}

// YYMMDDHHMM[SS](Z|+hhmm|-hhmm)
bool ParseUtcTime(std::span<const uint8_t> text, Time* t) {
  Time r;
  int yy = 0;
  if (!Digits(text, 0, 2, &yy) || !Digits(text, 2, 2, &r.month) || !Digits(text, 4, 2, &r.day) ||
      !Digits(text, 6, 2, &r.hour) || !Digits(text, 8, 2, &r.minute))
    return false;
  // Two-digit years map to 1950 to 2049: 49 becomes 2049 and 50 becomes 1950. AddUtcTime writes
  // only this range.
  r.year = yy >= 50 ? 1900 + yy : 2000 + yy;
  size_t pos = 10;
  // Seconds are optional and are read only when two more bytes remain and the next one is a digit.
  if (pos + 2 <= text.size() && IsDigit(text[pos])) {
    if (!Digits(text, pos, 2, &r.second)) return false;
    pos += 2;
  }
  if (pos == text.size()) return false;  // UTCTime always carries its zone
  if (!ParseZone(text, pos, &r) || !FieldsValid(r)) return false;
  *t = std::move(r);
  return true;
}

// YYYYMMDDHH[MM[SS]][(.|,)f+][Z|+hhmm|-hhmm]
bool ParseGeneralizedTime(std::span<const uint8_t> text, Time* t) {
  Time r;
  if (!Digits(text, 0, 4, &r.year) || !Digits(text, 4, 2, &r.month) || !Digits(text, 6, 2, &r.day) ||
      !Digits(text, 8, 2, &r.hour))
    return false;
  size_t pos = 10;
  // Seconds can appear only after minutes, so YYYYMMDDHHSS cannot be expressed.
  if (pos + 2 <= text.size() && IsDigit(text[pos])) {
    if (!Digits(text, pos, 2, &r.minute)) return false;
    pos += 2;
    if (pos + 2 <= text.size() && IsDigit(text[pos])) {
      if (!Digits(text, pos, 2, &r.second)) return false;
      pos += 2;
    }
  }
  // The fraction may follow the hour, the minutes or the seconds, after a dot or a comma. It needs
  // at least one digit and is kept as text, never as a number.
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) ++pos;
    if (pos == start) return false;
    r.fraction.assign(text.begin() + static_cast<ptrdiff_t>(start),
                      text.begin() + static_cast<ptrdiff_t>(pos));
  }
  if (!ParseZone(text, pos, &r) || !FieldsValid(r)) return false;
  *t = std::move(r);
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // This counts years from March, so that February, with its leap day, ends the year. An era is
  // 400 years, which is 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01.
  // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Writes base 128, most significant group first, with the high bit set on every octet but the
// last. 840 becomes 0x86 0x48. Ten octets hold any 64-bit value.
void AppendBase128(uint64_t v, std::vector<uint8_t>* out) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out->push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
  out->push_back(tmp[0]);
}


// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::span<const uint8_t> s) {
  // Each lead byte gives the number of continuation bytes and the lowest code point that length
  // may carry.
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Checks that at least n bytes follow the lead byte.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// Does no range check. Callers pass code points up to 0x10FFFF. U+00E9 becomes C3 A9.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---------------------------------------------------------------- Time

std::optional<int64_t> Time::ToUnix() const {
  // A local time has no known offset, so it has no Unix value, and invalid fields give none
  // either.
  if (zone == Zone::kLocal || !FieldsValid(*this)) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Second 60 gives the same value as second 0 of the next minute.
  int64_t s = days * 86400 + hour * 3600 + minute * 60 + second;
  if (zone == Zone::kOffset) s -= static_cast<int64_t>(offset_minutes) * 60;
  return s;
}

Time Time::FromUnix(int64_t seconds) {
  // Rounds toward minus infinity for times before 1970. -1 gives day -1 and remainder 86399, which
  // is 23:59:59 on the day before.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // The inverse of DaysFromCivil: split into 400-year eras, then find the year of the era, the day
  // of the year and the month counted from March (mp 0 is March).
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Time t;
  // January and February belong to the next civil year, because the count began in March.
  t.year = static_cast<int>(y + (m <= 2));
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  t.zone = Zone::kUtc;
  return t;
}

// ---------------------------------------------------------------- parsing

bool ParseElement(std::span<const uint8_t> input, Element* out) {
  // Accepts only single-byte tags and definite lengths.
  if (input.size() < 2) return false;
  const uint8_t tag = input[0];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not used by anything we read
  const uint8_t l = input[1];
  size_t header = 2;
  size_t length = 0;
  if (l < 0x80) {
    length = l;
  } else if (l == 0x80) {
    return false;  // indefinite length: not DER
  } else {
    const size_t n = l & 0x7F;
    // Allows at most as many length octets as fit in size_t, so the shifts cannot overflow. The
    // size check makes sure the length octets are all present.
    if (n > sizeof(size_t) || input.size() - 2 < n) return false;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | input[2 + i];
    header += n;
  }
  // Compared with what remains after the header instead of adding header and length, so the sum
  // cannot wrap. For example, 30 82 01 00 gives a header of 4 and a length of 256.
  if (length > input.size() - header) return false;
  out->tag = tag;
  // Both spans point into the input: nothing is copied, and the input must outlive the Element.
  out->encoded = input.first(header + length);
  out->content = input.subspan(header, length);
  return true;
}

bool Reader::PeekElement(Element* out) const {
  if (empty()) return false;
  return ParseElement(data_.subspan(pos_), out);
}

// Returns the first byte even when the element behind it does not parse.
std::optional<uint8_t> Reader::PeekTag() const {
  if (empty()) return std::nullopt;
  return data_[pos_];
}

bool Reader::Peek(uint8_t tag) const {
  Element e;
  return PeekElement(&e) && e.tag == tag;
}

bool Reader::ReadElement(Element* out) {
  Element e;
  if (!PeekElement(&e)) return false;
  // The position moves only after a successful parse, and by the whole element.
  pos_ += e.encoded.size();
  *out = e;
  return true;
}

bool Reader::Read(uint8_t tag, std::span<const uint8_t>* content) {
  Element e;
  if (!PeekElement(&e) || e.tag != tag) return false;
  pos_ += e.encoded.size();
  *content = e.content;
  return true;
}

bool Reader::ReadEncoded(uint8_t tag, std::span<const uint8_t>* encoded) {
  Element e;
  if (!PeekElement(&e) || e.tag != tag) return false;
  pos_ += e.encoded.size();
  *encoded = e.encoded;
  return true;
}

bool Reader::Enter(uint8_t tag, Reader* inner) {
  Element e;
  // Only a constructed element can be entered. The depth cap bounds the nesting, including the
  // recursion in ReadOctetStringPieces.
  if (!PeekElement(&e) || e.tag != tag || !e.constructed() || depth_ + 1 > kMaxDepth) return false;
  pos_ += e.encoded.size();
  *inner = Reader(e.content, depth_ + 1);
  return true;
}

bool Reader::Skip() {
  Element e;
  return ReadElement(&e);
}

bool Reader::SkipIf(uint8_t tag) {
  std::span<const uint8_t> c;
  return Read(tag, &c);
}

bool Reader::ReadBoolean(bool* value, uint8_t tag) {
  Element e;
  // Exactly one content byte is allowed, and any non-zero byte reads as true.
  if (!PeekElement(&e) || e.tag != tag || e.content.size() != 1) return false;
  pos_ += e.encoded.size();
  *value = e.content[0] != 0;
  return true;
}

bool Reader::ReadNull(uint8_t tag) {
  Element e;
  if (!PeekElement(&e) || e.tag != tag || !e.content.empty()) return false;
  pos_ += e.encoded.size();
  return true;
}

namespace {

// DER writes an INTEGER in the fewest octets: a first octet that only
// repeats the sign of the next is an encoding peers refuse.
bool MinimalInteger(std::span<const uint8_t> c) {
  // For example, 00 7F and FF 80 are refused, while 00 80 stays because it is the only way to
  // write 128.
  if (c.empty()) return false;
  if (c.size() == 1) return true;
  return !((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0));
}

}  // namespace

bool Reader::ReadInteger(std::span<const uint8_t>* content, uint8_t tag) {
  Element e;
  if (!PeekElement(&e) || e.tag != tag || !MinimalInteger(e.content)) return false;
  pos_ += e.encoded.size();
  *content = e.content;
  return true;
}

bool Reader::ReadInteger(int64_t* value, uint8_t tag) {
  Element e;
  if (!PeekElement(&e) || e.tag != tag || !MinimalInteger(e.content) || e.content.size() > 8)
    return false;
  // Starting from all ones sign-extends a negative value. FF 38 reads as -200.
  uint64_t v = (e.content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : e.content) v = (v << 8) | b;
  pos_ += e.encoded.size();
  *value = static_cast<int64_t>(v);
  return true;
}

bool Reader::ReadOid(std::span<const uint8_t>* content, uint8_t tag) {
  Element e;
  std::string text;
  // The content is checked by converting it to text, even though only the raw content is returned.
  if (!PeekElement(&e) || e.tag != tag || !OidContentToText(e.content, &text)) return false;
  pos_ += e.encoded.size();
  *content = e.content;
  return true;
}

bool Reader::ReadOid(std::string* dotted, uint8_t tag) {
  Element e;
  std::string text;
  if (!PeekElement(&e) || e.tag != tag || !OidContentToText(e.content, &text)) return false;
  pos_ += e.encoded.size();
  *dotted = std::move(text);
  return true;
}

bool Reader::ReadOctetString(std::span<const uint8_t>* content, uint8_t tag) {
  return Read(tag, content);
}

// Takes a primitive OCTET STRING as one piece. A constructed one is read recursively, piece by
// piece. It works on a copy, so on failure neither the Reader nor the piece list changes.
bool Reader::ReadOctetStringPieces(std::vector<std::span<const uint8_t>>* pieces) {
  std::span<const uint8_t> content;
  if (ReadOctetString(&content)) {
    pieces->push_back(content);
    return true;
  }
  Reader probe = *this, inner;
  const size_t before = pieces->size();
  if (!probe.Enter(kOctetString | kConstructedBit, &inner)) return false;
  while (!inner.empty()) {
    if (!inner.ReadOctetStringPieces(pieces)) {
      pieces->resize(before);
      return false;
    }
  }
  *this = probe;
  return true;
}

bool Reader::ReadBitString(std::span<const uint8_t>* bytes, uint8_t* unused_bits, uint8_t tag) {
  Element e;
  if (!PeekElement(&e) || e.tag != tag || e.content.empty()) return false;
  const uint8_t unused = e.content[0];
  // The first content byte is the number of unused bits, 0 to 7. A string with no data bytes must
  // say 0.
  if (unused > 7 || (unused != 0 && e.content.size() == 1)) return false;
  pos_ += e.encoded.size();
  *bytes = e.content.subspan(1);
  *unused_bits = unused;
  return true;
}

bool Reader::ReadTime(Time* value) {
  Element e;
  if (!PeekElement(&e)) return false;
  Time t;
  if (e.tag == kUtcTime) {
    if (!ParseUtcTime(e.content, &t)) return false;
  } else if (e.tag == kGeneralizedTime) {
    if (!ParseGeneralizedTime(e.content, &t)) return false;
  } else {
    return false;
  }
  pos_ += e.encoded.size();
  *value = std::move(t);
  return true;
}

// Returns the bytes unchanged, with their tag. StringToUtf8 does the conversion.
bool Reader::ReadString(std::string* raw, uint8_t* tag) {
  Element e;
  if (!PeekElement(&e)) return false;
  switch (e.tag) {
    case kUtf8String:
    case kNumericString:
    case kPrintableString:
    case kT61String:
    case kIa5String:
    case kVisibleString:
    case kUniversalString:
    case kBmpString:
      break;
    default:
      return false;
  }
  pos_ += e.encoded.size();
  raw->assign(e.content.begin(), e.content.end());
  *tag = e.tag;
  return true;
}

// ---------------------------------------------------------------- OIDs

bool OidContentToText(std::span<const uint8_t> content, std::string* dotted) {
  // If the last byte has its high bit set, the final subidentifier is cut short.
  if (content.empty() || (content.back() & 0x80) != 0) return false;
  std::string text;
  bool first = true;
  size_t i = 0;
  while (i < content.size()) {
    // A leading 0x80 would only pad a subidentifier with zero bits.
    if (content[i] == 0x80) return false;  // non-minimal subidentifier
    uint64_t v = 0;
    while (true) {
      // Checks for overflow before seven more bits are shifted in.
      if (v > (std::numeric_limits<uint64_t>::max() >> 7)) return false;
      const uint8_t b = content[i++];
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      // The first subidentifier packs two arcs as X*40+Y. From 80 upward it means arc 2: 42
      // becomes 1.2 and 840 becomes 2.760.
      const uint64_t a = v < 80 ? v / 40 : 2;
      const uint64_t b = v < 80 ? v % 40 : v - 80;
      text += std::to_string(a);
      text += '.';
      text += std::to_string(b);
      first = false;
    } else {
      text += '.';
      text += std::to_string(v);
    }
  }
  *dotted = std::move(text);
  return true;
}

bool OidTextToContent(std::string_view dotted, std::vector<uint8_t>* content) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (true) {
    size_t dot = dotted.find('.', pos);
    std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty()) return false;
    uint64_t v = 0;
    // from_chars refuses signs, and each part must be all digits, so empty parts from extra dots
    // and any other text fail.
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || ptr != part.data() + part.size()) return false;
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Needs two arcs or more. The first arc is 0 to 2, and the second is below 40 unless the first
  // is 2.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  // Keeps arcs[0]*40+arcs[1] (at most 80 plus the second arc) from wrapping.
  if (arcs[1] > std::numeric_limits<uint64_t>::max() - 80) return false;
  std::vector<uint8_t> out;
  AppendBase128(arcs[0] * 40 + arcs[1], &out);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(arcs[i], &out);
  *content = std::move(out);
  return true;
}

// ---------------------------------------------------------------- strings

bool StringToUtf8(uint8_t tag, std::span<const uint8_t> raw, std::string* utf8) {
  std::string out;
  switch (tag) {
    case kUtf8String:
      if (!ValidUtf8(raw)) return false;
      out.assign(raw.begin(), raw.end());
      break;
    case kBmpString: {
      if (raw.size() % 2 != 0) return false;
      for (size_t i = 0; i < raw.size(); i += 2) {
        uint32_t u = (uint32_t{raw[i]} << 8) | raw[i + 1];
        // A high surrogate must be followed by a low one. D83D DE00 combines to 0x1F600. A lone
        // low surrogate is refused below.
        if (u >= 0xD800 && u <= 0xDBFF) {
          // Checks that the two bytes of the low half are present.
          if (i + 3 >= raw.size()) return false;
          uint32_t lo = (uint32_t{raw[i + 2]} << 8) | raw[i + 3];
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          return false;
        }
        AppendUtf8(u, &out);
      }
      break;
    }
    case kUniversalString:
      if (raw.size() % 4 != 0) return false;
      for (size_t i = 0; i < raw.size(); i += 4) {
        uint32_t u = (uint32_t{raw[i]} << 24) | (uint32_t{raw[i + 1]} << 16) |
                     (uint32_t{raw[i + 2]} << 8) | raw[i + 3];
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
        AppendUtf8(u, &out);
      }
      break;
    case kT61String:
    case kPrintableString:
    case kIa5String:
    case kNumericString:
    case kVisibleString:
      // Legacy string types are kept as they are when they are valid UTF-8. Otherwise each byte
      // becomes the code point of the same value, U+0000 to U+00FF.
      if (ValidUtf8(raw)) {
        out.assign(raw.begin(), raw.end());
      } else {
        for (uint8_t b : raw) AppendUtf8(b, &out);
      }
      break;
    default:
      return false;
  }
  *utf8 = std::move(out);
  return true;
}

// ---------------------------------------------------------------- writing

std::vector<uint8_t> EncodeLength(size_t length) {
  std::vector<uint8_t> out;
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return out;
  }
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) ++n;
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return out;
}

void Writer::AppendLength(size_t length) {
  std::vector<uint8_t> l = EncodeLength(length);
  out_.insert(out_.end(), l.begin(), l.end());
}

// The length is inserted after the tag, at the recorded position, when the matching End runs.
void Writer::Begin(uint8_t tag, LengthForm form) {
  out_.push_back(tag);
  stack_.push_back({out_.size(), form});
}

void Writer::End() {
  if (stack_.empty()) {
    ok_ = false;
    return;
  }
  const Open open = stack_.back();
  stack_.pop_back();
  // Counts every byte written since Begin, nested elements included.
  const size_t length = out_.size() - open.start;
  std::vector<uint8_t> l;
  // Two-octet form always writes 82 hi lo, even for short lengths (5 gives 82 00 05). It fails
  // above 65535.
  if (open.form == LengthForm::kTwoOctets) {
    if (length > 0xFFFF) {
      ok_ = false;
      return;
    }
    l = {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  } else {
    l = EncodeLength(length);
  }
  // Inserting shifts only bytes written after this element's start. Outer elements still open
  // began earlier, so their recorded starts stay correct.
  out_.insert(out_.begin() + static_cast<ptrdiff_t>(open.start), l.begin(), l.end());
}

void Writer::Add(uint8_t tag, std::span<const uint8_t> content) {
  out_.push_back(tag);
  AppendLength(content.size());
  out_.insert(out_.end(), content.begin(), content.end());
}

void Writer::AddEncoded(std::span<const uint8_t> encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
}

void Writer::AddBoolean(bool value) {
  const uint8_t b = value ? 0xFF : 0x00;
  Add(kBoolean, std::span<const uint8_t>(&b, 1));
}

void Writer::AddNull() { Add(kNull, {}); }

// Writes the fewest two's-complement octets: 128 becomes 00 80, -1 becomes FF and 255 becomes 00
// FF.
void Writer::AddInteger(int64_t value, uint8_t tag) {
  std::vector<uint8_t> c;
  const uint64_t u = static_cast<uint64_t>(value);
  int n = 8;
  // Drop octets that only repeat the sign.
  while (n > 1) {
    const uint8_t top = static_cast<uint8_t>(u >> (8 * (n - 1)));
    const uint8_t next = static_cast<uint8_t>(u >> (8 * (n - 2)));
    if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0)) {
      --n;
    } else {
      break;
    }
  }
  for (int i = n - 1; i >= 0; --i) c.push_back(static_cast<uint8_t>(u >> (8 * i)));
  Add(tag, c);
}

void Writer::AddIntegerContent(std::span<const uint8_t> content, uint8_t tag) {
  if (content.empty()) {
    ok_ = false;
    return;
  }
  Add(tag, content);
}

// Drops leading zero octets, then adds one 0x00 if the top bit is set or nothing is left. Zero and
// an empty magnitude both become 00.
void Writer::AddUnsignedInteger(std::span<const uint8_t> magnitude, uint8_t tag) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  std::vector<uint8_t> c;
  if (i == magnitude.size() || (magnitude[i] & 0x80) != 0) c.push_back(0);
  c.insert(c.end(), magnitude.begin() + static_cast<ptrdiff_t>(i), magnitude.end());
  Add(tag, c);
}

bool Writer::AddOid(std::string_view dotted) {
  std::vector<uint8_t> c;
  if (!OidTextToContent(dotted, &c)) {
    ok_ = false;
    return false;
  }
  Add(kOid, c);
  return true;
}

void Writer::AddOidContent(std::span<const uint8_t> content) { Add(kOid, content); }

void Writer::AddOctetString(std::span<const uint8_t> content, uint8_t tag) { Add(tag, content); }

void Writer::AddBitString(std::span<const uint8_t> bytes, uint8_t unused_bits, uint8_t tag) {
  // The same rules ReadBitString enforces.
  if (unused_bits > 7 || (bytes.empty() && unused_bits != 0)) {
    ok_ = false;
    return;
  }
  std::vector<uint8_t> c;
  c.reserve(bytes.size() + 1);
  c.push_back(unused_bits);
  c.insert(c.end(), bytes.begin(), bytes.end());
  Add(tag, c);
}

void Writer::AddString(uint8_t tag, std::string_view value) {
  Add(tag, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

namespace {

// Pads with leading zeros to the given width.
void Put(std::string* s, int v, int width) {
  std::string d = std::to_string(v);
  if (static_cast<int>(d.size()) < width) s->append(static_cast<size_t>(width) - d.size(), '0');
  *s += d;
}

}  // namespace

void Writer::AddUtcTime(const Time& t) {
  // Writes only UTC times in 1950 to 2049, the range a two-digit year can hold when read back.
  // Seconds are always written.
  if (t.zone != Time::Zone::kUtc || !FieldsValid(t) || t.year < 1950 || t.year > 2049) {
    ok_ = false;
    return;
  }
  std::string s;
  Put(&s, t.year % 100, 2);
  Put(&s, t.month, 2);
  Put(&s, t.day, 2);
  Put(&s, t.hour, 2);
  Put(&s, t.minute, 2);
  Put(&s, t.second, 2);
  s += 'Z';
  AddString(kUtcTime, s);
}

void Writer::AddGeneralizedTime(const Time& t) {
  if (t.zone != Time::Zone::kUtc || !FieldsValid(t) ||
      !std::all_of(t.fraction.begin(), t.fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    ok_ = false;
    return;
  }
  std::string s;
  Put(&s, t.year, 4);
  Put(&s, t.month, 2);
  Put(&s, t.day, 2);
  Put(&s, t.hour, 2);
  Put(&s, t.minute, 2);
  Put(&s, t.second, 2);
  std::string f = t.fraction;
  while (!f.empty() && f.back() == '0') f.pop_back();
  if (!f.empty()) s += "." + f;
  s += 'Z';
  AddString(kGeneralizedTime, s);
}

// Succeeds only with no error and no Begin left open. The Writer is reset either way, so it can be
// used again.
std::optional<std::vector<uint8_t>> Writer::Finish() {
  std::optional<std::vector<uint8_t>> result;
  if (ok_ && stack_.empty()) result = std::move(out_);
  out_.clear();
  stack_.clear();
  ok_ = true;
  return result;
}

}  // namespace vel::der
