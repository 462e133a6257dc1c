#include "xades/xml_doc.h"

#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>
#include <unordered_map>

namespace vel::xades {
namespace {

// NONET: nothing fetched. Without NOENT, DTDLOAD, DTDATTR, DTDVALID and HUGE:
// entities stay references, no external subset or entity is read, and
// libxml2's depth and size limits hold.
constexpr int kParseOptions = XML_PARSE_NONET;

// What the entity references of a document stand for once expanded. The
// tree keeps references, but every reader of an element's text (the
// certificates, the content, the token and value texts) expands them as it
// goes: a small document that refers many times to a large entity would
// stand for gigabytes. Counted are the text and one unit per node an
// expansion yields; the count stops just past the limit.
class Expansion {
 public:
  Expansion(const xmlDoc* doc, size_t limit) : doc_(doc), limit_(limit) {}

  // The expansions of the references in a node list and below it; with
  // `whole`, the list's own text and nodes too (the inside of an entity).
  size_t Of(const xmlNode* list, bool whole) {
    size_t total = 0;
    for (const xmlNode* n = list; n != nullptr && total <= limit_; n = n->next) {
      switch (n->type) {
        case XML_ENTITY_REF_NODE:
          total = Add(total, OfEntity(xmlGetDocEntity(doc_, n->name)));
          break;
        case XML_ELEMENT_NODE:
          if (whole) total = Add(total, 1);
          total = Add(total, Of(n->children, whole));
          for (const xmlAttr* a = n->properties; a != nullptr; a = a->next)
            total = Add(total, Of(a->children, whole));
          break;
        default:
          if (whole) total = Add(total, 1 + static_cast<size_t>(xmlStrlen(n->content)));
          break;
      }
    }
    return total;
  }

 private:
  size_t Add(size_t a, size_t b) const { return std::min(limit_ + 1, a + std::min(b, limit_ + 1)); }

  size_t OfEntity(const xmlEntity* entity) {
    if (entity == nullptr) return 0;
    const auto [at, fresh] = sizes_.try_emplace(entity, limit_ + 1);  // a loop is past any limit
    if (!fresh) return at->second;
    const size_t size = entity->children != nullptr
                            ? Of(entity->children, true)
                            : Add(0, static_cast<size_t>(xmlStrlen(entity->content)));
    sizes_[entity] = size;
    return size;
  }

  const xmlDoc* doc_;
  size_t limit_;
  std::unordered_map<const xmlEntity*, size_t> sizes_;
};

// A document whose references stand for more than the document itself holds
// is refused like one that is not well formed: every reading of it then
// stays within a small multiple of its size.
XmlDocPtr Bounded(XmlDocPtr doc, size_t length) {
  if (!doc || doc->intSubset == nullptr) return doc;  // no declarations, nothing to expand
  Expansion expansion(doc.get(), length);
  if (expansion.Of(doc->children, false) > length) return nullptr;
  return doc;
}

// A reading of the bytes by their code units: one byte, or the two or four
// of UTF-16 and UCS-4 as libxml2 detects them from the first bytes. ASCII
// markup is the same code in each.
class Units {
 public:
  explicit Units(std::string_view bytes) : bytes_(bytes) {
    const auto starts = [&](std::initializer_list<unsigned char> prefix) {
      if (bytes.size() < prefix.size()) return false;
      size_t k = 0;
      for (const unsigned char b : prefix)
        if (static_cast<unsigned char>(bytes[k++]) != b) return false;
      return true;
    };
    if (starts({0, 0, 0, 0x3C}) || starts({0, 0, 0xFE, 0xFF})) {
      width_ = 4;
    } else if (starts({0x3C, 0, 0, 0}) || starts({0xFF, 0xFE, 0, 0})) {
      width_ = 4;
      little_ = true;
    } else if (starts({0xFE, 0xFF}) || starts({0, 0x3C, 0, 0x3F})) {
      width_ = 2;
    } else if (starts({0xFF, 0xFE}) || starts({0x3C, 0, 0x3F, 0})) {
      width_ = 2;
      little_ = true;
    }
  }
  size_t size() const { return bytes_.size() / width_; }
  uint32_t operator[](size_t k) const {
    uint32_t unit = 0;
    for (size_t b = 0; b < width_; ++b) {
      const auto byte = static_cast<unsigned char>(bytes_[k * width_ + (little_ ? width_ - 1 - b : b)]);
      unit = unit << 8 | byte;
    }
    return unit;
  }
  // Whether the units from k spell `text`.
  bool Spells(size_t k, std::string_view text) const {
    if (k + text.size() > size()) return false;
    for (size_t j = 0; j < text.size(); ++j)
      if ((*this)[k + j] != static_cast<unsigned char>(text[j])) return false;
    return true;
  }

 private:
  std::string_view bytes_;
  size_t width_ = 1;
  bool little_ = false;
};

// The attribute count of every start tag, and the attribute defaults of
// the internal subset, in one pass: every unit is looked at a bounded number
// of times.
class AttributeScan {
 public:
  AttributeScan(std::string_view xml, size_t limit) : u_(xml), limit_(limit) {}

  bool WithinLimit() {
    const size_t n = u_.size();
    while (i_ < n) {
      if (u_[i_++] != '<') continue;
      if (u_.Spells(i_, "!--")) {
        SkipPast("-->");
      } else if (u_.Spells(i_, "![CDATA[")) {
        SkipPast("]]>");
      } else if (u_.Spells(i_, "?")) {
        SkipPast("?>");
      } else if (u_.Spells(i_, "!DOCTYPE")) {
        if (!Doctype()) return false;
      } else if (u_.Spells(i_, "!") || u_.Spells(i_, "/")) {
        SkipDeclaration();
      } else if (!StartTag()) {
        return false;
      }
    }
    return true;
  }

 private:
  static bool IsSpace(uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void SkipPast(std::string_view end) {
    while (i_ < u_.size() && !u_.Spells(i_, end)) ++i_;
    i_ = std::min(u_.size(), i_ + end.size());
  }
  // Past the quoted value that starts at i_.
  void SkipQuoted() {
    const uint32_t quote = u_[i_++];
    while (i_ < u_.size() && u_[i_] != quote) ++i_;
    if (i_ < u_.size()) ++i_;
  }
  // Past the '>' that ends a declaration or end tag, quoted values skipped.
  void SkipDeclaration() {
    while (i_ < u_.size()) {
      const uint32_t c = u_[i_];
      if (c == '"' || c == '\'') {
        SkipQuoted();
        continue;
      }
      ++i_;
      if (c == '>') return;
    }
  }
  // One '=' outside quoted values per attribute; '<' ends a tag that is not
  // well formed (the parser refuses it).
  bool StartTag() {
    size_t count = 0;
    while (i_ < u_.size()) {
      const uint32_t c = u_[i_];
      if (c == '"' || c == '\'') {
        SkipQuoted();
        continue;
      }
      if (c == '<') return true;
      ++i_;
      if (c == '>') return true;
      if (c == '=' && ++count > limit_) return false;
    }
    return true;
  }
  // An attribute-list declaration: its words (quoted values and groups
  // count as words or more) bound its definitions, three words each at least.
  bool AttributeList() {
    size_t words = 0;
    bool inWord = false;
    while (i_ < u_.size()) {
      const uint32_t c = u_[i_];
      if (c == '>') {
        ++i_;
        break;
      }
      if (c == '%') return false;
      if (!IsSpace(c) && !inWord) ++words;
      inWord = !IsSpace(c);
      if (c == '"' || c == '\'') {
        SkipQuoted();
        continue;
      }
      ++i_;
    }
    defaults_ += words > 0 ? (words - 1) / 3 : 0;
    return defaults_ <= limit_;
  }
  bool Doctype() {
    bool subset = false;
    while (i_ < u_.size()) {
      const uint32_t c = u_[i_];
      if (c == '"' || c == '\'') {
        SkipQuoted();
      } else if (!subset) {
        ++i_;
        if (c == '[') subset = true;
        if (c == '>') return true;
      } else if (c == ']') {
        ++i_;
        subset = false;
      } else if (c == '%') {
        return false;  // a parameter entity could declare anything
      } else if (c == '<') {
        ++i_;
        if (u_.Spells(i_, "!--")) {
          SkipPast("-->");
        } else if (u_.Spells(i_, "?")) {
          SkipPast("?>");
        } else if (u_.Spells(i_, "!ATTLIST")) {
          i_ += 8;
          if (!AttributeList()) return false;
        } else {
          SkipDeclaration();
        }
      } else {
        ++i_;
      }
    }
    return true;
  }

  Units u_;
  size_t limit_;
  size_t i_ = 0;
  size_t defaults_ = 0;
};

}  // namespace

bool attributesWithinLimit(std::string_view xml, size_t limit) {
  return AttributeScan(xml, limit).WithinLimit();
}

LibxmlDiagnostics::LibxmlDiagnostics(std::string* sink)
    : sink_(sink), previous_(xmlStructuredError), previous_data_(xmlStructuredErrorContext) {
  xmlSetStructuredErrorFunc(this, &LibxmlDiagnostics::Handle);
}

LibxmlDiagnostics::~LibxmlDiagnostics() { xmlSetStructuredErrorFunc(previous_data_, previous_); }

void LibxmlDiagnostics::Handle(void* data, xmlErrorPtr error) {
  auto* self = static_cast<LibxmlDiagnostics*>(data);
  if (self->sink_ == nullptr || error == nullptr || error->message == nullptr) return;
  self->sink_->append("line ").append(std::to_string(error->line)).append(": ");
  self->sink_->append(error->message);
}

C14nMode c14nModeOf(int method) {
  switch (method) {
    case kC14nMethodWithComments:
      return {XML_C14N_1_0, 1};
    case kC14nMethodExclusive:
      return {XML_C14N_EXCLUSIVE_1_0, 0};
    default:
      return {XML_C14N_1_0, 0};
  }
}

int c14nMethodOfAlgorithm(std::string_view algorithm) {
  if (algorithm == kC14nInclusive) return kC14nMethodInclusive;
  if (algorithm == kC14nWithComments) return kC14nMethodWithComments;
  if (algorithm == kC14nExclusive) return kC14nMethodExclusive;
  return kC14nMethodUnknown;
}

int referenceC14nMethod(int signedInfoMethod) {
  return signedInfoMethod == kC14nMethodWithComments ? kC14nMethodInclusive : signedInfoMethod;
}

XmlCharPtr c14nDocument(xmlDoc* doc, int method, int* length) {
  if (doc == nullptr) return nullptr;
  const C14nMode m = c14nModeOf(method);
  xmlChar* out = nullptr;
  LibxmlDiagnostics quiet;
  const int n = xmlC14NDocDumpMemory(doc, nullptr, m.mode, nullptr, m.withComments, &out);
  if (n < 0 || out == nullptr) {
    xmlFree(out);
    return nullptr;
  }
  if (length != nullptr) *length = n;
  return XmlCharPtr(out);
}

XmlDocPtr xadesParseMemory(std::string_view xml, std::string* diagnostics) {
  if (xml.data() == nullptr || xml.empty() || xml.size() > static_cast<size_t>(INT_MAX))
    return nullptr;
  // Refused before the parser's own quadratic duplicate check sees them.
  if (!attributesWithinLimit(xml)) {
    if (diagnostics != nullptr)
      diagnostics->append("more than ").append(std::to_string(kMaxAttributesPerElement)).append(
          " attributes on one element\n");
    return nullptr;
  }
  LibxmlDiagnostics scope(diagnostics);
  return Bounded(XmlDocPtr(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                         kParseOptions)),
                 xml.size());
}

XmlDocPtr xadesParseMemory(std::span<const uint8_t> xml, std::string* diagnostics) {
  return xadesParseMemory(
      std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()), diagnostics);
}

XmlDocPtr xadesParseMemory(const uint8_t* xml, size_t length, std::string* diagnostics) {
  return xadesParseMemory(std::span<const uint8_t>(xml, length), diagnostics);
}

XmlDocPtr xadesParseFile(const std::filesystem::path& path, std::string* diagnostics) {
  // Read whole, so that the bytes the parser reads are the bytes scanned.
  std::error_code error;
  const auto length = std::filesystem::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  if (error || !in) return nullptr;
  std::string bytes(static_cast<size_t>(length), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return nullptr;
  return xadesParseMemory(std::string_view(bytes), diagnostics);
}

XPathContextPtr xadesNewXPathContext(xmlDoc* doc) {
  if (doc == nullptr) return nullptr;
  XPathContextPtr context(xmlXPathNewContext(doc));
  if (!context) return nullptr;
  if (xmlXPathRegisterNs(context.get(), BAD_CAST "xmldsig", BAD_CAST kXmlDsigNs) != 0 ||
      xmlXPathRegisterNs(context.get(), BAD_CAST "xades", BAD_CAST kXadesNs) != 0)
    return nullptr;
  return context;
}

XPathObjectPtr xadesEval(xmlXPathContext* context, const char* expression) {
  if (context == nullptr || expression == nullptr) return nullptr;
  LibxmlDiagnostics quiet;
  return XPathObjectPtr(xmlXPathEvalExpression(BAD_CAST expression, context));
}

XPathObjectPtr xadesEvalAt(const xmlNode* node, const char* expression) {
  if (node == nullptr) return nullptr;
  XPathContextPtr context = xadesNewXPathContext(node->doc);
  if (!context) return nullptr;
  context->node = const_cast<xmlNode*>(node);
  return xadesEval(context.get(), expression);
}

std::span<xmlNode*> nodesOf(const xmlXPathObject* result) {
  if (result == nullptr || result->type != XPATH_NODESET || result->nodesetval == nullptr ||
      result->nodesetval->nodeNr <= 0)
    return {};
  return {result->nodesetval->nodeTab, static_cast<size_t>(result->nodesetval->nodeNr)};
}

}  // namespace vel::xades
