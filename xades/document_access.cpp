/*
 * Reads and extends the XAdES signatures of a document given as bytes: the count of top-level
 * signatures, an Object's content, the signer's certificate, the encapsulated certificates and
 * CRLs, the canonical SignatureValue and the time stamp tokens, and it checks complete references
 * and values. A byte entry parses the bytes, makes an XPath context with Open, picks signature n
 * and hands that node to an ...Of function that also serves callers holding a parsed tree. Results
 * in caller buffers follow a size rule: with no buffer or too small a size they return
 * kAccessMoreData and set *size, and the caller calls again with that size. A verification context
 * takes the parsed document only when loading succeeds.
 */
#include "xades/document_access.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "cryptolib/x509_context.h"
#include "xades/base64.h"
#include "xades/c14n_fragments.h"
#include "xades/crypto_helpers.h"
#include "xades/node_helpers.h"
#include "xades/signature_discovery.h"
#include "xades/verification.h"
#include "xades/xades_template.h"

namespace vel::xades {
namespace {

// Casts a C string to libxml's xmlChar pointer for the property and content calls below.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The context is declared after the document, so it is destroyed first and never outlives the tree
// it searches.
struct Parsed {
  XmlDocPtr doc;
  XPathContextPtr context;
};

// Parses and makes the XPath context; the codes for each failure.
uint32_t Open(const uint8_t* xml, uint32_t length, uint32_t not_parsed, uint32_t no_context,
              Parsed* p) {
  // Null or empty input reports the caller's not_parsed code without calling the parser; callers
  // pass their own pairs (32/33, 176/177, 64/65).
  if (xml == nullptr || length == 0) return not_parsed;
  p->doc = xadesParseMemory(xml, length);
  if (p->doc == nullptr) return not_parsed;
  // Returns 0 only when both the document and its context exist.
  p->context = xadesNewXPathContext(p->doc.get());
  return p->context == nullptr ? no_context : 0;
}

// The view borrows libxml's storage and is valid only while the node lives; a missing node or
// content gives an empty view.
std::string_view TextOf(const xmlNode* node) {
  return node != nullptr && node->content != nullptr
             ? std::string_view(reinterpret_cast<const char*>(node->content))
             : std::string_view();
}

// A CDATA section counts as text, so base64 written inside CDATA is still read.
bool IsText(const xmlNode* node) {
  return node != nullptr && (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE);
}

// Size rule for a text result written with its NUL: the size is the text's length.
uint32_t PutText(std::string_view text, uint8_t* out, uint32_t* size) {
  // A length that cannot be told in 32 bits together with its NUL gets kAccessMoreData without a
  // size. Example: "abc" with no buffer or *size 3 sets *size to 4; with *size 4 it writes "abc"
  // and a NUL and sets *size to 3.
  if (text.size() >= UINT32_MAX) return kAccessMoreData;
  if (out == nullptr || *size <= text.size()) {
    *size = static_cast<uint32_t>(text.size()) + 1;
    return kAccessMoreData;
  }
  // An empty view may carry a null data pointer, which memcpy must not get even with length 0.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  *size = static_cast<uint32_t>(text.size());
  return 0;
}

// Size rule for base64 text decoded into the buffer; the text's length
// bounds the decoded bytes, so a buffer of that size always holds them.
template <typename Decode>
uint32_t PutDecoded(size_t textLength, Decode decode, uint8_t* out, uint32_t* size) {
  // Example: the 8-character text "QUJDRA==" decodes to 4 bytes; *size 8 is accepted, *size 7 asks
  // for 9.
  if (textLength >= UINT32_MAX) return kAccessMoreData;
  // The *size == 0 test covers an empty text: its first call always asks for 1, so even no bytes
  // need a non-zero buffer.
  if (out == nullptr || *size < textLength || *size == 0) {
    *size = static_cast<uint32_t>(textLength) + 1;
    return kAccessMoreData;
  }
  std::vector<uint8_t> bytes;
  // Decoding runs only after the buffer passes, so text that is not base64 gives kAccessMoreData
  // on the sizing call and kAccessInvalidData only on the second.
  if (decode(&bytes) != kBase64Ok) return kAccessInvalidData;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  *size = static_cast<uint32_t>(bytes.size());
  return 0;
}

// The overload for text decoded as it stands, here the certificate's base64.
uint32_t PutDecoded(std::string_view text, uint8_t* out, uint32_t* size) {
  return PutDecoded(
      text.size(), [&](std::vector<uint8_t>* bytes) { return base64Decode(text, bytes); }, out, size);
}

// The values of the signature's own unsigned signature properties: the
// `leaf` children of the one element that `path` names below them, in
// document order; nodes without text or with bytes that do not decode are
// skipped.
template <typename Context, typename Make>
std::vector<std::shared_ptr<const Context>> ValuesOf(const xmlNode* signature,
                                                     std::initializer_list<const char*> path,
                                                     const char* leaf, Make make) {
  std::vector<std::shared_ptr<const Context>> list;
  const xmlNode* holder = unsignedSignaturePropertiesOf(signature);
  // Each name in path goes one level deeper, e.g. RevocationValues, then CRLValues.
  for (const char* name : path) holder = soleChild(holder, kXadesNs, name);
  for (xmlNode* node = holder != nullptr ? holder->children : nullptr; node != nullptr;
       node = node->next) {
    // A leaf whose first child is not text (an element, or no child at all) is skipped rather than
    // failing the list.
    if (!isXades(node, leaf) || !IsText(node->children)) continue;
    std::vector<uint8_t> der;
    if (base64Decode(TextOf(node->children), &der) != kBase64Ok) continue;
    // make yields none for bytes that are not one certificate or CRL, so such values are left out
    // and the list keeps only usable contexts.
    if (auto value = make(der.data(), der.size())) list.push_back(std::move(value));
  }
  return list;
}

// The XPath context lives only for the lookup; the returned node belongs to doc and stays valid as
// long as doc does.
xmlNode* RootSignature(xmlDoc* doc, int n) {
  if (doc == nullptr) return nullptr;
  XPathContextPtr context = xadesNewXPathContext(doc);
  return context != nullptr ? rootSignatureAt(context.get(), n) : nullptr;
}

// True when the user's "Root" or "CA" store holds exactly this certificate.
bool InUserAnchorStore(const platform::CertContext& cert) {
  // The Root store is tried before CA; a store that cannot be opened is passed over, so only
  // failure to find the certificate in either returns false.
  for (const char* name : {"Root", "CA"}) {
    std::unique_ptr<platform::CertStore> store;
    if (platform::CertStore::Open(platform::kStoreCurrentUser, name, &store) != 0) continue;
    // CERT_FIND_EXISTING with the certificate itself as the parameter asks for this certificate,
    // not one with a similar name or key.
    const crypto::FindParameter same{&cert};
    if (crypto::FindCertificateInStore(*store, 0, 0, crypto::CERT_FIND_EXISTING, same, nullptr))
      return true;
  }
  return false;
}

platform::CertPtr SignerOf(const XadesSignContext& entry) {
  // None when the stored bytes are not a certificate; embeddedValuesPath then returns
  // kNoSignerCertificate.
  return xadesCertCreate(entry.certificateBytes.data(), entry.certificateBytes.size());
}

// The signature's own unsigned properties of these kinds: the children of
// its one UnsignedSignatureProperties, in document order. Never a property of
// a counter-signature, of another Object or of an element that only looks
// like one.
std::vector<xmlNode*> OwnProperties(const xmlNode* signature,
                                    std::initializer_list<std::string_view> kinds) {
  std::vector<xmlNode*> found;
  // An element that holds the signature (a root over it) stands for it.
  if (signature != nullptr && !isDsig(signature, "Signature"))
    signature = soleChild(signature, kXmlDsigNs, "Signature");
  // Only the one UnsignedSignatureProperties of this signature is searched, which keeps
  // counter-signatures' properties out.
  const xmlNode* properties = unsignedSignaturePropertiesOf(signature);
  for (xmlNode* c = properties != nullptr ? properties->children : nullptr; c != nullptr;
       c = c->next) {
    for (const std::string_view kind : kinds) {
      // The break adds a child once even if it matched more than one of kinds.
      if (isXades(c, kind)) {
        found.push_back(c);
        break;
      }
    }
  }
  return found;
}

// The first child of the property that holds its token: the
// EncapsulatedTimeStamp, or else (when allowed) the XMLTimeStamp.
xmlNode* TokenElementOf(const xmlNode* property, bool xmlForm) {
  // The outer loop is over names, so an EncapsulatedTimeStamp anywhere among the children wins
  // over an XMLTimeStamp that comes before it; XMLTimeStamp is sought only when none exists and
  // xmlForm is set.
  for (const char* name : {"EncapsulatedTimeStamp", "XMLTimeStamp"}) {
    for (xmlNode* c = property->children; c != nullptr; c = c->next)
      if (isXades(c, name)) return c;
    if (!xmlForm) break;
  }
  return nullptr;
}

std::optional<std::string> TokenText(const xmlNode* signature, int* encoding, int k,
                                     std::initializer_list<std::string_view> kinds, bool xmlForm) {
  // k counts the matching properties in document order across all kinds together. Example:
  // children SigAndRefsTimeStamp then RefsOnlyTimeStamp give the SigAndRefs token for k = 0 and
  // the RefsOnly token for k = 1.
  if (k < 0) return std::nullopt;
  const std::vector<xmlNode*> properties = OwnProperties(signature, kinds);
  if (static_cast<size_t>(k) >= properties.size()) return std::nullopt;
  xmlNode* node = TokenElementOf(properties[static_cast<size_t>(k)], xmlForm);
  if (node == nullptr) return std::nullopt;
  // Without an Encoding attribute *encoding is left as the caller set it.
  if (encoding != nullptr) {
    if (const auto value = getNodeProp(node, "Encoding"))
      *encoding = *value == kEncodingDer ? kTokenEncodingDer : kTokenEncodingOther;
  }
  // xmlNodeGetContent joins the text of all descendants; a null result becomes "", so an empty
  // token element still yields a value rather than none.
  XmlCharPtr text(xmlNodeGetContent(node));
  return std::string(text != nullptr ? reinterpret_cast<const char*>(text.get()) : "");
}

}  // namespace

// Counts only the signatures that topLevelSignatureCount sees; a document that does not parse
// gives kSignatureCountNotParsed.
uint32_t getSignatureCount(const uint8_t* xml, uint32_t length, int* count) {
  LibxmlDiagnostics quiet;
  if (xml == nullptr || length == 0) return kSignatureCountNotParsed;
  XmlDocPtr doc = xadesParseMemory(xml, length);
  return doc != nullptr ? signatureCountOf(doc.get(), count) : kSignatureCountNotParsed;
}

uint32_t getObjectContent(const uint8_t* xml, uint32_t length, uint8_t* out, uint32_t* size, int n,
                          int m) {
  LibxmlDiagnostics quiet;
  // 87 when there is nowhere to report a size.
  if (size == nullptr) return 87;
  Parsed p;
  if (const uint32_t err = Open(xml, length, 32, 33, &p)) return err;
  // Object m of signature n by position (0: its second Object), as it states itself.
  const auto parts = signatureParts(topLevelSignatureAt(p.context.get(), n));
  // m + 1 must index an existing Object. Example: m = 0 reads objects[1]; a signature with a
  // single Object finds nothing, and getObjectContentOf then returns 34.
  const bool found = parts && m >= 0 && static_cast<size_t>(m) + 1 < parts->objects.size();
  return getObjectContentOf(found ? parts->objects[static_cast<size_t>(m) + 1] : nullptr, ObjectReading::kAsStated,
                            out, size);
}

// Decodes the whole text content of target, descendants included, as one base64 text.
int base64TransformOutput(const xmlNode* target, std::vector<uint8_t>* bytes) {
  return base64Decode(std::string_view(textContent(target)), bytes);
}

// Decoded either because the caller asks for the transform's reading or because the Object's
// Encoding attribute equals kBase64Transform.
bool readsDecoded(const xmlNode* object, ObjectReading reading) {
  return reading == ObjectReading::kBase64Transform ||
         getNodeProp(object, "Encoding").value_or("") == kBase64Transform;
}

uint32_t getObjectContentOf(const xmlNode* object, ObjectReading reading, uint8_t* out, uint32_t* size,
                            int method) {
  LibxmlDiagnostics quiet;
  if (size == nullptr) return 87;
  if (object == nullptr) return 34;
  // Shown is exactly what the Object's digest covers, never a part of it.
  XmlCharPtr characters(xmlNodeGetContent(object));
  const std::string_view text =
      characters != nullptr ? std::string_view(reinterpret_cast<const char*>(characters.get())) : std::string_view();
  // base64: the whole text decoded, as the base64 transform reads it.
  if (readsDecoded(object, reading))
    return PutDecoded(
        text.size(), [&](std::vector<uint8_t>* bytes) { return base64TransformOutput(object, bytes); }, out, size);
  // An Object with no children counts as character data and gives an empty text, which needs a
  // one-byte buffer for its NUL.
  bool characterData = true;
  for (const xmlNode* c = object->children; c != nullptr && characterData; c = c->next)
    characterData = IsText(c) || c->type == XML_COMMENT_NODE;
  // Text: all its character data in order; comments are no part of it.
  if (characterData) return PutText(text, out, size);
  // Elements (or anything else): what the Object holds, in canonical form.
  const std::optional<std::string> canonical = contentInPlaceC14N(object, method);
  if (!canonical) return 34;
  return PutText(*canonical, out, size);
}

uint32_t getSignatureCertificate(const uint8_t* xml, uint32_t length, uint8_t* out, uint32_t* size,
                                 int n) {
  LibxmlDiagnostics quiet;
  if (size == nullptr) return 87;
  Parsed p;
  if (const uint32_t err = Open(xml, length, 32, 33, &p)) return err;
  // The certificate verification reads, by the same selector.
  const xmlNode* node = verifyingCertificateOf(topLevelSignatureAt(p.context.get(), n));
  // 66 when the signature has no certificate for verification, 51 when its first child is not
  // text.
  if (node == nullptr) return 66;
  if (!IsText(node->children)) return 51;
  return PutDecoded(TextOf(node->children), out, size);
}

platform::CertPtr getSignerCertContext(const uint8_t* xml, uint32_t length, int n) {
  uint32_t size = 0;
  // The first call has no buffer, so it returns kAccessMoreData with *size set to the base64
  // length plus one and never decodes; any other code means there is no certificate to read.
  if (getSignatureCertificate(xml, length, nullptr, &size, n) != kAccessMoreData) return nullptr;
  std::vector<uint8_t> der(size);
  // After the second call size holds the decoded byte count, so xadesCertCreate gets exactly the
  // DER and not the rest of the larger buffer.
  if (getSignatureCertificate(xml, length, der.data(), &size, n) != 0) return nullptr;
  return xadesCertCreate(der.data(), size);
}

std::vector<platform::CertPtr> getEncapsulatedCertificates(xmlDoc* doc, int n) {
  return getEncapsulatedCertificatesOf(RootSignature(doc, n));
}

std::vector<platform::CertPtr> getEncapsulatedCertificatesOf(const xmlNode* signature) {
  return ValuesOf<platform::CertContext>(signature, {"CertificateValues"}, "EncapsulatedX509Certificate",
                                         xadesCertCreate);
}

std::vector<platform::CertPtr> getEncapsulatedCertificatesXml(const uint8_t* xml, uint32_t length,
                                                              int n) {
  LibxmlDiagnostics quiet;
  // A document that fails to parse gives a null doc, which RootSignature turns into no signature.
  if (xml == nullptr || length == 0) return {};
  XmlDocPtr doc = xadesParseMemory(xml, length);
  return getEncapsulatedCertificates(doc.get(), n);
}

std::vector<platform::CrlPtr> getEncapsulatedCrls(xmlDoc* doc, int n) {
  return getEncapsulatedCrlsOf(RootSignature(doc, n));
}

std::vector<platform::CrlPtr> getEncapsulatedCrlsOf(const xmlNode* signature) {
  return ValuesOf<platform::CrlContext>(signature, {"RevocationValues", "CRLValues"},
                                        "EncapsulatedCRLValue", xadesCrlCreate);
}

std::vector<platform::CrlPtr> getEncapsulatedCrlsXml(const uint8_t* xml, uint32_t length, int n) {
  LibxmlDiagnostics quiet;
  if (xml == nullptr || length == 0) return {};
  // The parsed document is freed when this function returns.
  XmlDocPtr doc = xadesParseMemory(xml, length);
  return getEncapsulatedCrls(doc.get(), n);
}

uint32_t getSignatureValueC14N(const uint8_t* xml, uint32_t length, uint8_t* out, uint32_t* size,
                               int n) {
  LibxmlDiagnostics quiet;
  if (size == nullptr) return 87;
  Parsed p;
  if (const uint32_t err = Open(xml, length, 176, 177, &p)) return err;
  return getSignatureValueC14NOf(topLevelSignatureAt(p.context.get(), n), out, size);
}

uint32_t getSignatureValueC14NOf(const xmlNode* signature, uint8_t* out, uint32_t* size) {
  LibxmlDiagnostics quiet;
  if (size == nullptr) return 87;
  if (signature == nullptr) return 178;
  const auto text = signatureValueC14N(signature);
  // 178 when there is no signature, 187 when no canonical text can be made.
  if (!text) return 187;
  if (text->size() >= UINT32_MAX) return kAccessMoreData;
  // Like PutText the buffer must exceed the text's length, but no NUL is written and *size ends as
  // the text's length.
  if (out == nullptr || *size <= text->size()) {
    *size = static_cast<uint32_t>(text->size()) + 1;
    return kAccessMoreData;
  }
  std::memcpy(out, text->data(), text->size());
  *size = static_cast<uint32_t>(text->size());
  return 0;
}

uint32_t xadesAddSignatureTimeStamp(const uint8_t* xml, uint32_t length, const uint8_t* token,
                                    uint32_t token_length, uint8_t* out, uint32_t* size, int n) {
  LibxmlDiagnostics quiet;
  if (size == nullptr) return 87;
  Parsed p;
  if (const uint32_t err = Open(xml, length, 176, 177, &p)) return err;
  // Checked after parsing, so a document that does not parse reports 176 or 177 even when the
  // token is missing too.
  if (token == nullptr || token_length == 0) return 187;
  xmlNode* signature = rootSignatureAt(p.context.get(), n);
  if (signature == nullptr) return 191;
  // Where every reader takes the signature's time stamps from.
  xmlNode* place = unsignedSignaturePropertiesOf(signature);
  if (place == nullptr) {
    xmlNode* qualifying = qualifyingPropertiesOf(signature);
    if (qualifying == nullptr) return 191;
    // Both levels are made only where neither exists: another one beside an
    // existing one would hide both from the readers.
    for (xmlNode* c = qualifying->children; c != nullptr; c = c->next)
      if (isXades(c, "UnsignedProperties")) return 191;
    // The UnsignedProperties and UnsignedSignatureProperties levels are created together, as both
    // are known to be absent here.
    xmlNode* unsigned_props =
        xadeAddNewChild(qualifying, "UnsignedProperties", nullptr, nullptr, nullptr);
    place = unsigned_props != nullptr
                ? xadeAddNewChild(unsigned_props, "UnsignedSignatureProperties", nullptr, nullptr,
                                  nullptr)
                : nullptr;
    if (place == nullptr) return 187;
  }
  xmlNode* stamp = xadeAddNewChild(place, "SignatureTimeStamp", nullptr, nullptr, nullptr);
  xmlNode* encapsulated =
      stamp != nullptr ? xadeAddNewChild(stamp, "EncapsulatedTimeStamp", nullptr, nullptr, nullptr)
                       : nullptr;
  // The Encoding attribute marks the token as DER; 187 if any created node or the attribute is
  // missing.
  if (encapsulated == nullptr ||
      xmlNewProp(encapsulated, X("Encoding"), X(kEncodingDer)) == nullptr)
    return 187;
  // The token's bytes are written into the element as base64 text.
  const std::string text = base64Encode(std::span(token, token_length));
  xmlNodeAddContentLen(encapsulated, X(text.c_str()), static_cast<int>(text.size()));

  xmlChar* mem = nullptr;
  int mem_length = 0;
  // The whole changed document is serialised in UTF-8, not only the new property.
  xmlDocDumpMemoryEnc(p.doc.get(), &mem, &mem_length, "UTF-8");
  XmlCharPtr serialised(mem);
  if (serialised == nullptr) return 187;
  const uint64_t need = static_cast<uint64_t>(mem_length);
  // The size must exceed the output's length. Example: *size 0 and 5000 bytes of output ask for
  // 6024; the next call rebuilds the same document and fits.
  if (out == nullptr || need >= *size) {
    const uint64_t asked = static_cast<uint64_t>(*size) + need + 1024;
    // A request that cannot be told in 32 bits is reported as 187 instead of kAccessMoreData.
    if (asked > UINT32_MAX) return 187;
    *size = static_cast<uint32_t>(asked);
    return kAccessMoreData;
  }
  // The output carries no NUL; *size becomes its byte length.
  std::memcpy(out, mem, static_cast<size_t>(mem_length));
  *size = static_cast<uint32_t>(mem_length);
  return 0;
}

uint32_t findSignatureByCertificate(const uint8_t* xml, uint32_t length,
                                    const platform::CertContext* cert, int* index) {
  LibxmlDiagnostics quiet;
  if (cert == nullptr) return 87;
  Parsed p;
  if (const uint32_t err = Open(xml, length, 64, 65, &p)) return err;
  // The X509Certificate elements of a root Signature are tried first, and only when there are none
  // those of Signatures one level below the root.
  XPathObjectPtr result =
      xadesEval(p.context.get(),
                "/xmldsig:Signature/xmldsig:KeyInfo/xmldsig:X509Data/xmldsig:X509Certificate");
  if (nodesOf(result.get()).empty())
    result =
        xadesEval(p.context.get(),
                  "/*/xmldsig:Signature/xmldsig:KeyInfo/xmldsig:X509Data/xmldsig:X509Certificate");
  const auto nodes = nodesOf(result.get());
  if (nodes.empty()) return 66;
  const auto want = cert->der();
  // The index returned is the position of the matching X509Certificate node in this list, so a
  // Signature with several certificates moves the positions of those after it.
  for (size_t i = 0; i < nodes.size(); ++i) {
    XmlCharPtr text(xmlNodeGetContent(nodes[i]));
    std::vector<uint8_t> der;
    // A node with no text or text that is not base64 is skipped, not reported.
    if (text == nullptr ||
        base64Decode(reinterpret_cast<const char*>(text.get()), &der) != kBase64Ok)
      continue;
    // Equal only when the DER bytes match the given certificate's DER exactly.
    if (der.size() == want.size() && std::equal(der.begin(), der.end(), want.begin())) {
      if (index != nullptr) *index = static_cast<int>(i);
      return 0;
    }
  }
  // With no match *index is set to 0 and 69 returned.
  if (index != nullptr) *index = 0;
  return 69;
}

LoadedContextPtr xadesLoadDocument(const uint8_t* xml, uint32_t length) {
  LibxmlDiagnostics quiet;
  if (xml == nullptr || length == 0) return nullptr;
  XmlDocPtr doc = xadesParseMemory(xml, length);
  // On failure the XmlDocPtr here still owns the document and frees it on return.
  return doc != nullptr ? xadesLoadParsed(doc) : nullptr;
}

LoadedContextPtr xadesLoadParsed(XmlDocPtr& doc) {
  LibxmlDiagnostics quiet;
  if (doc == nullptr) return nullptr;
  // The verification context is made with nullptr passed for its schema.
  LoadedContextPtr ctx(xadesVerifyContextLoadSchema(nullptr));
  if (ctx == nullptr) return nullptr;
  ctx->document = doc.get();
  // Signatures are loaded before counter-signatures are linked to them; either failure ends the
  // load.
  if (xadesLoadSignatures(ctx.get(), ctx->document) != 0 || xadesLinkCounterSignatures(ctx.get()) != 0) {
    // Clearing the context's pointer leaves the document with the caller's XmlDocPtr alone when
    // the context is destroyed.
    ctx->document = nullptr;  // still the caller's
    return nullptr;
  }
  (void)doc.release();  // the context's from here on
  return ctx;
}

// 193 when no context can be made, 194 when the count fails; *count is written only on success.
uint32_t signatureCountOf(xmlDoc* doc, int* count) {
  XPathContextPtr context = xadesNewXPathContext(doc);
  if (context == nullptr) return 193;
  const int found = topLevelSignatureCount(context.get());
  if (found < 0) return 194;
  if (count != nullptr) *count = found;
  return 0;
}

uint32_t embeddedValuesPath(const platform::CertPtr& signer, const xmlNode* signature,
                            crypto::CertChainPtr* chain) {
  if (signer == nullptr) return kNoSignerCertificate;
  LibxmlDiagnostics quiet;
  const auto certificates = getEncapsulatedCertificatesOf(signature);
  const auto crls = getEncapsulatedCrlsOf(signature);
  // The path runs from the signer through the signature's own encapsulated certificates and CRLs;
  // failing verification gives kEmbeddedPathFailed.
  crypto::CertPathNode tree(signer);
  tree.BuildFromLists(certificates, crls);
  if (tree.Verify() != 0) return kEmbeddedPathFailed;
  crypto::CertChainPtr path = tree.ToChainContext();
  if (path == nullptr || path->chains.empty() || path->chains[0].elements.empty())
    return kEmbeddedPathFailed;
  // The last element of the first chain is the top of the path, and it has to be in the user's
  // Root or CA store.
  const platform::CertPtr& top = path->chains[0].elements.back().certificate;
  if (top == nullptr || !InUserAnchorStore(*top)) return kEmbeddedPathFailed;
  // The chain is handed out only on success, so on any failure the caller's chain stays as it was.
  if (chain != nullptr) *chain = std::move(path);
  return 0;
}

uint32_t xadesVerifyCertificateRefs(const uint8_t* xml, uint32_t length, int n,
                                    bool useEmbeddedValues) {
  LibxmlDiagnostics quiet;
  // The loaded context is a temporary that lives until the end of this statement, so it is
  // destroyed after verification.
  return verifyCertificateRefsOf(xadesLoadDocument(xml, length).get(), n, useEmbeddedValues);
}

uint32_t verifyCertificateRefsOf(XadesVerifyContext* ctx, int n, bool useEmbeddedValues) {
  // A negative index means signature n has no entry, reported as kVerifyNotAcceptable.
  const int index = topSignatureIndex(ctx, n);
  if (index < 0) return kVerifyNotAcceptable;
  const XadesSignContext& entry = *ctx->signatures[index];
  crypto::CertChainPtr chain;
  if (useEmbeddedValues) {
    // With embedded values the path must verify first, and its chain then goes to
    // xadesVerifyForms; otherwise the chain stays null.
    if (const uint32_t rc = embeddedValuesPath(SignerOf(entry), entry.signature, &chain)) return rc;
  }
  return xadesVerifyForms(ctx, ctx->document, chain.get(), n, -1, kVerifyCompleteRefs);
}

uint32_t xadesVerifyValues(const uint8_t* xml, uint32_t length, int n) {
  LibxmlDiagnostics quiet;
  return verifyValuesOf(xadesLoadDocument(xml, length).get(), n);
}

uint32_t verifyValuesOf(XadesVerifyContext* ctx, int n) {
  const int index = topSignatureIndex(ctx, n);
  if (index < 0) return kVerifyNotAcceptable;
  const XadesSignContext& entry = *ctx->signatures[index];
  // The embedded path must verify, but its chain is dropped: xadesVerifyForms gets nullptr here.
  if (const uint32_t rc = embeddedValuesPath(SignerOf(entry), entry.signature)) return rc;
  return xadesVerifyForms(ctx, ctx->document, nullptr, n, -1, kVerifyValuesWithRefs);
}

// Collects one element kind from every own SignatureTimeStamp. Example: one stamp with an
// EncapsulatedTimeStamp and another with an XMLTimeStamp yields just the EncapsulatedTimeStamp;
// XMLTimeStamp elements count only when no EncapsulatedTimeStamp exists at all.
std::optional<TimeStampNodes> getSignatureTimeStampNodes(const xmlNode* signature) {
  const std::vector<xmlNode*> stamps = OwnProperties(signature, {"SignatureTimeStamp"});
  for (const char* name : {"EncapsulatedTimeStamp", "XMLTimeStamp"}) {
    TimeStampNodes found;
    for (const xmlNode* stamp : stamps)
      for (xmlNode* c = stamp->children; c != nullptr; c = c->next)
        if (isXades(c, name)) found.nodes.push_back(c);
    if (!found.nodes.empty()) return found;
  }
  return std::nullopt;
}

std::optional<std::string> getSignatureTimeStampToken(const xmlNode* signature, int* encoding,
                                                      int k) {
  // Token k of the signature's own SignatureTimeStamp properties; an XML time stamp is accepted.
  return TokenText(signature, encoding, k, {"SignatureTimeStamp"}, true);
}

std::optional<std::string> getRefsTimeStampToken(const xmlNode* signature, int* encoding, int k) {
  // RefsOnlyTimeStamp and SigAndRefsTimeStamp share one count k, in document order.
  return TokenText(signature, encoding, k, {"RefsOnlyTimeStamp", "SigAndRefsTimeStamp"}, true);
}

std::optional<std::string> getArchiveTimeStampToken(const xmlNode* signature, int* encoding,
                                                    int k) {
  // Archive time stamps are read only from an EncapsulatedTimeStamp; xmlForm false skips any
  // XMLTimeStamp.
  return TokenText(signature, encoding, k, {"ArchiveTimeStamp"}, false);
}

}  // namespace vel::xades
