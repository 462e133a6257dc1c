/*
 * Reads and writes the text form of a settings hive: a header line, then sections named
 * "[hive\path]", each followed by value lines such as "name"="text", expand:"text",
 * dword:hhhhhhhh, hex:bb,bb or hex(type):bb,bb. Keys and values are found by names folded to ASCII
 * lower case, but each keeps the spelling it was first given, and values keep their order of
 * creation through a per-key counter. ParseHive goes line by line: a line it cannot use marks the
 * hive damaged and is skipped, and the rest is kept. SerializeHive writes the tree back in the
 * same forms, using the quoting and hex helpers that mirror the readers.
 */
#include "platform/registry_format.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/hex_digit.h"

namespace vel::platform::regfile {
namespace {

// Type numbers with a form of their own; any other type is read and written as hex(type).
constexpr uint32_t kTypeSz = 1;
constexpr uint32_t kTypeExpandSz = 2;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;

// Only ASCII A–Z fold, so other bytes, non-ASCII ones included, must match exactly.
char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// '\r' is stripped too, so lines ending in CRLF parse like those ending in LF.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool StartsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (FoldChar(s[i]) != FoldChar(prefix[i])) return false;
  return true;
}

// Reads a quoted, escaped text at the front of `s`; on success `s` is left after
// the closing quotation mark.
std::optional<std::string> ReadQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash with nothing after it leaves the escape unfinished, so the whole text fails.
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    switch (e) {
      case '\\': out.push_back('\\'); i += 2; break;
      case '"': out.push_back('"'); i += 2; break;
      case 'r': out.push_back('\r'); i += 2; break;
      case 'n': out.push_back('\n'); i += 2; break;
      case 't': out.push_back('\t'); i += 2; break;
      case 'x': {
        // "\x" needs two hex digits: for "\x1b", the digits sit at i+2 and i+3, and i then moves
        // past all four characters.
        if (i + 3 >= s.size()) return std::nullopt;
        int hi = HexDigitValue(s[i + 2]), lo = HexDigitValue(s[i + 3]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quotation mark
}

std::optional<uint32_t> ReadHexNumber(std::string_view s) {
  // Empty text and more than eight digits are refused, so the value always fits 32 bits;
  // "ffffffff" is the largest accepted.
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// "01,02, ff" (blanks allowed around the bytes; an empty list is no bytes).
std::optional<std::vector<uint8_t>> ReadHexList(std::string_view s) {
  std::vector<uint8_t> out;
  s = TrimBlanks(s);
  if (s.empty()) return out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = TrimBlanks(s.substr(0, comma));
    // Each item must be exactly two digits once trimmed, so "1", "001" or the empty item left by a
    // trailing comma fails the whole list.
    if (item.size() != 2) return std::nullopt;
    int hi = HexDigitValue(item[0]), lo = HexDigitValue(item[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

struct ParsedValue {
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
};

std::optional<ParsedValue> ParseValueLine(std::string_view line) {
  ParsedValue v;
  // ParseHive calls this only for a line that starts with '"' or '@'; "@" names the value with the
  // empty name.
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else {
    auto name = ReadQuoted(line);
    if (!name) return std::nullopt;
    v.name = std::move(*name);
  }
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = TrimBlanks(line.substr(1));

  auto read_text = [&](uint32_t type) -> std::optional<ParsedValue> {
    auto text = ReadQuoted(line);
    // Anything other than blanks after the closing quotation mark makes the line invalid.
    if (!text || !TrimBlanks(line).empty()) return std::nullopt;
    v.type = type;
    v.data.assign(text->begin(), text->end());
    return std::move(v);
  };
  if (!line.empty() && line.front() == '"') return read_text(kTypeSz);
  if (StartsWithFolded(line, "expand:")) {
    // Skips the seven characters of "expand:"; the rest must be a quoted text.
    line = TrimBlanks(line.substr(7));
    return read_text(kTypeExpandSz);
  }
  if (StartsWithFolded(line, "dword:")) {
    auto n = ReadHexNumber(TrimBlanks(line.substr(6)));
    if (!n) return std::nullopt;
    v.type = kTypeDword;
    // Stored low byte first: dword:00000102 becomes bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(*n >> (8 * i)));
    return v;
  }
  if (StartsWithFolded(line, "hex:")) {
    auto bytes = ReadHexList(line.substr(4));
    if (!bytes) return std::nullopt;
    v.type = kTypeBinary;
    v.data = std::move(*bytes);
    return v;
  }
  if (StartsWithFolded(line, "hex(")) {
    // For "hex(7):01,00", close is 5, the type text is "7" and the list is "01,00".
    size_t close = line.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    auto type = ReadHexNumber(line.substr(4, close - 4));
    auto bytes = ReadHexList(line.substr(close + 2));
    if (!type || !bytes) return std::nullopt;
    v.type = *type;
    v.data = std::move(*bytes);
    return v;
  }
  return std::nullopt;
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes are written as \x and two digits, e.g. byte 0x1b as "\x1b", which
        // ReadQuoted reads back; bytes from 0x80 up pass through as they are.
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendHexList(std::string& out, const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
}

// Writes exactly `digits` hex digits, highest first: 0x1a with 8 digits gives "0000001a".
void AppendHexNumber(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 15]);
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = FoldChar(c);
  return out;
}

// Empty parts from leading, doubled or trailing backslashes are dropped, so "\A\\B\" splits into
// "A" and "B".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('\\');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A path made only of backslashes gives the empty string, which RegDeleteTree refuses as a name
// for the root.
std::string NormalizePath(std::string_view path) {
  std::string out;
  for (std::string_view part : SplitPath(path)) {
    if (!out.empty()) out.push_back('\\');
    out.append(part);
  }
  return out;
}

// An empty path has no parts and so is valid; it names the root.
bool ValidKeyPath(std::string_view path) {
  size_t depth = 0;
  for (std::string_view part : SplitPath(path)) {
    if (++depth > kMaxKeyDepth || part.size() > kMaxKeyNameLength) return false;
    for (char c : part) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) return false;
    }
  }
  return true;
}

// The empty path yields the root. `spelled` is built from the stored names, so a lookup spelled in
// another case returns the spelling the keys were created with.
const Key* Hive::Find(std::string_view path, std::string* spelled) const {
  const Key* key = &root_;
  if (spelled) spelled->clear();
  for (std::string_view part : SplitPath(path)) {
    auto it = key->subkeys.find(FoldName(part));
    if (it == key->subkeys.end()) return nullptr;
    key = &it->second;
    if (spelled) {
      if (!spelled->empty()) spelled->push_back('\\');
      spelled->append(key->name);
    }
  }
  return key;
}

// Shares the const lookup; casting away const is sound because `this` is not const here.
Key* Hive::Find(std::string_view path, std::string* spelled) {
  return const_cast<Key*>(std::as_const(*this).Find(path, spelled));
}

Key& Hive::Create(std::string_view path, std::string* spelled) {
  Key* key = &root_;
  if (spelled) spelled->clear();
  for (std::string_view part : SplitPath(path)) {
    // Missing keys along the path are created; existing ones are left as they are.
    auto [it, inserted] = key->subkeys.try_emplace(FoldName(part));
    // A key keeps the spelling it was created with.
    if (inserted) it->second.name = std::string(part);
    key = &it->second;
    if (spelled) {
      if (!spelled->empty()) spelled->push_back('\\');
      spelled->append(key->name);
    }
  }
  return *key;
}

bool Hive::DeleteTree(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  // An empty path deletes nothing, so the root itself cannot be removed.
  if (parts.empty()) return false;
  std::string_view last = parts.back();
  parts.pop_back();
  Key* parent = &root_;
  for (std::string_view part : parts) {
    auto it = parent->subkeys.find(FoldName(part));
    if (it == parent->subkeys.end()) return false;
    parent = &it->second;
  }
  // Erasing the entry drops the key together with everything below it.
  return parent->subkeys.erase(FoldName(last)) > 0;
}

std::vector<std::string> Hive::SubKeyNames(std::string_view path) const {
  std::vector<std::string> names;
  if (const Key* key = Find(path)) {
    for (const auto& [folded, sub] : key->subkeys) names.push_back(sub.name);
  }
  return names;
}

size_t Hive::KeyCount() const {
  size_t count = 0;
  // Counts the root too; an explicit stack walks the tree without recursion.
  std::vector<const Key*> pending{&root_};
  while (!pending.empty()) {
    const Key* key = pending.back();
    pending.pop_back();
    ++count;
    for (const auto& [folded, sub] : key->subkeys) pending.push_back(&sub);
  }
  return count;
}

void Hive::SetValue(Key& key, std::string_view name, uint32_t type, std::vector<uint8_t> data) {
  auto [it, inserted] = key.values.try_emplace(FoldName(name));
  // Only a new value takes the given spelling and the next order number; replacing one keeps its
  // first spelling and place.
  if (inserted) {
    it->second.name = std::string(name);
    it->second.order = key.next_order++;
  }
  it->second.type = type;
  it->second.data = std::move(data);
}

const Value* Hive::FindValue(const Key& key, std::string_view name) {
  auto it = key.values.find(FoldName(name));
  return it == key.values.end() ? nullptr : &it->second;
}

bool Hive::DeleteValue(Key& key, std::string_view name) { return key.values.erase(FoldName(name)) > 0; }

std::vector<const Value*> Hive::OrderedValues(const Key& key) {
  std::vector<const Value*> out;
  out.reserve(key.values.size());
  for (const auto& [folded, v] : key.values) out.push_back(&v);
  // Order numbers come from a counter that only grows, so sorting gives the order of creation.
  std::sort(out.begin(), out.end(), [](const Value* a, const Value* b) { return a->order < b->order; });
  return out;
}

Hive ParseHive(std::string_view text, std::string_view hive_name) {
  Hive hive;
  Key* current = nullptr;
  bool seen_header = false;
  bool seen_content = false;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == ';') continue;
    // A first content line other than the header marks damage but is still read below as a section
    // or value.
    if (!seen_header && !seen_content) {
      seen_content = true;
      if (line == kHeader) {
        seen_header = true;
        continue;
      }
      hive.damaged = true;
    }
    if (line.front() == '[') {
      // Cleared first, so values after a bad section are dropped as damage rather than added to
      // the previous key.
      current = nullptr;
      if (line.back() != ']') {
        hive.damaged = true;
        continue;
      }
      std::string_view path = line.substr(1, line.size() - 2);
      // With hive name HKEY_CURRENT_USER, "[HKEY_CURRENT_USER\Software]" leaves "\Software",
      // "[HKEY_CURRENT_USER]" leaves the root, and "[HKEY_CURRENT_USERX]" is refused.
      if (!StartsWithFolded(path, hive_name) ||
          (path.size() > hive_name.size() && path[hive_name.size()] != '\\')) {
        hive.damaged = true;  // a section of another hive, or no path at all
        continue;
      }
      path.remove_prefix(hive_name.size());
      if (!ValidKeyPath(path)) {
        hive.damaged = true;  // deeper or longer than any real key: its values go too
        continue;
      }
      current = &hive.Create(path);
      continue;
    }
    auto value = (line.front() == '"' || line.front() == '@') ? ParseValueLine(line) : std::nullopt;
    // A value before any section, or one too large to keep, counts as damage.
    if (!value || !current || value->data.size() > kMaxValueDataSize) {
      hive.damaged = true;
      continue;
    }
    // A later line with the same folded name replaces the data but keeps the first spelling and
    // place.
    Hive::SetValue(*current, value->name, value->type, std::move(value->data));
  }
  return hive;
}

namespace {

void AppendValueLine(std::string& out, const Value& v) {
  // The empty name is written as '@', the form ParseValueLine reads it from.
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  std::string_view text(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  if (v.type == kTypeSz) {
    AppendQuoted(out, text);
  } else if (v.type == kTypeExpandSz) {
    out += "expand:";
    AppendQuoted(out, text);
  } else if (v.type == kTypeDword && v.data.size() == 4) {
    out += "dword:";
    uint32_t n = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
                 static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
    AppendHexNumber(out, n, 8);
  } else if (v.type == kTypeBinary) {
    out += "hex:";
    AppendHexList(out, v.data);
  } else {
    out += "hex(";
    // Shortest hexadecimal form of the type number.
    std::string digits;
    // Type 7 gives "00000007" and is trimmed to "7"; type 0 is all zeros and is written as "0".
    AppendHexNumber(digits, v.type, 8);
    size_t first = digits.find_first_not_of('0');
    out += first == std::string::npos ? "0" : digits.substr(first);
    out += "):";
    AppendHexList(out, v.data);
  }
  out += '\n';
}

// Writes the sections of `key` and its subkeys; `path` is the section name of
// `key` and is restored before returning. Depth is bounded by kMaxKeyDepth.
void AppendKey(std::string& out, const Key& key, std::string& path, bool is_root) {
  // A key with subkeys is implied by their sections; one without values
  // needs a section of its own only when nothing below names it.
  if (!key.values.empty() || (!is_root && key.subkeys.empty())) {
    // The root gets a section, named by the hive name alone, only when it has values.
    out += "\n[";
    out += path;
    out += "]\n";
    for (const Value* v : Hive::OrderedValues(key)) AppendValueLine(out, *v);
  }
  const size_t length = path.size();
  for (const auto& [folded, sub] : key.subkeys) {
    path += '\\';
    path += sub.name;
    AppendKey(out, sub, path, false);
    // Cut back after each subkey, so the next sibling is appended to this key's path.
    path.resize(length);
  }
}

}  // namespace

std::string SerializeHive(const Hive& hive, std::string_view hive_name) {
  // The header leads so ParseHive finds it first; the line after it begins with ';' and is skipped
  // on reading.
  std::string out(kHeader);
  out += "\n; Settings of Vellorum Sign. Written whole by the program; edit only while it is not running.\n";
  std::string path(hive_name);
  AppendKey(out, hive.root(), path, true);
  return out;
}

}  // namespace vel::platform::regfile
