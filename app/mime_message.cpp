#include "app/mime_message.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "app/base64_codec.h"
#include "app/message_catalog.h"
#include "app/prompt.h"
#include "app/signed_file.h"
#include "cryptolib/cms_classes.h"
#include "cryptolib/der_utils.h"
#include "platform/hex_digit.h"
#include "platform/text_charset.h"

namespace vel::app {
namespace {

constexpr size_t kMaxBoundary = 70;
constexpr uint32_t kCurrentUser = 0x10000;
constexpr uint32_t kNotEnveloped = 0xFFFFFFFF;
constexpr uint32_t kInvalidData = 13;

std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 5322 field-name characters: printable ASCII but the colon.
bool IsFieldNameChar(char c) { return c > 32 && c < 127 && c != ':'; }

// RFC 2045 token characters.
bool IsTokenChar(char c) {
  return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Skips blanks, line breaks left in a value, and (nested) comments. False
// when a comment does not close.
bool SkipCfws(std::string_view text, size_t& at) {
  for (;;) {
    while (at < text.size() && (IsBlank(text[at]) || text[at] == '\r' || text[at] == '\n')) ++at;
    if (at >= text.size() || text[at] != '(') return true;
    int depth = 0;
    for (; at < text.size(); ++at) {
      if (text[at] == '\\') {
        ++at;
      } else if (text[at] == '(') {
        ++depth;
      } else if (text[at] == ')' && --depth == 0) {
        ++at;
        break;
      }
    }
    if (depth != 0) return false;
  }
}

std::string ReadToken(std::string_view text, size_t& at) {
  const size_t from = at;
  while (at < text.size() && IsTokenChar(text[at])) ++at;
  return std::string(text.substr(from, at - from));
}

// A quoted string at `at` (which holds the opening quote), unescaped.
std::optional<std::string> ReadQuoted(std::string_view text, size_t& at) {
  std::string out;
  for (++at; at < text.size(); ++at) {
    if (text[at] == '"') {
      ++at;
      return out;
    }
    if (text[at] == '\\' && at + 1 < text.size()) ++at;
    out += text[at];
  }
  return std::nullopt;
}

using platform::HexDigitValue;

// An RFC 2231 value: %XX escapes undone; with `charset` the leading
// charset'language' goes (the bytes are kept as they are).
std::optional<std::string> DecodeExtended(std::string_view value, bool charset) {
  if (charset) {
    const size_t first = value.find('\'');
    const size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    value.remove_prefix(second + 1);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = HexDigitValue(value[i + 1]);
    const int lo = HexDigitValue(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Quoted-printable (RFC 2045 6.7): =XX escapes, soft line breaks, blanks at
// line ends dropped. An '=' that starts no escape stays as written.
std::vector<uint8_t> DecodeQuotedPrintable(std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(body.size());
  const std::string_view text = AsText(body);
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    bool soft = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        out.push_back(static_cast<uint8_t>(line[i]));
        continue;
      }
      if (i + 1 == line.size()) {
        soft = true;
        break;
      }
      const int hi = HexDigitValue(line[i + 1]);
      const int lo = i + 2 < line.size() ? HexDigitValue(line[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        out.push_back('=');
        continue;
      }
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
      i += 2;
    }
    if (last) break;
    if (!soft) out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(end),
                          text.begin() + static_cast<ptrdiff_t>(lf) + 1);
    start = lf + 1;
  }
  return out;
}

// A delimiter line of `boundary` at `at` (the start of a line): its end
// (after its line break, or the data's end), and whether it closes.
std::optional<std::pair<size_t, bool>> DelimiterAt(std::string_view text, size_t at, std::string_view boundary) {
  if (text.compare(at, 2, "--") != 0 || text.compare(at + 2, boundary.size(), boundary) != 0) return std::nullopt;
  size_t i = at + 2 + boundary.size();
  const bool close = text.compare(i, 2, "--") == 0;
  if (close) i += 2;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\r')) ++i;
  if (i < text.size() && text[i] != '\n') return std::nullopt;
  return std::pair{i < text.size() ? i + 1 : i, close};
}

bool IsPkcs7Mime(const std::string& media) {
  return media == "application/pkcs7-mime" || media == "application/x-pkcs7-mime";
}

bool IsPkcs7Signature(const std::string& media) {
  return media == "application/pkcs7-signature" || media == "application/x-pkcs7-signature";
}

// The Content-Type of a header: none when it is missing; refused (false)
// when it is given twice or cannot be read.
bool HeaderContentType(const MimeHeader& header, std::optional<ContentType>& type) {
  int count = 0;
  const std::string* value = header.Get("content-type", &count);
  type.reset();
  if (count == 0) return true;
  if (!value) return false;
  type = ParseContentType(*value);
  return type.has_value();
}

// The boundary of a multipart type, given once, of 1 to 70 characters on
// one line, not ending in a blank (RFC 2046: mail programs drop such a
// blank and find other delimiter lines); none otherwise.
const std::string* UsableBoundary(const ContentType& type) {
  const std::string* boundary = type.Param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->find_first_of("\r\n") != std::string::npos || IsBlank(boundary->back()))
    return nullptr;
  return boundary;
}

}  // namespace

const std::string* MimeHeader::Get(std::string_view name, int* count) const {
  const std::string* found = nullptr;
  int n = 0;
  for (const Field& f : fields)
    if (f.name == name) {
      found = &f.value;
      ++n;
    }
  if (count) *count = n;
  return n == 1 ? found : nullptr;
}

std::optional<MimeHeader> ReadMimeHeader(std::span<const uint8_t> entity) {
  const std::string_view text = AsText(entity);
  MimeHeader header;
  bool mime = false;
  for (size_t start = 0;;) {
    // The end of the data ends the header as a blank line would (the
    // entity is a header without body). The line is read up to its first
    // carriage return or line feed only, so that each byte is looked at
    // about once however many carriage returns the header holds.
    const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string_view line = text.substr(start, end - start);
    size_t after = end;
    while (after < text.size() && text[after] == '\r') ++after;
    if (after == text.size() || text[after] == '\n') {
      // Carriage returns ending a line go, as the canonical form drops them.
      start = std::min(after + 1, text.size());
    } else {
      // A carriage return alone inside a line ends it for Python's email,
      // not for openssl, which drops the rest of the line: read as the
      // former, and marked, so that nothing is decided or shown from either
      // reading.
      start = end + 1;
      header.bare_cr = true;
    }
    if (line.empty()) {
      if (header.fields.empty() || !mime) return std::nullopt;
      header.body_start = start;
      return header;
    }
    if (IsBlank(line[0])) {
      if (header.fields.empty()) return std::nullopt;
      header.fields.back().value += line;  // unfolded: the line break goes, the blank stays
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon), IsFieldNameChar))
      return std::nullopt;
    MimeHeader::Field field{Lower(line.substr(0, colon)), std::string(line.substr(colon + 1))};
    mime = mime || field.name == "mime-version" || field.name.starts_with("content-");
    header.fields.push_back(std::move(field));
  }
}

const std::string* ContentType::Param(std::string_view name, int* count) const {
  const std::string* found = nullptr;
  int n = 0;
  for (const auto& [key, value] : params)
    if (key == name) {
      found = &value;
      ++n;
    }
  if (count) *count = n;
  return n == 1 ? found : nullptr;
}

std::optional<ContentType> ParseContentType(std::string_view value) {
  size_t at = 0;
  if (!SkipCfws(value, at)) return std::nullopt;
  const std::string type = ReadToken(value, at);
  if (!SkipCfws(value, at) || type.empty() || at >= value.size() || value[at] != '/') return std::nullopt;
  ++at;
  if (!SkipCfws(value, at)) return std::nullopt;
  const std::string subtype = ReadToken(value, at);
  if (subtype.empty()) return std::nullopt;
  ContentType out;
  out.media = Lower(type + "/" + subtype);
  // RFC 2231 pieces, by name: (section, value, encoded).
  struct Piece {
    std::string name;
    int section;
    std::string value;
    bool encoded;
  };
  std::vector<Piece> pieces;
  for (;;) {
    if (!SkipCfws(value, at)) return std::nullopt;
    if (at >= value.size()) break;
    if (value[at] != ';') return std::nullopt;
    ++at;
    if (!SkipCfws(value, at)) return std::nullopt;
    if (at >= value.size()) break;  // a trailing ';'
    std::string attribute = Lower(ReadToken(value, at));
    if (attribute.empty() || !SkipCfws(value, at) || at >= value.size() || value[at] != '=') return std::nullopt;
    ++at;
    if (!SkipCfws(value, at) || at >= value.size()) return std::nullopt;
    std::string text;
    if (value[at] == '"') {
      auto quoted = ReadQuoted(value, at);
      if (!quoted) return std::nullopt;
      text = std::move(*quoted);
    } else {
      // Unquoted values are read as mail programs read them: up to the next
      // ';', blank or comment, even where a character in them would need quotes.
      const size_t from = at;
      while (at < value.size() && value[at] > 32 && value[at] != 127 && value[at] != ';' && value[at] != '"' &&
             value[at] != '(')
        ++at;
      text = std::string(value.substr(from, at - from));
      if (text.empty()) return std::nullopt;
    }
    Piece piece{attribute, -1, std::move(text), false};
    if (piece.name.ends_with('*')) {
      piece.encoded = true;
      piece.name.pop_back();
    }
    if (const size_t star = piece.name.find('*'); star != std::string::npos) {
      const std::string digits = piece.name.substr(star + 1);
      if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
      piece.section = std::stoi(digits);
      piece.name.resize(star);
    }
    pieces.push_back(std::move(piece));
  }
  // Whole parameters as they stand, continued ones joined in section order
  // (sections 0 to n-1, each once). A name given twice, whole or continued,
  // stays twice, so that no reader of it takes one over the other.
  // Grouped by name in one pass: a header of many parameters costs no more
  // than its length.
  std::vector<std::string> names;
  std::map<std::string, std::vector<const Piece*>, std::less<>> by_name;
  for (const Piece& p : pieces) {
    auto& group = by_name[p.name];
    if (group.empty()) names.push_back(p.name);
    group.push_back(&p);
  }
  for (const std::string& name : names) {
    std::vector<const Piece*> sections;
    const std::vector<const Piece*>& group = by_name[name];
    for (const Piece* p : group) {
      if (p->section >= 0) continue;
      auto v = p->encoded ? DecodeExtended(p->value, true) : std::optional<std::string>(p->value);
      if (!v) return std::nullopt;
      out.params.emplace_back(name, std::move(*v));
    }
    for (const Piece* p : group)
      if (p->section >= 0) sections.push_back(nullptr);
    for (const Piece* p : group) {
      if (p->section < 0) continue;
      const size_t section = static_cast<size_t>(p->section);
      if (section >= sections.size() || sections[section]) return std::nullopt;
      sections[section] = p;
    }
    std::string joined;
    for (size_t section = 0; section < sections.size(); ++section) {
      const Piece* found = sections[section];
      auto v = found->encoded ? DecodeExtended(found->value, section == 0) : std::optional<std::string>(found->value);
      if (!v) return std::nullopt;
      joined += *v;
    }
    if (!sections.empty()) out.params.emplace_back(name, std::move(joined));
  }
  return out;
}

namespace {

bool IsBase64Blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A base64 body. Blanks and line breaks are not part of the text. Anything
// else outside the alphabet, or text after the padding, is refused: readers
// differ there (skipping it, stopping at it, or decoding past it), and
// signed text one of them hides would be shown by another. The text is
// decoded a slice of whole groups at a time, each with more text after it,
// so that no copy of the whole text is made; what follows the last slice
// (the padding with it) is decoded as the coder decodes an end.
uint32_t DecodeBase64Body(std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  constexpr size_t kSlice = 64 * 1024;
  size_t count = 0;
  bool padded = false;
  for (const uint8_t c : body) {
    if (IsBase64Blank(c)) continue;
    if (c == '=') {
      padded = true;
    } else if (padded || !Base64Codec::IsBase64Text(std::span<const uint8_t>(&c, 1))) {
      return kInvalidData;
    }
    ++count;
  }
  out.reserve(count / 4 * 3 + 3);
  const Base64Codec codec;
  std::vector<uint8_t> slice;
  slice.reserve(kSlice);
  std::vector<uint8_t> bytes(kSlice / 4 * 3);
  for (const uint8_t c : body) {
    if (IsBase64Blank(c)) continue;
    if (slice.size() == kSlice && c != '=') {
      uint32_t length = 0;
      codec.Decode(AsText(slice), bytes, length);
      out.insert(out.end(), bytes.begin(), bytes.begin() + length);
      slice.clear();
    }
    slice.push_back(c);
  }
  const uint32_t status = codec.DecodeAll(slice, bytes);
  if (status != 0) {
    out.clear();
    return status;
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return 0;
}

// DecodeBody, with `shown` pointing into `body` when the body stands as
// written and into `decoded` otherwise.
uint32_t DecodeBodyView(const MimeHeader& header, std::span<const uint8_t> body, std::vector<uint8_t>& decoded,
                        std::span<const uint8_t>& shown) {
  decoded.clear();
  shown = {};
  if (header.bare_cr) return kInvalidData;
  int count = 0;
  const std::string* value = header.Get("content-transfer-encoding", &count);
  if (count > 1) return kInvalidData;
  std::string encoding;
  if (value) {
    size_t at = 0;
    if (!SkipCfws(*value, at)) return kInvalidData;
    encoding = Lower(ReadToken(*value, at));
  }
  if (encoding == "base64") {
    const uint32_t status = DecodeBase64Body(body, decoded);
    if (status == 0) shown = decoded;
    return status;
  }
  if (encoding == "quoted-printable") {
    decoded = DecodeQuotedPrintable(body);
    shown = decoded;
    return 0;
  }
  shown = body;
  return 0;
}

}  // namespace

uint32_t DecodeBody(const MimeHeader& header, std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  std::span<const uint8_t> shown;
  const uint32_t status = DecodeBodyView(header, body, out, shown);
  if (status == 0 && shown.data() != out.data()) out.assign(shown.begin(), shown.end());
  return status;
}

uint32_t PresentableBody(std::span<const uint8_t> entity, std::vector<uint8_t>& decoded,
                         std::span<const uint8_t>& shown, std::string* charset) {
  const std::optional<MimeHeader> header = ReadMimeHeader(entity);
  if (charset) *charset = header ? TextCharsetOf(*header) : std::string();
  if (!header) {
    decoded.clear();
    shown = entity;
    return 0;
  }
  return DecodeBodyView(*header, entity.subspan(header->body_start), decoded, shown);
}

uint32_t PresentableBody(std::span<const uint8_t> entity, std::vector<uint8_t>& out, std::string* charset) {
  std::span<const uint8_t> shown;
  const uint32_t status = PresentableBody(entity, out, shown, charset);
  if (status == 0 && shown.data() != out.data()) out.assign(shown.begin(), shown.end());
  return status;
}

std::string TextCharsetOf(const MimeHeader& header) {
  std::optional<ContentType> type;
  if (header.bare_cr || !HeaderContentType(header, type) || !type || !type->media.starts_with("text/")) return {};
  // HTML and XML name their encoding inside: a copy in another would
  // contradict its own declaration.
  if (type->media == "text/html" || type->media.starts_with("text/xml")) return {};
  const std::string* charset = type->Param("charset");
  return charset ? Lower(*charset) : std::string();
}

std::optional<std::vector<uint8_t>> TextForViewer(std::span<const uint8_t> body, std::string_view charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return std::nullopt;
  return platform::TextToUtf8(body, charset);
}

std::optional<std::vector<std::span<const uint8_t>>> SplitMultipart(std::span<const uint8_t> body,
                                                                    std::string_view boundary) {
  const std::string_view text = AsText(body);
  std::vector<std::span<const uint8_t>> parts;
  std::optional<size_t> part_start;  // after the last delimiter line
  for (size_t line = 0; line < text.size();) {
    const auto delimiter = DelimiterAt(text, line, boundary);
    if (delimiter) {
      if (part_start) {
        // The line break before the delimiter belongs to it.
        size_t end = line;
        if (end > *part_start && text[end - 1] == '\n') --end;
        if (end > *part_start && text[end - 1] == '\r') --end;
        parts.push_back(body.subspan(*part_start, end - *part_start));
      }
      if (delimiter->second) return parts;
      part_start = delimiter->first;
      line = delimiter->first;
      continue;
    }
    // RFC 2046 and openssl take any line that begins with the delimiter for
    // one, Python's email only an exact delimiter line: such a line splits
    // the message differently for each reader, so none of its readings holds.
    if (text.compare(line, 2, "--") == 0 && text.compare(line + 2, boundary.size(), boundary) == 0)
      return std::nullopt;
    const size_t lf = text.find('\n', line);
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  return std::nullopt;
}

SmimeMessage ReadSmime(std::span<const uint8_t> message) {
  SmimeMessage out;
  const std::optional<MimeHeader> header = ReadMimeHeader(message);
  if (!header) return out;
  out.kind = SmimeMessage::kRefused;
  std::optional<ContentType> type;
  if (header->bare_cr || !HeaderContentType(*header, type)) return out;
  const std::span<const uint8_t> body = message.subspan(header->body_start);
  if (type && IsPkcs7Mime(type->media)) {
    int count = 0;
    const std::string* smime_type = type->Param("smime-type", &count);
    if (count > 1 || DecodeBody(*header, body, out.cms) != 0) return out;
    const std::string kind = smime_type ? Lower(*smime_type) : std::string();
    if (kind == "enveloped-data" || (kind.empty() && DerCmsType(out.cms) == 3)) {
      out.kind = SmimeMessage::kEnveloped;
    } else if (kind == "signed-data" || kind.empty()) {
      out.kind = SmimeMessage::kOpaqueSigned;
    }
    return out;
  }
  if (!type || !type->media.starts_with("multipart/")) {
    out.kind = SmimeMessage::kNotSmime;
    return out;
  }
  // Any other multipart message holds no one document to show, and one that
  // is signed holds exactly the signed part and its signature.
  if (type->media != "multipart/signed") return out;
  const std::string* boundary = UsableBoundary(*type);
  if (!boundary) return out;
  const auto parts = SplitMultipart(body, *boundary);
  if (!parts || parts->size() != 2) return out;
  const std::span<const uint8_t> signature_part = (*parts)[1];
  const std::optional<MimeHeader> signature_header = ReadMimeHeader(signature_part);
  std::optional<ContentType> signature_type;
  if (!signature_header || !HeaderContentType(*signature_header, signature_type) || !signature_type ||
      !IsPkcs7Signature(signature_type->media) ||
      DecodeBody(*signature_header, signature_part.subspan(signature_header->body_start), out.cms) != 0)
    return out;
  out.signed_part = (*parts)[0];
  out.kind = SmimeMessage::kMultipartSigned;
  return out;
}

std::vector<uint8_t> CanonicalLineEnds(std::span<const uint8_t> entity) {
  std::vector<uint8_t> out;
  out.reserve(entity.size() + static_cast<size_t>(std::ranges::count(entity, '\n')));
  size_t start = 0;
  for (;;) {
    const auto lf = std::find(entity.begin() + static_cast<ptrdiff_t>(start), entity.end(), '\n');
    size_t end = static_cast<size_t>(lf - entity.begin());
    const size_t next = end + 1;
    while (end > start && entity[end - 1] == '\r') --end;
    out.insert(out.end(), entity.begin() + static_cast<ptrdiff_t>(start),
               entity.begin() + static_cast<ptrdiff_t>(end));
    if (lf == entity.end()) return out;
    out.push_back('\r');
    out.push_back('\n');
    start = next;
  }
}

namespace {

// CanonicalLineEnds would give the entity back unchanged: every line feed
// follows exactly one carriage return, and no carriage return ends the data.
bool IsCanonical(std::span<const uint8_t> entity) {
  const std::string_view text = AsText(entity);
  if (text.ends_with('\r')) return false;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1))
    if (lf == 0 || text[lf - 1] != '\r' || (lf >= 2 && text[lf - 2] == '\r')) return false;
  return true;
}

}  // namespace

std::span<const uint8_t> SignedPartBytes(std::span<const uint8_t> part, std::vector<uint8_t>& storage) {
  storage.clear();
  const std::optional<MimeHeader> header = ReadMimeHeader(part);
  if (header) {
    const std::string* encoding = header->Get("content-transfer-encoding");
    if (encoding) {
      size_t at = 0;
      std::string token;
      if (SkipCfws(*encoding, at)) token = Lower(ReadToken(*encoding, at));
      if (token == "binary") return part;
    }
  }
  if (IsCanonical(part)) return part;
  storage = CanonicalLineEnds(part);
  return storage;
}

int DerCmsType(std::span<const uint8_t> data) {
  // The DER of an OID under the PKCS #7 content types, without its last arc.
  constexpr std::string_view kPkcs7Oid("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07", 10);
  if (data.size() < 2 || data[0] != 0x30) return 0;
  const uint8_t b = data[1];
  const size_t offset = 2 + (b > 0x80 ? (b & 0x0F) : 0);
  if (FindBytes(data, kPkcs7Oid) != static_cast<int64_t>(offset) || offset + kPkcs7Oid.size() >= data.size())
    return 0;
  const uint8_t type = data[offset + kPkcs7Oid.size()];
  return type == 2 || type == 3 ? type : 0;
}

int64_t FindBytes(std::span<const uint8_t> buffer, std::string_view pattern, size_t start) {
  if (pattern.empty() || buffer.size() <= pattern.size()) return -1;
  // A match must end before the last byte: starts stay below size - pattern size.
  const size_t at = AsText(buffer.first(buffer.size() - 1)).find(pattern, start);
  return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
}

uint32_t DecryptSmimeBody(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const SmimeMessage message = ReadSmime(data);
  if (message.kind != SmimeMessage::kEnveloped) return kNotEnveloped;
  return DecryptEnveloped(message.cms, out);
}

uint32_t DecryptEnveloped(std::span<const uint8_t> message, std::vector<uint8_t>& out) {
  std::vector<uint8_t> der;
  uint32_t status = crypto::BerToDer(message, &der);
  if (status != 0) return status;
  crypto::EnvelopedMessage enveloped(der.data(), static_cast<uint32_t>(der.size()));
  uint32_t size = 0;
  status = enveloped.Decrypt(kCurrentUser, nullptr, &size);
  if (status != 0 && status != 234) return status;
  out.assign(size, 0);
  status = enveloped.Decrypt(kCurrentUser, out.data(), &size);
  if (status != 0) return status;
  out.resize(size);
  return 0;
}

void CMimeMessage::Reset(std::vector<uint8_t> raw) {
  raw_ = std::move(raw);
  body_start_ = raw_.size();  // no body until parsed
  header_.reset();
  multipart_ = false;
  smime_ = {};
}

int CMimeMessage::LoadFile(const std::string& path, const CMessageTable& catalog, Prompt& prompt) {
  // Read whole through large reads; the size seen at open must hold.
  CWinFile file;
  std::vector<uint8_t> data;
  if (!file.Open(path, CWinFile::GENERIC_READ) || !file.ReadAll(data)) return -1;
  decrypted_ = false;
  Reset(std::move(data));
  if (DecryptIfEnveloped(catalog, prompt) == 0 || Parse() == 0) {
    Reset({});
    return -1;
  }
  return 0;
}

int CMimeMessage::LoadMemory(std::span<const uint8_t> data) {
  Reset({data.begin(), data.end()});
  smime_ = ReadSmime(raw_);
  return Parse() ? 0 : -1;
}

int CMimeMessage::Parse() {
  header_ = ReadMimeHeader(raw_);
  body_start_ = header_ ? header_->body_start : 0;
  std::optional<ContentType> type;
  multipart_ = header_ && HeaderContentType(*header_, type) && type && type->media == "multipart/signed";
  return 1;
}

uint32_t CMimeMessage::DecodedBody(std::vector<uint8_t>& out) const {
  if (!header_) {
    out.assign(raw_.begin(), raw_.end());
    return 0;
  }
  return DecodeBody(*header_, body(), out);
}

std::vector<uint8_t> CMimeMessage::TakeRaw(SmimeMessage& smime) {
  smime = std::move(smime_);
  std::vector<uint8_t> raw = std::move(raw_);
  Reset({});
  return raw;
}

int CMimeMessage::DecryptIfEnveloped(const CMessageTable& catalog, Prompt& prompt) {
  // The message is read once here; the reading is kept for its readers.
  smime_ = ReadSmime(raw_);
  if (smime_.kind != SmimeMessage::kEnveloped) return 1;
  std::string text;
  catalog.Get(text, 208, "Dokument został zaszyfrowany.\nCzy chcesz go odszyfrować?");
  if (prompt.ShowMessage(208, text, kProductTitle,
                         MB_YESNO | MB_ICONHAND | MB_SYSTEMMODAL) != IDYES)
    return 0;
  std::vector<uint8_t> plain;
  if (DecryptEnveloped(smime_.cms, plain) != 0) return 0;
  Reset(std::move(plain));
  smime_ = ReadSmime(raw_);
  decrypted_ = true;
  return 1;
}

}  // namespace vel::app
