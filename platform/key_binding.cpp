/*
 * Reads and writes the small text files that bind a certificate of the "My" store to its private
 * key, and parses and formats the key references they hold. ParseKeyReference sorts a line by its
 * scheme and hands "pkcs11:" text to ParsePkcs11Uri only as a check, because the target keeps the
 * whole URI text. ReadKeyBinding finds the file through KeyBindingPath. FindKeyBinding tries the
 * current user before the local machine. WriteKeyBinding checks that its line parses back before
 * it writes anything.
 */
#include "platform/key_binding.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/hex_digit.h"
#include "platform/temp_files.h"
#include "platform/win32_error.h"

namespace vel::platform {
namespace {

// A binding is one short line; anything larger is not ours.
constexpr std::uintmax_t kMaxBindingFile = 64 * 1024;

// `prefix` must be lower case, because only the text's characters are folded: "PKCS11:" matches
// "pkcs11:", but a prefix "PKCS11:" would never match anything.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Each "%XY" becomes the byte 16*X+Y, so "%41" gives 4*16+1 = 65. A '%' with fewer than two
// characters after it, or one followed by a non-hex digit, makes the whole decode false, and `out`
// then holds only what was decoded before it.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (in.size() - i < 3) return false;
    const int hi = HexDigitValue(in[i + 1]), lo = HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// RFC 3986 unreserved characters stand as they are, and `also` (the query
// keeps a path's slashes readable); every other byte is escaped.
std::string PercentEncode(std::string_view in, std::string_view also = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' ||
        also.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += '%';
      // Each escaped byte becomes two upper-case hex digits with the high nibble first: 0xE9 gives
      // "%E9" and a space gives "%20".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

// Surrounding whitespace is dropped before the scheme is checked. A "pkcs12:" path is kept as
// written, and only ReadKeyBinding resolves relative ones. `out` is written only on success, and
// its name is left as it was.
bool ParseKeyReference(std::string_view text, KeyReference* out) {
  text = Trim(text);
  if (StartsWithNoCase(text, "pkcs12:")) {
    std::string_view path = text.substr(7);
    if (path.empty()) return false;
    out->kind = KeyReference::Kind::kPkcs12File;
    out->target = std::string(path);
    return true;
  }
  if (StartsWithNoCase(text, "pkcs11:")) {
    Pkcs11Uri uri;
    if (!ParsePkcs11Uri(text, &uri)) return false;
    out->kind = KeyReference::Kind::kPkcs11Object;
    out->target = std::string(text);
    return true;
  }
  return false;
}

std::string FormatKeyReference(const KeyReference& ref) {
  if (ref.kind == KeyReference::Kind::kPkcs12File) return "pkcs12:" + ref.target;
  return ref.target;  // the URI carries its own scheme
}

bool ParsePkcs11Uri(std::string_view uri, Pkcs11Uri* out) {
  // The fields are reset first, so attributes missing from this URI never survive from an earlier
  // parse.
  if (!StartsWithNoCase(uri, "pkcs11:")) return false;
  *out = Pkcs11Uri{};
  std::string_view rest = uri.substr(7);
  std::string_view path = rest, query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // Calls `fn` on each item between separators and skips empty ones, so "token=a;;id=%01;" yields
  // two items. The first item that `fn` rejects stops the walk with false.
  auto each = [](std::string_view list, char sep, auto&& fn) {
    while (!list.empty()) {
      const size_t end = list.find(sep);
      std::string_view item = list.substr(0, end);
      if (!item.empty() && !fn(item)) return false;
      if (end == std::string_view::npos) break;
      list.remove_prefix(end + 1);
    }
    return true;
  };
  auto split = [](std::string_view item, std::string_view* name, std::string* value) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    *name = item.substr(0, eq);
    return PercentDecode(item.substr(eq + 1), value);
  };
  const bool path_ok = each(path, ';', [&](std::string_view item) {
    std::string_view name;
    std::string value;
    if (!split(item, &name, &value)) return false;
    // Names match only exactly and with case, and when an attribute repeats, the last value wins.
    // The id keeps the decoded bytes as they are, so "id=%01%02" gives {1, 2}.
    if (name == "token") out->token = value;
    else if (name == "manufacturer") out->manufacturer = value;
    else if (name == "serial") out->serial = value;
    else if (name == "model") out->model = value;
    else if (name == "object") out->object = value;
    else if (name == "type") out->type = value;
    else if (name == "id") out->id = std::vector<uint8_t>(value.begin(), value.end());
    // Other attributes (library-*, slot-*, vendor ones) do not narrow the key further.
    return true;
  });
  if (!path_ok) return false;
  // Only module-path is taken from the query. Other query items, such as a PIN, must still be well
  // formed but are dropped.
  return each(query, '&', [&](std::string_view item) {
    std::string_view name;
    std::string value;
    if (!split(item, &name, &value)) return false;
    if (name == "module-path") out->module_path = value;
    return true;
  });
}

// Attributes come out in a fixed order whatever order they were parsed in, and a field that is set
// but empty still gives "name=". The id is escaped byte by byte, so {1} gives "id=%01".
std::string FormatPkcs11Uri(const Pkcs11Uri& uri) {
  std::string path;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    if (!path.empty()) path += ';';
    path += name;
    path += '=';
    path += PercentEncode(*value);
  };
  add("token", uri.token);
  add("manufacturer", uri.manufacturer);
  add("serial", uri.serial);
  add("model", uri.model);
  add("object", uri.object);
  if (uri.id) add("id", std::string(uri.id->begin(), uri.id->end()));
  add("type", uri.type);
  std::string text = "pkcs11:" + path;
  if (uri.module_path) text += "?module-path=" + PercentEncode(*uri.module_path, "/");
  return text;
}

std::string Pkcs11ModuleFor(const Pkcs11Uri& uri) {
  if (uri.module_path && !uri.module_path->empty()) return *uri.module_path;
  if (const char* env = std::getenv(kPkcs11ModuleVariable); env != nullptr && *env != '\0')
    return env;
  return kDefaultPkcs11Module;
}

std::filesystem::path KeyBindingPath(uint32_t location_flags, const CertContext& cert) {
  std::filesystem::path folder = CertStore::FolderFor(location_flags, "My");
  if (folder.empty()) return {};
  return folder / (cert.sha1_hex() + ".key");
}

// A file whose size cannot be read, for example because it is absent, counts as no binding. A file
// larger than kMaxBindingFile is invalid data and is never read.
uint32_t ReadKeyBinding(uint32_t location_flags, const CertContext& cert, KeyReference* out) {
  const std::filesystem::path file = KeyBindingPath(location_flags, cert);
  if (file.empty()) return kErrorInvalidParameter;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return kCryptENoKeyProperty;
  if (size > kMaxBindingFile) return kErrorInvalidData;
  std::ifstream in(file, std::ios::binary);
  if (!in) return kCryptENoKeyProperty;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view rest = text;
  // Lines are split on '\n' and trimmed, which also drops a CRLF line's '\r'. Blank lines and '#'
  // lines are skipped, and the first other line must parse or the whole file is invalid data.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    KeyReference ref;
    if (!ParseKeyReference(line, &ref)) return kErrorInvalidData;
    if (ref.kind == KeyReference::Kind::kPkcs12File) {
      std::filesystem::path p(ref.target);
      // A relative PKCS#12 path is taken from the binding file's own folder, so "keys/a.p12"
      // becomes "<store folder>/keys/a.p12".
      if (p.is_relative()) ref.target = (file.parent_path() / p).string();
    }
    // The name, on any later line.
    while (!rest.empty() && ref.name.empty()) {
      const size_t next = rest.find('\n');
      const std::string_view more = Trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
      if (StartsWithNoCase(more, "name:")) ref.name = std::string(Trim(more.substr(5)));
    }
    *out = std::move(ref);
    return 0;
  }
  return kErrorInvalidData;
}

uint32_t FindKeyBinding(const CertContext& cert, KeyReference* out) {
  // Only a missing binding at the current user's location falls through to the local machine's.
  // Success, or any other error such as invalid data, is returned as it stands.
  uint32_t err = ReadKeyBinding(kStoreCurrentUser, cert, out);
  if (err != kCryptENoKeyProperty) return err;
  return ReadKeyBinding(kStoreLocalMachine, cert, out);
}

uint32_t WriteKeyBinding(uint32_t location_flags, const CertContext& cert, const KeyReference& ref) {
  const std::filesystem::path file = KeyBindingPath(location_flags, cert);
  if (file.empty()) return kErrorInvalidParameter;
  KeyReference check;
  // The line about to be written must parse back. A PKCS#12 reference with an empty path, or a
  // PKCS#11 target that is not a "pkcs11:" URI, is refused before anything touches the disk.
  if (!ParseKeyReference(FormatKeyReference(ref), &check)) return kErrorInvalidParameter;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Win32FromErrno(ec.value());
  std::string line = FormatKeyReference(ref) + "\n";
  // A name that would break its line is left out.
  if (!ref.name.empty() && ref.name.find_first_of("\r\n") == std::string::npos) line += "name:" + ref.name + "\n";
  return WriteFileReplacing(
      file, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), 0600);
}

}  // namespace vel::platform
