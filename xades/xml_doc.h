// libxml2 handles with their free functions, the one parse helper every
// engine parse goes through, the XPath context with the engine's prefixes,
// the identifiers the engine writes and compares, and the one mapping of the
// engine's canonicalisation numbers to libxml2's.
//
// Parsing is safe for untrusted documents: no entity is expanded, no DTD or
// external entity is loaded, nothing is fetched from the network, and
// libxml2's default nesting limit holds. A document whose entity references
// stand for more text than the document itself holds is refused, and so is
// one whose namespace declarations would make canonicalisation quadratic
// (kMaxNamespaceWork). libxml2's diagnostics are collected through a
// structured handler (LibxmlDiagnostics), never printed.
#pragma once

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vel::xades {

struct XmlDocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XPathContextDeleter {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
struct XmlCharDeleter {
  void operator()(xmlChar* s) const { xmlFree(s); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;
using XPathContextPtr = std::unique_ptr<xmlXPathContext, XPathContextDeleter>;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

// While alive, libxml2's diagnostics on this thread go to `sink` (dropped
// when none) instead of standard error; the previous handler comes back at
// the end. The parse helper, the XPath evaluation and c14nDocument hold one;
// an entry point that calls other libxml2 functions holds its own.
class LibxmlDiagnostics {
 public:
  explicit LibxmlDiagnostics(std::string* sink = nullptr);
  ~LibxmlDiagnostics();
  LibxmlDiagnostics(const LibxmlDiagnostics&) = delete;
  LibxmlDiagnostics& operator=(const LibxmlDiagnostics&) = delete;

 private:
  static void Handle(void* data, xmlErrorPtr error);
  std::string* sink_;
  xmlStructuredErrorFunc previous_;
  void* previous_data_;
};

// Identifiers.
inline constexpr char kXmlDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char kXadesNs[] = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr char kC14nInclusive[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr char kC14nWithComments[] =
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";
inline constexpr char kC14nExclusive[] = "http://www.w3.org/TR/2001/WD-xml-exc-c14n";  // 2001 draft
inline constexpr char kRsaSha1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr char kSha1[] = "http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr char kBase64Transform[] = "http://www.w3.org/2000/09/xmldsig#base64";
inline constexpr char kEnvelopedTransform[] =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr char kSignedPropertiesType[] = "http://uri.etsi.org/01903#SignedProperties";
inline constexpr char kEncodingDer[] = "http://uri.etsi.org/01903/v1.2.2#DER";
inline constexpr char kEncodingBer[] = "http://uri.etsi.org/01903/v1.2.2#BER";

// The size rule's answer of every engine function that returns bytes: the
// buffer is missing or too small, and the size now tells what is needed.
inline constexpr uint32_t kMoreData = 234;

// The engine's canonicalisation numbers.
inline constexpr int kC14nMethodInclusive = 0;
inline constexpr int kC14nMethodWithComments = 1;
inline constexpr int kC14nMethodExclusive = 2;
// A CanonicalizationMethod the engine does not know (or none).
inline constexpr int kC14nMethodUnknown = -1;

// libxml2's mode and comment flag for an engine number (unknown: inclusive).
struct C14nMode {
  int mode = XML_C14N_1_0;  // xmlC14NMode
  int withComments = 0;
};
C14nMode c14nModeOf(int method);
// The engine number for a CanonicalizationMethod Algorithm; kC14nMethodUnknown
// for any other.
int c14nMethodOfAlgorithm(std::string_view algorithm);
// The method a same-document reference by bare name ("#id") is digested
// with: such a reference selects its element without comments, so with
// comments counts only for SignedInfo itself.
int referenceC14nMethod(int signedInfoMethod);

// Canonical text of a whole document (no node set, no prefix list); none when
// libxml2 fails.
XmlCharPtr c14nDocument(xmlDoc* doc, int method, int* length = nullptr);

// More attributes than any signed document puts on one element (namespace
// declarations and declared defaults count as attributes), and more
// attribute defaults than any declares in its internal subset. libxml2
// checks an element's attributes for duplicates pair by pair and builds
// them by walking the list so far: tens of thousands on one element would
// cost minutes before any other check could refuse the document.
inline constexpr size_t kMaxAttributesPerElement = 10000;
// The attribute work a whole document may ask, in the units the parse
// charges each element: the square of its attribute count, plus the
// namespace declarations of its ancestors times one more than that count. Twice
// what one element at the limit asks; a signed document asks far less.
inline constexpr size_t kMaxAttributeWork = 2 * kMaxAttributesPerElement * kMaxAttributesPerElement;
// More entity declarations, and more references to entities other than the
// five predefined ones, than any signed document holds: libxml2 spends
// microseconds on each, so that a few megabytes of them cost seconds.
inline constexpr size_t kMaxEntityDeclarations = 10000;
inline constexpr size_t kMaxEntityReferences = 100000;

// The namespace work a whole document may ask of its canonicalisations, in
// the units the parse charges each element: the square of the namespace
// declarations on it and its ancestors. Inclusive canonicalisation looks each
// of them up through all of them for every element it renders (and for every
// ancestor of what it renders), so that a few thousand declarations on a root
// over a thousand elements cost minutes; at this limit a canonicalisation of
// the whole document costs a fraction of a second. A signed document declares
// a handful: ten in scope of each of 400,000 elements stays below.
inline constexpr size_t kMaxNamespaceWork = 50'000'000;

// Why the parse helper refused a document it could otherwise have read.
enum class XmlRefusal {
  kNone,
  kEncoding,        // no converter reads the bytes in the encoding they name or begin with
  kAttributes,      // an element's attributes, the declared defaults, or parameter entities
  kAttributeWork,   // the attribute work of all elements together
  kEntities,        // entity declarations or references
  kExpansion,       // what the entity references stand for
  kNamespaceWork,   // the namespace work of the canonicalisations
  kDepth,           // elements nested deeper than libxml2's limit (256)
};

// Whether no element of the document carries more than `limit` attributes
// and its internal subset declares no more than `limit` attribute defaults
// (nor refers to parameter entities, whose declarations no reading of the
// bytes can count): one pass over the text decoded to UTF-8, past comments,
// CDATA sections, processing instructions and quoted values, before the
// parser does any work on it. False too when the bytes cannot be decoded.
bool attributesWithinLimit(std::string_view xml, size_t limit = kMaxAttributesPerElement);

// The one parse helper. Null when the bytes are not a well-formed document
// or break a limit (the expansion limit above and the attribute, entity and
// namespace limits included); `refusal`, when given, tells which limit, or
// kNone for a document that is simply not well formed. A document is
// decoded once to UTF-8 and the limits are counted on that text: UTF-8 or
// UTF-16 or UCS-4 as told by its first bytes, EBCDIC in the code page its
// declaration names, otherwise in the encoding its declaration names, with
// the converter libxml2 itself would use (its own or iconv's). A name no
// converter knows, bytes that are not text in their encoding, and a
// byte-order mark that contradicts the declaration are refused. The
// attribute limits hold however the attributes arrive: written in the
// document, or in the replacement text of its entities (counted when
// declared), or as declared defaults; so do the entity limits.
// `diagnostics`, when given, receives libxml2's messages.
XmlDocPtr xadesParseMemory(std::string_view xml, std::string* diagnostics = nullptr,
                           XmlRefusal* refusal = nullptr);
XmlDocPtr xadesParseMemory(std::span<const uint8_t> xml, std::string* diagnostics = nullptr,
                           XmlRefusal* refusal = nullptr);
XmlDocPtr xadesParseMemory(const uint8_t* xml, size_t length, std::string* diagnostics = nullptr,
                           XmlRefusal* refusal = nullptr);
XmlDocPtr xadesParseFile(const std::filesystem::path& path, std::string* diagnostics = nullptr);

// An XPath context over the document with "xmldsig" and "xades" registered.
XPathContextPtr xadesNewXPathContext(xmlDoc* doc);
// Evaluates an expression; none when it fails.
XPathObjectPtr xadesEval(xmlXPathContext* context, const char* expression);
// `expression` evaluated with `node` as the context node, in its own document.
XPathObjectPtr xadesEvalAt(const xmlNode* node, const char* expression);
// The node set of a result (nodes in document order), possibly empty.
std::span<xmlNode*> nodesOf(const xmlXPathObject* result);

}  // namespace vel::xades
