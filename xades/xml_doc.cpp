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
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vel::xades {
namespace {

// NONET: nothing fetched. Without NOENT, DTDLOAD, DTDATTR, DTDVALID and HUGE:
// entities stay references, no external subset or entity is read, and
// libxml2's depth and size limits hold. IGNORE_ENC: the parser reads the
// text decoded below as UTF-8, never in the encoding its declaration names.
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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding name of an XML declaration at the start of ASCII-compatible
// text; empty when there is no declaration or it names none.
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

bool IsUtf8Name(std::string_view name) { return EqualsIgnoringCase(name, "UTF-8") || EqualsIgnoringCase(name, "UTF8"); }

struct HandlerCloser {
  void operator()(xmlCharEncodingHandler* h) const { xmlCharEncCloseFunc(h); }
};
using HandlerPtr = std::unique_ptr<xmlCharEncodingHandler, HandlerCloser>;
struct BufferDeleter {
  void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
};

// `bytes` through the converter, appended to `out` as UTF-8. With `whole`
// every byte must convert; otherwise what converts before the first byte
// that does not (or an incomplete sequence at the end) is enough.
bool Convert(xmlCharEncodingHandler* handler, std::string_view bytes, std::string* out, bool whole) {
  // UTF-8 grows at most fourfold from any encoding libxml2 converts.
  if (bytes.size() > static_cast<size_t>(INT_MAX) / 4) return false;
  const std::unique_ptr<xmlBuffer, BufferDeleter> in(xmlBufferCreateSize(bytes.size() + 1));
  const std::unique_ptr<xmlBuffer, BufferDeleter> into(xmlBufferCreateSize(bytes.size() * 2 + 16));
  if (!in || !into ||
      xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(bytes.data()), static_cast<int>(bytes.size())) != 0)
    return false;
  // The converter stops when its output is full; it goes on from there.
  for (int left = xmlBufferLength(in.get()); left > 0;) {
    if (xmlCharEncInFunc(handler, into.get(), in.get()) < 0) break;
    const int now = xmlBufferLength(in.get());
    if (now == left) break;
    left = now;
  }
  if (whole && xmlBufferLength(in.get()) != 0) return false;
  out->append(reinterpret_cast<const char*>(xmlBufferContent(into.get())),
              static_cast<size_t>(xmlBufferLength(into.get())));
  return true;
}

// The converter that reads a document, chosen as libxml2 chooses it: by the
// first bytes for UTF-16 and UCS-4 (past a byte-order mark), by the name the
// declaration gives otherwise, that name read in EBCDIC for EBCDIC. None,
// with `*utf8` false, when the document is refused; none with `*utf8` true
// when it is UTF-8 already. `*skip` is the byte-order mark's length.
HandlerPtr ConverterOf(std::string_view xml, bool* utf8, size_t* skip) {
  *utf8 = false;
  *skip = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(xml.data());
  const xmlCharEncoding detected = xml.size() >= 4 ? xmlDetectCharEncoding(bytes, 4) : XML_CHAR_ENCODING_NONE;
  switch (detected) {
    case XML_CHAR_ENCODING_NONE:
    case XML_CHAR_ENCODING_UTF8: {
      const bool bom = xml.starts_with("\xEF\xBB\xBF");
      *skip = bom ? 3 : 0;
      const std::string declared = DeclaredEncoding(xml.substr(*skip));
      if (declared.empty() || IsUtf8Name(declared)) {
        *utf8 = true;
        return nullptr;
      }
      // A byte-order mark that says otherwise, or UTF-16 named over 8-bit
      // bytes, contradicts itself (libxml2 fails the latter too).
      if (bom || EqualsIgnoringCase(declared, "UTF-16") || EqualsIgnoringCase(declared, "UTF16")) return nullptr;
      HandlerPtr handler(xmlFindCharEncodingHandler(declared.c_str()));
      if (handler && handler->name != nullptr && IsUtf8Name(handler->name)) {
        *utf8 = true;
        return nullptr;
      }
      return handler;
    }
    case XML_CHAR_ENCODING_UTF16LE:
      *skip = xml.starts_with("\xFF\xFE") ? 2 : 0;
      return HandlerPtr(xmlGetCharEncodingHandler(detected));
    case XML_CHAR_ENCODING_UTF16BE:
      *skip = xml.starts_with("\xFE\xFF") ? 2 : 0;
      return HandlerPtr(xmlGetCharEncodingHandler(detected));
    case XML_CHAR_ENCODING_UCS4LE:
    case XML_CHAR_ENCODING_UCS4BE:
      return HandlerPtr(xmlGetCharEncodingHandler(detected));
    case XML_CHAR_ENCODING_EBCDIC: {
      // The declaration, read in the EBCDIC of the invariant characters, names the code page.
      HandlerPtr probe(xmlGetCharEncodingHandler(detected));
      std::string start;
      if (!probe || !Convert(probe.get(), xml.substr(0, 200), &start, false)) return nullptr;
      const std::string declared = DeclaredEncoding(start);
      return declared.empty() ? std::move(probe) : HandlerPtr(xmlFindCharEncodingHandler(declared.c_str()));
    }
    default:
      return nullptr;
  }
}

// The document as UTF-8 text: a view of the bytes when they are UTF-8
// already (past a byte-order mark), else the converted text held in `owned`.
// None when no converter reads the bytes whole.
std::optional<std::string_view> DecodedText(std::string_view xml, std::string* owned) {
  bool utf8 = false;
  size_t skip = 0;
  const HandlerPtr handler = ConverterOf(xml, &utf8, &skip);
  if (utf8) return xml.substr(skip);
  if (!handler || !Convert(handler.get(), xml.substr(skip), owned, true)) return std::nullopt;
  return std::string_view(*owned);
}

// A reading of UTF-8 text by its bytes: the markup characters are ASCII,
// which no other character's bytes use.
class Units {
 public:
  explicit Units(std::string_view text) : text_(text) {}
  size_t size() const { return text_.size(); }
  uint32_t operator[](size_t k) const { return static_cast<unsigned char>(text_[k]); }
  // Whether the units from k spell `text`.
  bool Spells(size_t k, std::string_view text) const { return text_.substr(std::min(k, size())).starts_with(text); }

 private:
  std::string_view text_;
};

// The attribute count of every start tag, and the attribute defaults of
// the internal subset, in one pass: every unit is looked at a bounded number
// of times.
class AttributeScan {
 public:
  AttributeScan(std::string_view text, size_t limit) : u_(text), limit_(limit) {}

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
// them all). Each element is charged too for the namespace work of the
// canonicalisations that may render it: the square of the declarations in
// scope there (inclusive canonicalisation looks each one up through all of
// them, and finds each in the stack of those already rendered).
class ParseGuard {
 public:
  ParseGuard() : previous_(current_) { current_ = this; }
  ~ParseGuard() { current_ = previous_; }
  ParseGuard(const ParseGuard&) = delete;
  ParseGuard& operator=(const ParseGuard&) = delete;

  XmlRefusal refusal() const { return refusal_; }

  static void EntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                         const xmlChar* systemId, xmlChar* content) {
    if (++current_->declarations_ > kMaxEntityDeclarations) return current_->Refuse(ctx, XmlRefusal::kEntities);
    if (content != nullptr) {
      const std::string_view text(reinterpret_cast<const char*>(content));
      if (!AttributeScan(text, kMaxAttributesPerElement).WithinLimit())
        return current_->Refuse(ctx, XmlRefusal::kAttributes);
    }
    xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
  }

  static xmlEntity* GetEntity(void* ctx, const xmlChar* name) {
    if (++current_->references_ > kMaxEntityReferences) {
      current_->Refuse(ctx, XmlRefusal::kEntities);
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
    const size_t declared = inScope + static_cast<size_t>(namespaces);
    g.work_ += n * n + inScope * (n + 1);
    g.namespace_work_ += declared * declared;
    if (g.refusal_ != XmlRefusal::kNone) return g.Refuse(ctx, g.refusal_);
    if (n > kMaxAttributesPerElement) return g.Refuse(ctx, XmlRefusal::kAttributes);
    if (g.work_ > kMaxAttributeWork) return g.Refuse(ctx, XmlRefusal::kAttributeWork);
    if (g.namespace_work_ > kMaxNamespaceWork) return g.Refuse(ctx, XmlRefusal::kNamespaceWork);
    g.scopes_.push_back(declared);
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, namespaces, declarations, attributes, defaulted, values);
  }

  static void EndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    ParseGuard& g = *current_;
    if (!g.scopes_.empty()) g.scopes_.pop_back();
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  }

 private:
  void Refuse(void* ctx, XmlRefusal why) {
    refusal_ = why;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  }

  static thread_local ParseGuard* current_;
  ParseGuard* previous_;
  XmlRefusal refusal_ = XmlRefusal::kNone;
  size_t work_ = 0;
  size_t namespace_work_ = 0;
  size_t declarations_ = 0;
  size_t references_ = 0;
  std::vector<size_t> scopes_;  // namespace declarations in scope, per open element
};

thread_local ParseGuard* ParseGuard::current_ = nullptr;

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

// What the diagnostics of a parse say about its refusal.
const char* RefusalDiagnostic(XmlRefusal why) {
  switch (why) {
    case XmlRefusal::kEncoding:
      return "an encoding no converter reads, or bytes that are not text in it";
    case XmlRefusal::kAttributes:
      return "too many attributes on one element, or attribute defaults, or a parameter entity";
    case XmlRefusal::kAttributeWork:
      return "more attribute work than a document may ask";
    case XmlRefusal::kEntities:
      return "too many entity declarations or references";
    case XmlRefusal::kExpansion:
      return "entity references that stand for more than the document holds";
    case XmlRefusal::kNamespaceWork:
      return "more namespace work than a document may ask";
    case XmlRefusal::kDepth:
      return "elements nested deeper than the parser reads";
    case XmlRefusal::kNone:
      break;
  }
  return "";
}

// The parse of UTF-8 text under the guard.
XmlDocPtr GuardedParse(std::string_view text, XmlRefusal* refusal) {
  const std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
  if (!context || context->sax == nullptr) return nullptr;
  context->sax->entityDecl = &ParseGuard::EntityDecl;
  context->sax->getEntity = &ParseGuard::GetEntity;
  context->sax->startElementNs = &ParseGuard::StartElement;
  context->sax->endElementNs = &ParseGuard::EndElement;
  ParseGuard guard;
  XmlDocPtr doc(
      xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kParseOptions));
  *refusal = guard.refusal();
  // libxml2's own limits: the expansion of entities (a loop or an
  // amplification, both reported as a loop) and the depth of elements.
  const xmlError* error = xmlCtxtGetLastError(context.get());
  if (*refusal == XmlRefusal::kNone && error != nullptr) {
    if (error->code == XML_ERR_ENTITY_LOOP)
      *refusal = XmlRefusal::kExpansion;
    else if (error->message != nullptr && std::string_view(error->message).starts_with("Excessive depth"))
      *refusal = XmlRefusal::kDepth;
  }
  return *refusal != XmlRefusal::kNone ? nullptr : std::move(doc);
}

}  // namespace

bool attributesWithinLimit(std::string_view xml, size_t limit) {
  std::string owned;
  const std::optional<std::string_view> text = DecodedText(xml, &owned);
  return text && AttributeScan(*text, limit).WithinLimit();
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

XmlDocPtr xadesParseMemory(std::string_view xml, std::string* diagnostics, XmlRefusal* refusal) {
  XmlRefusal why = XmlRefusal::kNone;
  XmlDocPtr doc;
  if (xml.data() != nullptr && !xml.empty() && xml.size() <= static_cast<size_t>(INT_MAX)) {
    LibxmlDiagnostics scope(diagnostics);  // the converters report through it too
    // Decoded once: every limit is counted on the text the parser reads.
    std::string owned;
    const std::optional<std::string_view> text = DecodedText(xml, &owned);
    if (!text) {
      why = XmlRefusal::kEncoding;
    } else if (!AttributeScan(*text, kMaxAttributesPerElement).WithinLimit()) {
      // Refused before the parser's own quadratic duplicate check sees them.
      why = XmlRefusal::kAttributes;
    } else if (!text->empty() && text->size() <= static_cast<size_t>(INT_MAX)) {
      doc = GuardedParse(*text, &why);
      if (doc && !(doc = Bounded(std::move(doc), text->size()))) why = XmlRefusal::kExpansion;
    }
  }
  if (why != XmlRefusal::kNone && diagnostics != nullptr) diagnostics->append(RefusalDiagnostic(why)).append("\n");
  if (refusal != nullptr) *refusal = why;
  return doc;
}

XmlDocPtr xadesParseMemory(std::span<const uint8_t> xml, std::string* diagnostics, XmlRefusal* refusal) {
  return xadesParseMemory(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()), diagnostics,
                          refusal);
}

XmlDocPtr xadesParseMemory(const uint8_t* xml, size_t length, std::string* diagnostics, XmlRefusal* refusal) {
  return xadesParseMemory(std::span<const uint8_t>(xml, length), diagnostics, refusal);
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
