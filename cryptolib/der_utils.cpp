/*
 * Turns BER into DER and renders DER content as text. ParseAt reads one element header, walking
 * the children of an indefinite length to find its end-of-contents. BuildAt recurses over it to
 * link a DerNode tree through first_child and next_sibling, and EncodeDerTree writes that tree
 * back with minimal definite lengths, which is how both BerToDer overloads work. DerTreeToText and
 * DecodeHexValues reuse the tree to turn "#hex" values in a name into the text of their UTF8String
 * nodes. The functions that fill a caller's buffer share one size rule: with no buffer or too
 * small a *size they store the needed size and return kErrorMoreData.
 */
#include "cryptolib/der_utils.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "cryptolib/der.h"
#include "platform/hex_digit.h"
#include "platform/win32_error.h"

namespace vel::crypto {

namespace {

using platform::kErrorInvalidData;
using platform::kErrorInvalidParameter;
using platform::kErrorMoreData;
using platform::kErrorNotEnoughMemory;

// Returned by ComputeHash for an algorithm id it has no digest for.
constexpr LibraryErrorCode kNteBadAlgId = 0x80090008;
// Returned by ComputeHash when the digest cannot be looked up or computed.
constexpr LibraryErrorCode kNteFail = 0x80090020;

// Parses the header of the element at in[0]; `in` runs to the end of what may
// hold it (the input, or the parent's content).
LibraryErrorCode ParseAt(std::span<const uint8_t> in, DerNode* node, int depth) {
  // Two octets are the smallest header: the identifier and a one-octet length.
  if (in.size() < 2) return kErrorInvalidData;
  const uint8_t tag = in[0];
  const uint8_t l = in[1];
  // High tag numbers are not part of anything we read; reading the next
  // octet as a length would misplace every element after it.
  if ((tag & 0x1F) == 0x1F) return kErrorInvalidData;
  // Tag 0 is only the end-of-contents marker, 00 00.
  if (tag == 0 && l != 0) return kErrorInvalidData;
  size_t header = 2;
  size_t length = 0;
  if (l < 0x80) {
    length = l;
  } else if (l == 0x80) {
    // Each nested indefinite length recurses one level deeper, so the depth check bounds that
    // recursion at kMaxDepth.
    if (depth >= der::kMaxDepth) return kErrorInvalidData;
    size_t sum = 0;
    // Children are only measured, not kept. Each one's total_length advances sum, and the
    // end-of-contents child ends the loop with its two octets counted. Example: for 30 80 02 01 05
    // 00 00, sum is 3 + 2 = 5, so content_length is 5 and total_length is 7.
    while (true) {
      if (2 + sum >= in.size()) return kErrorInvalidData;  // no end-of-contents before the end
      DerNode child;
      LibraryErrorCode err = ParseAt(in.subspan(2 + sum), &child, depth + 1);
      if (err != 0) return err;
      sum += child.total_length;
      if (child.tag == 0 && child.content_length == 0) break;
    }
    node->tag = tag;
    node->element = in.data();
    node->content_length = static_cast<uint32_t>(sum);
    node->total_length = static_cast<uint32_t>(sum + 2);
    // For an indefinite length, content_length includes the closing end-of-contents; BuildAt and
    // EncodeDerTree rely on that.
    node->content = in.data() + 2;
    return 0;
  } else {
    // Long form: up to four length octets are read big-endian, e.g. 82 01 00 gives 256. More than
    // four are rejected, and a non-minimal form such as 81 05 is accepted.
    const size_t n = l & 0x7F;
    if (n > 4) return kErrorInvalidData;
    if (in.size() - 2 < n) return kErrorInvalidData;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | in[2 + i];
    header += n;
  }
  // The content must lie inside the input (or the parent).
  if (length > in.size() - header) return kErrorInvalidData;
  node->tag = tag;
  node->element = in.data();
  node->content_length = static_cast<uint32_t>(length);
  node->total_length = static_cast<uint32_t>(length + header);
  // A zero-length content gets a null pointer, so emptiness must be judged by content_length.
  node->content = length != 0 ? in.data() + header : nullptr;
  return 0;
}

// Builds the node at in[0]. When DerNode::GetsChildren accepts its tag and its content is
// non-empty, it also builds a child for each element of the content, linked in order. A failure
// returns at once, and children already linked stay in the tree for the caller to free.
LibraryErrorCode BuildAt(std::span<const uint8_t> in, DerNode* node, int depth) {
  LibraryErrorCode err = ParseAt(in, node, depth);
  if (err != 0) return err;
  if (!DerNode::GetsChildren(node->tag) || node->content_length == 0) return 0;
  if (depth >= der::kMaxDepth) return kErrorInvalidData;
  // A second octet of 0x80 marks an indefinite length, whose content ends with its end-of-contents
  // child.
  const bool indefinite = node->element[1] == 0x80;
  std::span<const uint8_t> content(node->content, node->content_length);
  size_t sum = 0;
  DerNode* prev = nullptr;
  // Each child is parsed against only the rest of the parent's content, so no child can run past
  // its parent.
  while (sum < content.size()) {
    auto child = std::make_unique<DerNode>();
    err = BuildAt(content.subspan(sum), child.get(), depth + 1);
    if (err != 0) return err;
    // An end-of-contents marker belongs only at the end of an indefinite
    // length; elsewhere it would silently cut off the elements after it.
    if (child->tag == 0 && !(indefinite && sum + child->total_length == content.size()))
      return kErrorInvalidData;
    sum += child->total_length;
    // raw is taken before the move, so the next sibling can still be linked after ownership passes
    // to the tree.
    DerNode* raw = child.get();
    if (prev == nullptr) {
      node->first_child = std::move(child);
    } else {
      prev->next_sibling = std::move(child);
    }
    prev = raw;
  }
  return 0;
}

void AppendLength(size_t length, std::vector<uint8_t>* out) {
  std::vector<uint8_t> l = der::EncodeLength(length);
  out->insert(out->end(), l.begin(), l.end());
}


constexpr uint32_t kReplacement = 0xFFFD;

// Code points of a UTF-8 byte string; each invalid byte becomes U+FFFD.
std::vector<uint32_t> DecodeUtf8Lenient(std::span<const uint8_t> s) {
  std::vector<uint32_t> cps;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    // n counts the continuation bytes, and min is the smallest code point needing that many. This
    // rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      cps.push_back(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      cps.push_back(kReplacement);
      ++i;
      continue;
    }
    // All n continuation bytes must lie inside s.
    bool ok = s.size() - i > n;
    for (size_t k = 1; ok && k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    // Only the lead byte is replaced and skipped; the bytes after it are decoded afresh. For
    // example, C3 28 yields U+FFFD and then '('.
    if (!ok) {
      cps.push_back(kReplacement);
      ++i;
      continue;
    }
    cps.push_back(cp);
    i += n + 1;
  }
  return cps;
}

// Writes code points as NUL-terminated UTF-8 under the size rule. An embedded
// U+0000 becomes U+FFFD: a NUL inside a name would otherwise hide what follows it.
LibraryErrorCode WriteText(const std::vector<uint32_t>& cps, char* text, uint32_t* size) {
  std::string out;
  for (uint32_t cp : cps) der::AppendUtf8(cp == 0 ? kReplacement : cp, &out);
  const size_t needed = out.size() + 1;
  if (needed > std::numeric_limits<uint32_t>::max()) return kErrorNotEnoughMemory;
  // Nothing is written on too little room; *size gets the count including the NUL, e.g. 4 for
  // "abc".
  if (text == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return kErrorMoreData;
  }
  std::memcpy(text, out.data(), out.size());
  text[out.size()] = '\0';
  *size = static_cast<uint32_t>(needed);
  return 0;
}

// Cursor over DerTreeToText's buffer. pos is the next write offset, and room is the octets left
// from pos including the NUL. written tells whether any text was added, and first whether no node
// has been visited yet.
struct TextSink {
  char* text;
  uint32_t room;
  size_t pos = 0;
  bool written = false;
  bool first = true;
};

// Walks node and its siblings depth first, each node before its children, appending the text of
// each UTF8String node. Once any text exists, it writes join and a space before every later node,
// whatever its tag; only the first node visited uses caller_prefix instead. The buffer stays
// NUL-terminated after every step.
LibraryErrorCode TreeText(const DerNode* node, TextSink* sink, bool caller_prefix, char join) {
  for (const DerNode* n = node; n != nullptr; n = n->next_sibling.get()) {
    const bool prefix = sink->first ? caller_prefix : sink->written;
    sink->first = false;
    if (prefix) {
      // There must be room for the join character, the space and the NUL.
      if (sink->room < 3) return kErrorMoreData;
      sink->text[sink->pos] = join;
      sink->text[sink->pos + 1] = ' ';
      sink->text[sink->pos + 2] = '\0';
      sink->pos += 2;
      sink->room -= 2;
    }
    if (n->tag == der::kUtf8String) {
      uint32_t size = sink->room;
      // Converts into the rest of the buffer; size comes back as the octets used including the
      // NUL. An empty UTF8String makes Utf8ToAnsi return kErrorInvalidParameter, which ends the
      // walk.
      LibraryErrorCode err = Utf8ToAnsi(n->content, n->content_length, sink->text + sink->pos, &size);
      if (err != 0) return err;
      const uint32_t written = size - 1;  // without the NUL, which the next text overwrites
      sink->pos += written;
      sink->room -= written;
      sink->written = true;
    }
    if (n->first_child) {
      LibraryErrorCode err = TreeText(n->first_child.get(), sink, caller_prefix, join);
      if (err != 0) return err;
    }
  }
  return 0;
}

// Finds "=#" at or after `from` outside double quotes; `in_quotes` is the
// quote state at `from`.
size_t FindHexValue(const std::string& s, size_t from) {
  // Quotes are counted from `from` only, starting outside them, and a '=' '#' pair inside double
  // quotes is passed over.
  bool in_quotes = false;
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && s[i] == '=' && s[i + 1] == '#') {
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

// Frees the sibling chain one node at a time, so a long run of siblings does not nest one
// destructor inside the next. first_child is freed by its member destructor, which recurses once
// per level of the tree.
DerNode::~DerNode() {
  std::unique_ptr<DerNode> next = std::move(next_sibling);
  while (next) {
    std::unique_ptr<DerNode> after = std::move(next->next_sibling);
    next.reset();
    next = std::move(after);
  }
}

// end is the last octet that may be read, not one past it. Only the element at `element` is
// parsed; an indefinite length still has its children walked to find its end.
LibraryErrorCode ParseDerHeader(const uint8_t* element, DerNode* node, const uint8_t* end) {
  if (element == nullptr || node == nullptr || end == nullptr) return kErrorInvalidParameter;
  if (end < element) return kErrorInvalidData;
  return ParseAt(std::span<const uint8_t>(element, static_cast<size_t>(end - element) + 1), node, 0);
}

// Any earlier tree under root is released first, even when end then fails the check. Only the
// element at `element` is built, and octets after it are not read.
LibraryErrorCode BuildDerTree(const uint8_t* element, DerNode* root, const uint8_t* end) {
  if (element == nullptr || root == nullptr || end == nullptr) return kErrorInvalidParameter;
  root->first_child.reset();
  root->next_sibling.reset();
  if (end < element) return kErrorInvalidData;
  return BuildAt(std::span<const uint8_t>(element, static_cast<size_t>(end - element) + 1), root, 0);
}

// Releases the children and the following siblings of node, but not node itself. The chain is
// moved into a temporary so DerNode's destructor frees it without recursion.
LibraryErrorCode FreeDerTree(DerNode* node) {
  if (node == nullptr) return 0;
  node->first_child.reset();
  DerNode tmp;  // its destructor frees the chain without recursing along it
  tmp.next_sibling = std::move(node->next_sibling);
  return 0;
}

// Writes node and each following sibling. A chain stops at the first end-of-contents node, which
// only closes an indefinite parent.
LibraryErrorCode EncodeDerTree(const DerNode* node, std::vector<uint8_t>* output) {
  if (output == nullptr) return kErrorInvalidParameter;
  for (const DerNode* n = node; n != nullptr; n = n->next_sibling.get()) {
    if (n->tag == 0) break;  // end-of-contents of an indefinite parent: not written
    output->push_back(n->tag);
    if (n->first_child) {
      // The length is unknown until the children are written, so it is inserted between the tag
      // and them afterwards, in minimal form.
      const size_t mark = output->size();
      LibraryErrorCode err = EncodeDerTree(n->first_child.get(), output);
      if (err != 0) return err;
      std::vector<uint8_t> l = der::EncodeLength(output->size() - mark);
      output->insert(output->begin() + static_cast<ptrdiff_t>(mark), l.begin(), l.end());
    } else {
      // A leaf's content is copied as it stands, without re-encoding anything inside it.
      size_t length = n->content_length;
      // A leaf written with an indefinite length: its end-of-contents is dropped.
      if (n->element != nullptr && n->element[1] == 0x80 && length >= 2) length -= 2;
      AppendLength(length, output);
      if (length != 0) output->insert(output->end(), n->content, n->content + length);
    }
  }
  return 0;
}

LibraryErrorCode BerToDer(const uint8_t* input, uint32_t input_length, uint8_t* output, uint32_t* size) {
  if (size == nullptr || (input == nullptr && input_length != 0)) return kErrorInvalidParameter;
  // The bound is input_length plus 12 for every 0x80 octet anywhere in the input. It is found
  // without parsing, so a size query works before the input is checked.
  uint64_t needed = input_length;
  for (uint32_t i = 0; i < input_length; ++i)
    if (input[i] == 0x80) needed += 12;
  if (needed > std::numeric_limits<uint32_t>::max()) return kErrorNotEnoughMemory;
  if (output == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return kErrorMoreData;
  }
  // An empty input fails only once a buffer is given; a size query for it returns kErrorMoreData
  // with *size 0.
  if (input_length == 0) return kErrorInvalidData;
  DerNode root;
  LibraryErrorCode err = BuildDerTree(input, &root, input + input_length - 1);
  if (err != 0) return err;
  if (root.tag == 0) return kErrorInvalidData;  // an end-of-contents marker is no element
  std::vector<uint8_t> der;
  der.reserve(input_length);
  // For example, 30 80 02 01 05 00 00 becomes 30 03 02 01 05 when DerNode::GetsChildren accepts
  // 0x30 but not 0x02.
  err = EncodeDerTree(&root, &der);
  if (err != 0) return err;
  if (der.size() > *size) {  // cannot happen with the bound above; kept as a guard
    *size = static_cast<uint32_t>(der.size());
    return kErrorMoreData;
  }
  std::memcpy(output, der.data(), der.size());
  *size = static_cast<uint32_t>(der.size());
  return 0;
}

// The same conversion into a vector, with no size query; *output is replaced only on success.
LibraryErrorCode BerToDer(std::span<const uint8_t> input, std::vector<uint8_t>* output) {
  if (output == nullptr) return kErrorInvalidParameter;
  if (input.size() > std::numeric_limits<uint32_t>::max()) return kErrorNotEnoughMemory;
  if (input.empty()) return kErrorInvalidData;
  DerNode root;
  LibraryErrorCode err = BuildDerTree(input.data(), &root, input.data() + input.size() - 1);
  if (err != 0) return err;
  if (root.tag == 0) return kErrorInvalidData;
  std::vector<uint8_t> der;
  der.reserve(input.size());
  err = EncodeDerTree(&root, &der);
  if (err != 0) return err;
  *output = std::move(der);
  return 0;
}

LibraryErrorCode OidToText(const uint8_t* content, uint32_t length, char* text, uint32_t* size) {
  if (size == nullptr) return kErrorInvalidParameter;
  // Empty or null content is reported as invalid data, not as a parameter error.
  if (length == 0 || content == nullptr) return kErrorInvalidData;
  std::string dotted;
  if (!der::OidContentToText(std::span<const uint8_t>(content, length), &dotted)) return kErrorInvalidData;
  const size_t needed = dotted.size() + 1;
  if (text == nullptr || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return kErrorMoreData;
  }
  std::memcpy(text, dotted.c_str(), needed);
  return 0;
}

// Decodes UTF-16 big-endian units, joining a high surrogate followed by a low one. For example, D8
// 3D DE 00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An empty input yields "".
LibraryErrorCode BmpStringToAnsi(const uint8_t* bytes, uint32_t count, char* text, uint32_t* size) {
  if (size == nullptr || (bytes == nullptr && count != 0)) return kErrorInvalidParameter;
  if (count % 2 != 0) return kErrorInvalidData;
  std::vector<uint32_t> cps;
  cps.reserve(count / 2);
  for (uint32_t i = 0; i < count; i += 2) {
    uint32_t u = (uint32_t{bytes[i]} << 8) | bytes[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < count) {
      const uint32_t lo = (uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cps.push_back(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A lone surrogate is replaced, as the platform conversion does.
    cps.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
  }
  return WriteText(cps, text, size);
}

LibraryErrorCode Utf8ToAnsi(const uint8_t* bytes, uint32_t count, char* text, uint32_t* size) {
  // Unlike BmpStringToAnsi, an empty input is a parameter error here; invalid UTF-8 is replaced,
  // not rejected.
  if (size == nullptr || bytes == nullptr || count == 0) return kErrorInvalidParameter;
  return WriteText(DecodeUtf8Lenient(std::span<const uint8_t>(bytes, count)), text, size);
}

LibraryErrorCode HexToBytes(const char* hex, uint8_t* output, uint32_t* size) {
  if (hex == nullptr || size == nullptr) return kErrorInvalidParameter;
  const size_t len = std::strlen(hex);
  if (len / 2 > std::numeric_limits<uint32_t>::max()) return kErrorNotEnoughMemory;
  // The needed count is half the whole length, '#' included, and is stored before anything else is
  // checked: "#0102" (5 chars) and "0102" both give 2.
  const uint32_t needed = static_cast<uint32_t>(len / 2);
  const uint32_t given = *size;
  *size = needed;
  // With nothing to write, as for "" or a lone "#", output may be null.
  if (needed != 0 && (output == nullptr || given < needed)) return kErrorMoreData;
  const char* digits = hex[0] == '#' ? hex + 1 : hex;
  const size_t n = std::strlen(digits);
  if (n % 2 != 0) return kErrorInvalidData;
  for (size_t i = 0; i < n; i += 2) {
    const int hi = platform::HexDigitValue(digits[i]);
    const int lo = platform::HexDigitValue(digits[i + 1]);
    // A bad digit fails with the bytes before it already written.
    if (hi < 0 || lo < 0) return kErrorInvalidData;
    output[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

// Renders the UTF8String nodes of node's tree joined by join and a space; prefix asks for a
// separator before the first node too. With room 0 the buffer is untouched, and any text then
// fails with kErrorMoreData.
LibraryErrorCode DerTreeToText(const DerNode* node, char* text, uint32_t room, bool prefix, char join) {
  if (text == nullptr) return kErrorInvalidParameter;
  if (room != 0) text[0] = '\0';
  TextSink sink{text, room};
  return TreeText(node, &sink, prefix, join);
}

// Replaces each "=#hex" value in name, outside double quotes, with the text DerTreeToText renders
// from the DER it encodes. Any failure restores name and returns the error, so no half-decoded
// name is left. Example: "CN=#0C03616263" becomes "CN=abc" when that tree is a single UTF8String
// node.
LibraryErrorCode DecodeHexValues(std::string* name, char separator, char join) {
  if (name == nullptr) return kErrorInvalidParameter;
  const std::string original = *name;
  std::string& s = *name;
  size_t from = 0;
  while (true) {
    const size_t eq = FindHexValue(s, from);
    if (eq == std::string::npos) return 0;
    const size_t start = eq + 2;  // after '#'
    size_t end = s.size();
    // When another '=' follows, the value ends at the last separator before it, and that separator
    // must come after the value's start.
    const size_t next_eq = s.find('=', start);
    if (next_eq != std::string::npos) {
      const size_t sep = s.rfind(separator, next_eq);
      if (sep == std::string::npos || sep < start) {
        s = original;
        return kErrorInvalidData;
      }
      end = sep;
    }
    std::string hex = "#" + s.substr(start, end - start);
    uint32_t count = 0;
    // This call only sizes the vector; the second call reports any error.
    HexToBytes(hex.c_str(), nullptr, &count);
    std::vector<uint8_t> bytes(count);
    LibraryErrorCode err = HexToBytes(hex.c_str(), bytes.data(), &count);
    DerNode root;
    if (err == 0) {
      err = bytes.empty() ? kErrorInvalidData : BuildDerTree(bytes.data(), &root, bytes.data() + bytes.size() - 1);
    }
    // Room for the rendering: at most 3 bytes of text per 2 digits, plus the NUL.
    std::vector<char> rendered(std::max(s.size() - start, hex.size() * 2) + 3, '\0');
    if (err == 0) {
      err = DerTreeToText(&root, rendered.data(), static_cast<uint32_t>(rendered.size()), false, join);
    }
    if (err != 0) {
      s = original;
      return err;
    }
    const std::string text(rendered.data());
    // The replacement starts after '=', so the '#' and the digits are replaced while the '='
    // stays. Scanning resumes after the inserted text, which is not searched again.
    s.replace(eq + 1, end - (eq + 1), text);
    from = eq + 1 + text.size();
  }
}

LibraryErrorCode ComputeHash(const uint8_t* data, uint32_t length, uint32_t alg_id, uint8_t* digest,
                             uint32_t* size) {
  if (size == nullptr || (data == nullptr && length != 0)) return kErrorInvalidParameter;
  const EVP_MD* md = nullptr;
  switch (alg_id) {
    case kCalgMd5: md = EVP_md5(); break;
    case kCalgSha1: md = EVP_sha1(); break;
    case kCalgSha256: md = EVP_sha256(); break;
    case kCalgSha384: md = EVP_sha384(); break;
    case kCalgSha512: md = EVP_sha512(); break;
    default: return kNteBadAlgId;
  }
  if (md == nullptr) return kNteFail;
  const int md_size = EVP_MD_get_size(md);
  if (md_size <= 0) return kNteFail;
  const uint32_t len = static_cast<uint32_t>(md_size);
  // The needed size is the digest length of the chosen algorithm.
  if (digest == nullptr || *size < len) {
    *size = len;
    return kErrorMoreData;
  }
  // With null data and length 0, the empty message is hashed through a one-octet dummy, so
  // EVP_Digest gets a non-null pointer.
  static const uint8_t kEmpty = 0;
  unsigned int out_len = 0;
  if (EVP_Digest(data != nullptr ? data : &kEmpty, length, digest, &out_len, md, nullptr) != 1) return kNteFail;
  *size = out_len;
  return 0;
}

}  // namespace vel::crypto
