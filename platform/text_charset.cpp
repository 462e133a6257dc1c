#include "platform/text_charset.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <tuple>

namespace vel::platform {
namespace {

struct IconvClose {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};
using Converter = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

// A charset name as MIME writes it. The converter's own suffixes
// ("//IGNORE", "//TRANSLIT") would drop or change characters.
bool IsCharsetName(std::string_view name) {
  return !name.empty() && name.size() <= 40 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
  });
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// UTF-16 and UTF-32 named without their byte order: the byte order mark
// decides and goes, and without one they are big-endian (RFC 2781), which
// the converter does not assume everywhere.
std::string WithByteOrder(std::string_view charset, std::span<const uint8_t>& bytes) {
  for (const auto& [name, bom_be, bom_le] :
       {std::tuple<std::string_view, std::string_view, std::string_view>{"utf-16", {"\xFE\xFF", 2}, {"\xFF\xFE", 2}},
        {"utf-32", {"\0\0\xFE\xFF", 4}, {"\xFF\xFE\0\0", 4}}}) {
    if (!SameName(charset, name)) continue;
    const std::string_view start(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), bom_be.size()));
    const bool little = start == bom_le;
    if (little || start == bom_be) bytes = bytes.subspan(bom_be.size());
    return std::string(name) + (little ? "le" : "be");
  }
  return std::string(charset);
}

}  // namespace

std::optional<std::vector<uint8_t>> TextToUtf8(std::span<const uint8_t> bytes, std::string_view charset) {
  if (!IsCharsetName(charset)) return std::nullopt;
  const std::string from = WithByteOrder(charset, bytes);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const Converter converter(cd);
  std::vector<uint8_t> out(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  size_t in_left = bytes.size();
  size_t done = 0;
  // The input, then the shift back to the initial state of stateful charsets.
  for (bool flush = false;;) {
    char* to = reinterpret_cast<char*>(out.data() + done);
    size_t to_left = out.size() - done;
    const size_t result = flush ? iconv(cd, nullptr, nullptr, &to, &to_left) : iconv(cd, &in, &in_left, &to, &to_left);
    done = out.size() - to_left;
    if (result == static_cast<size_t>(-1)) {
      if (errno != E2BIG) return std::nullopt;  // not text in this charset, or cut in a character
      out.resize(out.size() * 2);
      continue;
    }
    if (flush) break;
    flush = true;
  }
  out.resize(done);
  return out;
}

}  // namespace vel::platform
