// Generators of XML that asks a reader for work out of proportion to its
// size, and of text in other encodings, shared by the tests (which assert
// what is counted or refused) and the benchmarks (which time the program
// beside the peers on the same files).
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace vel::xades::hostile {

// ` xmlns:n0="urn:n0" xmlns:n1="urn:n1" ...`: `count` namespace declarations
// that nothing uses.
inline std::string NamespaceDeclarations(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += " xmlns:n" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
  return out;
}

// `count` small elements side by side.
inline std::string Items(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "<p>" + std::to_string(i) + "</p>";
  return out;
}

// A root carrying `declarations` over `elements` children.
inline std::string NamespaceHeavy(size_t declarations, size_t elements) {
  return "<r" + NamespaceDeclarations(declarations) + ">" + Items(elements) + "</r>";
}

// The namespace work the parse charges that document: every element the
// square of the declarations in scope there.
inline size_t NamespaceWorkOf(size_t declarations, size_t elements) {
  return (elements + 1) * declarations * declarations;
}

// `text` (UTF-8) in `encoding` as iconv writes it; empty when iconv cannot.
inline std::string InEncoding(const std::string& text, const char* encoding) {
  iconv_t cd = ::iconv_open(encoding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = text, out(text.size() * 4 + 16, '\0');
  char* from = in.data();
  char* into = out.data();
  size_t left = in.size(), room = out.size();
  const bool ok = ::iconv(cd, &from, &left, &into, &room) != static_cast<size_t>(-1) &&
                  ::iconv(cd, nullptr, nullptr, &into, &room) != static_cast<size_t>(-1);
  ::iconv_close(cd);
  if (!ok) return {};
  out.resize(out.size() - room);
  return out;
}

}  // namespace vel::xades::hostile
