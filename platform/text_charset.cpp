#include "platform/text_charset.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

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

}  // namespace

std::optional<std::vector<uint8_t>> TextToUtf8(std::span<const uint8_t> bytes, std::string_view charset) {
  if (!IsCharsetName(charset)) return std::nullopt;
  const Converter converter(iconv_open("UTF-8", std::string(charset).c_str()));
  if (converter.get() == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv_t cd = converter.get();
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
