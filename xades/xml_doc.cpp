#include "xades/xml_doc.h"

#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vel::xades {
namespace {

// NONET: nothing fetched. Without NOENT, DTDLOAD, DTDATTR, DTDVALID and HUGE:
// entities stay references, no external subset or entity is read, and
// libxml2's depth and size limits hold. IGNORE_ENC: the parser reads the
// bytes in the encoding chosen below, never in one its own reading of the
// declaration would switch to.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_IGNORE_ENC;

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

// How the parser is to read a document: in UTF-8 or UTF-16 as it tells them
// from the first bytes, or in the 8-bit code page its declaration names.
// In each of these the markup characters are ASCII code units that no other
// character uses, so that counting over the units counts what the parser
// reads. Any other encoding (EBCDIC, UCS-4, UTF-7, the multi-byte Asian
// ones) could hide markup from such a count: it is refused.
struct Encoding {
  bool accepted = false;
  size_t width = 1;  // bytes per code unit
  bool little = false;
  std::string name;  // handed to the parser; empty: UTF-8 or UTF-16 as detected
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding name of an XML declaration at the start of 8-bit bytes;
// empty when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view xml) {
  if (xml.size() < 6 || xml.substr(0, 5) != "<?xml" || !IsBlank(xml[5])) return {};
  const std::string_view declaration = xml.substr(0, xml.find("?>"));
  size_t i = declaration.find("encoding");
  if (i == std::string_view::npos) return {};
  i += 8;
  while (i < declaration.size() && IsBlank(declaration[i])) ++i;
  if (i >= declaration.size() || declaration[i] != '=') return {};
  ++i;
  while (i < declaration.size() && IsBlank(declaration[i])) ++i;
  if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) return {};
  const size_t close = declaration.find(declaration[i], i + 1);
  if (close == std::string_view::npos) return {};
  return std::string(declaration.substr(i + 1, close - i - 1));
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `prefix` followed by a decimal number from `low` to `high`, in any case.
bool IsNumbered(std::string_view name, std::string_view prefix, int low, int high) {
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 4 ||
      !EqualsIgnoringCase(name.substr(0, prefix.size()), prefix))
    return false;
  int number = 0;
  for (const char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return name[prefix.size()] != '0' && number >= low && number <= high;
}

bool IsAcceptedCodePage(std::string_view name) {
  return EqualsIgnoringCase(name, "US-ASCII") || EqualsIgnoringCase(name, "ASCII") ||
         IsNumbered(name, "ISO-8859-", 1, 16) || IsNumbered(name, "ISO8859-", 1, 16) ||
         IsNumbered(name, "ISO_8859-", 1, 16) || IsNumbered(name, "windows-", 1250, 1258) ||
         IsNumbered(name, "cp", 1250, 1258);
}

Encoding EncodingOf(std::string_view xml) {
  Encoding e;
  const auto* bytes = reinterpret_cast<const unsigned char*>(xml.data());
  // The parser's own detection, on the four bytes it looks at.
  const xmlCharEncoding detected =
      xml.size() >= 4 ? xmlDetectCharEncoding(bytes, 4) : XML_CHAR_ENCODING_NONE;
  switch (detected) {
    case XML_CHAR_ENCODING_UTF16LE:
      e.little = true;
      [[fallthrough]];
    case XML_CHAR_ENCODING_UTF16BE:
      e.width = 2;
      e.accepted = true;
      return e;
    case XML_CHAR_ENCODING_UTF8:
    case XML_CHAR_ENCODING_NONE: {
      const bool bom = xml.starts_with("\xEF\xBB\xBF");
      const std::string declared = DeclaredEncoding(xml.substr(bom ? 3 : 0));
      if (declared.empty() || EqualsIgnoringCase(declared, "UTF-8") || EqualsIgnoringCase(declared, "UTF8")) {
        e.accepted = true;
      } else if (!bom && IsAcceptedCodePage(declared)) {
        e.accepted = true;
        e.name = declared;
      }
      return e;
    }
    default:
      return e;
  }
}

// A reading of the bytes by their code units in the document's encoding.
class Units {
 public:
  Units(std::string_view bytes, const Encoding& encoding)
      : bytes_(bytes), width_(encoding.width), little_(encoding.little) {}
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
  size_t width_;
  bool little_;
};

// The attribute count of every start tag, and the attribute defaults of
// the internal subset, in one pass: every unit is looked at a bounded number
// of times.
class AttributeScan {
 public:
  AttributeScan(std::string_view xml, const Encoding& encoding, size_t limit) : u_(xml, encoding), limit_(limit) {}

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

// The bounds that only the parse itself can keep, through libxml2's SAX
// callbacks (on the parse's own thread; the parse of an entity's content
// calls the same ones): the replacement text of every entity is counted like
// the document before any reference can parse it; entity declarations and
// the references the parser looks up (in text, attribute values and other
// entities alike; the five predefined ones are not looked up) are counted,
// each costing libxml2 far more than its bytes; and each element is
// charged, before its node is built, for the work its attributes ask: the
// square of their number (libxml2 checks them pair by pair and appends each
// at the end of a list) and one step per namespace declaration of its
// ancestors for the element's name and each attribute's (looked up through
// them all).
class ParseGuard {
 public:
  ParseGuard() : previous_(current_) { current_ = this; }
  ~ParseGuard() { current_ = previous_; }
  ParseGuard(const ParseGuard&) = delete;
  ParseGuard& operator=(const ParseGuard&) = delete;

  bool refused() const { return refused_; }

  static void EntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                         const xmlChar* systemId, xmlChar* content) {
    if (++current_->declarations_ > kMaxEntityDeclarations) return current_->Refuse(ctx);
    if (content != nullptr) {
      const std::string_view text(reinterpret_cast<const char*>(content));
      if (!AttributeScan(text, Encoding{}, kMaxAttributesPerElement).WithinLimit()) return current_->Refuse(ctx);
    }
    xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
  }

  static xmlEntity* GetEntity(void* ctx, const xmlChar* name) {
    if (++current_->references_ > kMaxEntityReferences) {
      current_->Refuse(ctx);
      return nullptr;
    }
    return xmlSAX2GetEntity(ctx, name);
  }

  static void StartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                           int namespaces, const xmlChar** declarations, int attributes, int defaulted,
                           const xmlChar** values) {
    ParseGuard& g = *current_;
    const auto n = static_cast<size_t>(namespaces) + static_cast<size_t>(attributes);
    const size_t inScope = g.scopes_.empty() ? 0 : g.scopes_.back();
    g.work_ += n * n + inScope * (n + 1);
    if (g.refused_ || n > kMaxAttributesPerElement || g.work_ > kMaxAttributeWork) return g.Refuse(ctx);
    g.scopes_.push_back(inScope + static_cast<size_t>(namespaces));
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, namespaces, declarations, attributes, defaulted, values);
  }

  static void EndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    ParseGuard& g = *current_;
    if (!g.scopes_.empty()) g.scopes_.pop_back();
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  }

 private:
  void Refuse(void* ctx) {
    refused_ = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  }

  static thread_local ParseGuard* current_;
  ParseGuard* previous_;
  bool refused_ = false;
  size_t work_ = 0;
  size_t declarations_ = 0;
  size_t references_ = 0;
  std::vector<size_t> scopes_;  // namespace declarations in scope, per open element
};

thread_local ParseGuard* ParseGuard::current_ = nullptr;

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// The parse under the guard, in the encoding chosen for the document.
XmlDocPtr GuardedParse(std::string_view xml, const Encoding& encoding, bool* refused) {
  const std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
  if (!context || context->sax == nullptr) return nullptr;
  context->sax->entityDecl = &ParseGuard::EntityDecl;
  context->sax->getEntity = &ParseGuard::GetEntity;
  context->sax->startElementNs = &ParseGuard::StartElement;
  context->sax->endElementNs = &ParseGuard::EndElement;
  ParseGuard guard;
  XmlDocPtr doc(xmlCtxtReadMemory(context.get(), xml.data(), static_cast<int>(xml.size()), nullptr,
                                  encoding.name.empty() ? nullptr : encoding.name.c_str(), kParseOptions));
  *refused = guard.refused();
  return *refused ? nullptr : std::move(doc);
}

}  // namespace

bool attributesWithinLimit(std::string_view xml, size_t limit) {
  return AttributeScan(xml, EncodingOf(xml), limit).WithinLimit();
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
  const Encoding encoding = EncodingOf(xml);
  if (!encoding.accepted) {
    if (diagnostics != nullptr) diagnostics->append("an encoding other than UTF-8, UTF-16 or an 8-bit code page\n");
    return nullptr;
  }
  // Refused before the parser's own quadratic duplicate check sees them.
  bool refused = !AttributeScan(xml, encoding, kMaxAttributesPerElement).WithinLimit();
  XmlDocPtr doc;
  if (!refused) {
    LibxmlDiagnostics scope(diagnostics);
    doc = GuardedParse(xml, encoding, &refused);
  }
  if (refused) {
    if (diagnostics != nullptr)
      diagnostics->append("more than ").append(std::to_string(kMaxAttributesPerElement)).append(
          " attributes on one element, or more attribute work or entities than a document may ask\n");
    return nullptr;
  }
  return Bounded(std::move(doc), xml.size());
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
