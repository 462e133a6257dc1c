#include "xades/verification.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "xades/base64.h"
#include "xades/c14n_fragments.h"
#include "xades/crypto_helpers.h"
#include "xades/document_access.h"
#include "xades/engine_messages.h"
#include "xades/form_checks.h"
#include "xades/node_helpers.h"
#include "xades/signature_discovery.h"
#include "xades/signed_properties.h"

namespace vel::xades {

int isDecimalInteger(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '+' || *p == '-') ++p;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
  }
  return 0;
}

int rewriteSerialNumbers(xmlDoc* doc) {
  XPathContextPtr xpath = xadesNewXPathContext(doc);
  if (!xpath) return -11;
  for (const char* expression : {"//xmldsig:X509SerialNumber", "//xades:Number"}) {
    XPathObjectPtr found = xadesEval(xpath.get(), expression);
    if (!found) return -3;
    for (xmlNode* node : nodesOf(found.get())) {
      XmlCharPtr text(xmlNodeGetContent(node));
      // The schema's integer type collapses white space: line breaks and
      // blanks around the digits are no part of the number.
      const std::string digits(
          trimmedXmlSpace(text != nullptr ? reinterpret_cast<const char*>(text.get()) : ""));
      if (isDecimalInteger(digits.c_str()) != 0) return -5;
      // libxml2 limits integers to 24 digits; the value was checked above.
      xmlNodeSetContent(node, BAD_CAST "1");
    }
  }
  return 0;
}

int checkQualifyingPropertiesSchema(xmlSchemaValidCtxt* validation, xmlDoc* doc) {
  if (validation == nullptr || doc == nullptr) return -11;
  XPathContextPtr xpath = xadesNewXPathContext(doc);
  if (!xpath) return -11;
  XPathObjectPtr found = xadesEval(xpath.get(), "//xmldsig:Signature/xmldsig:Object/xades:QualifyingProperties");
  auto nodes = nodesOf(found.get());
  if (nodes.empty()) return -3;
  return checkQualifyingPropertiesOf(validation, nodes.front());
}

int checkQualifyingPropertiesOf(xmlSchemaValidCtxt* validation, const xmlNode* qualifyingProperties) {
  if (validation == nullptr) return -11;
  if (qualifyingProperties == nullptr) return -3;
  XmlDocPtr copy = copyAsNewDocument(qualifyingProperties);
  if (!copy) return -11;
  if (int rc = rewriteSerialNumbers(copy.get()); rc != 0) return rc;
  return xmlSchemaValidateDoc(validation, copy.get()) == 0 ? 0 : -4;
}

namespace {

constexpr std::string_view kXades111Ns = "http://uri.etsi.org/01903/v1.1.1#";
constexpr std::string_view kXades122Ns = "http://uri.etsi.org/01903/v1.2.2#";
constexpr std::string_view kXades141Ns = "http://uri.etsi.org/01903/v1.4.1#";

std::string_view namespaceOf(const xmlNode* element) {
  return element->ns != nullptr && element->ns->href != nullptr
             ? std::string_view(reinterpret_cast<const char*>(element->ns->href))
             : std::string_view();
}

// The version one element of qualifying properties belongs to: 0 for
// XAdES 1.3.2 (or no XAdES namespace at all), else the status to give.
uint32_t versionOfElement(const xmlNode* element) {
  const std::string_view ns = namespaceOf(element);
  if (ns == kXades111Ns || ns == kXades122Ns) return kVerifyOlderXadesForm;
  if (ns == kXades141Ns) return kVerifyNewerXadesForm;
  if (ns == kXadesNs) {
    const std::string_view name(reinterpret_cast<const char*>(element->name));
    if (name.ends_with("V2")) return kVerifyNewerXadesForm;
  }
  return 0;
}

}  // namespace

uint32_t xadesVersionStatus(const xmlNode* signature) {
  const auto parts = signatureParts(signature);
  if (!parts) return 0;
  uint32_t status = 0;
  for (const xmlNode* object : parts->objects) {
    for (const xmlNode* c = object->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || c->name == nullptr ||
          std::string_view(reinterpret_cast<const char*>(c->name)) != "QualifyingProperties")
        continue;
      // Every element inside, walked without recursion; an older form
      // anywhere says older, whatever else stands beside it.
      for (const xmlNode* n = c; n != nullptr;) {
        if (const uint32_t found = versionOfElement(n); found != 0) {
          if (found == kVerifyOlderXadesForm) return found;
          status = found;
        }
        const xmlNode* next = xmlFirstElementChild(const_cast<xmlNode*>(n));
        while (next == nullptr && n != c) {
          next = xmlNextElementSibling(const_cast<xmlNode*>(n));
          if (next == nullptr) n = n->parent;
        }
        n = next;
      }
    }
  }
  return status;
}

int topSignatureIndex(const XadesVerifyContext* ctx, int i) {
  if (ctx == nullptr || i < 0 || i >= ctx->count) return -1;
  int seen = 0;
  for (int k = 0; k < ctx->count && k < static_cast<int>(ctx->signatures.size()); ++k) {
    if (ctx->signatures[k] && ctx->signatures[k]->parent == nullptr) {
      if (seen == i) return k;
      ++seen;
    }
  }
  return -1;
}

int counterSignatureIndex(const XadesVerifyContext* ctx, int top, int j) {
  if (ctx == nullptr || top < 0 || top >= ctx->count || j < 0) return -1;
  const int count = std::min(ctx->count, static_cast<int>(ctx->signatures.size()));
  const XadesSignContext* parent = ctx->signatures[top].get();
  // Whether the record lies below the top-level signature at a deeper level
  // than its direct counter-signatures; the walk up is bounded, whatever the
  // links say.
  const auto deeper = [&](const XadesSignContext* e) {
    if (e == nullptr || e->parent == nullptr || e->parent == parent) return false;
    int steps = 0;
    for (const XadesSignContext* p = e->parent; p != nullptr && steps < count; p = p->parent, ++steps)
      if (p == parent) return true;
    return false;
  };
  int seen = 0;
  for (const bool direct : {true, false}) {
    for (int k = 0; k < count; ++k) {
      const XadesSignContext* e = ctx->signatures[k].get();
      if (e == nullptr || (direct ? e->parent != parent : !deeper(e))) continue;
      if (seen == j) return k;
      ++seen;
    }
  }
  return -1;
}

namespace {

const EVP_MD* rsaDigestOfUri(std::string_view uri) {
  if (uri == kRsaSha1) return EVP_sha1();
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256") return EVP_sha256();
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384") return EVP_sha384();
  if (uri == "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512") return EVP_sha512();
  return nullptr;
}

xmlNode* nextElement(xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

// The transforms of a reference: none, or exactly one base64 transform.
// Anything else (enveloped signature, XPath, a canonicalisation, an unknown
// or misspelt identifier) is a transform the engine cannot apply:
// unsupported, never "changed".
int ReadTransforms(const xmlNode* transforms, bool* base64) {
  int count = 0;
  for (const xmlNode* t = transforms->children; t != nullptr; t = t->next) {
    if (t->type == XML_TEXT_NODE || t->type == XML_COMMENT_NODE) continue;
    if (!isElement(t, kXmlDsigNs, "Transform") ||
        getNodeProp(t, "Algorithm").value_or("") != kBase64Transform || ++count > 1)
      return kRefDigestUnsupported;
  }
  *base64 = count == 1;
  return 0;
}

// How the reference reads its target (through the base64 transform or
// canonically), and the element after its Transforms in *next when asked
// (-2 when there is none).
int ReadingOf(const xmlNode* ref, bool* base64, xmlNode** next = nullptr) {
  xmlNode* child = nextElement(ref->children);
  if (child == nullptr) return -2;
  *base64 = false;
  if (isDsig(child, "Transforms")) {
    if (const int rc = ReadTransforms(child, base64); rc != 0) return rc;
    child = nextElement(child->next);
  }
  if (next != nullptr) *next = child;
  return 0;
}

// How a reference reads its target, and the DigestValue its digest is
// compared with.
struct PlannedReference {
  ReferenceReading reading;
  const xmlNode* value = nullptr;
};

// Reference r of the entry, read up to its DigestValue without touching its
// target: 0, or the code that settles it (kRefDigestUnsupported, -2, -4).
int PlanReference(const XadesSignContext& entry, size_t r, PlannedReference* plan) {
  xmlNode* ref = entry.references[r];
  xmlNode* target = r < entry.targets.size() ? entry.targets[r] : nullptr;
  // A canonicalisation the engine does not know: the digests and the
  // signature value cannot be formed as the signer formed them.
  if (entry.c14nMethod < 0) return kRefDigestUnsupported;
  // No target: a URI outside the document (or the whole document, for an
  // enveloped signature). What it names cannot be read here, so it is never
  // checked against something else.
  if (target == nullptr) return kRefDigestUnsupported;
  bool base64 = false;
  xmlNode* child = nullptr;
  if (const int rc = ReadingOf(ref, &base64, &child); rc != 0) {
    if (rc == kRefDigestUnsupported) xadesPrint("generateDigests\nBrak obslugi Transform\n");
    return rc;
  }
  if (!isDsig(child, "DigestMethod")) return -2;
  // An absent or unknown algorithm is not guessed: unsupported, never "changed".
  auto algorithm = getNodeProp(child, "Algorithm");
  const EVP_MD* md = algorithm ? digestMethodOf(*algorithm) : nullptr;
  if (md == nullptr) return kRefDigestUnsupported;
  xmlNode* value = nextElement(child->next);
  if (!isDsig(value, "DigestValue")) return -4;
  *plan = {{target, base64, referenceC14nMethod(entry.c14nMethod), md}, value};
  return 0;
}

// The references of the entries: every one read up to its DigestValue, the
// work of all of them admitted (or refused) before any target is read, then
// each digest compared. 0; the first code of a reference that does not
// verify; else kRefDigestOverBudget, or kRefDigestUnsupported when one
// cannot be followed.
int CheckReferences(ReferenceWork& work, std::span<XadesSignContext* const> entries) {
  // A reference that does not verify outweighs one that cannot be followed,
  // wherever each stands.
  int unsupported = 0;
  std::vector<PlannedReference> plans;
  for (const XadesSignContext* entry : entries) {
    for (size_t r = 0; r < entry->references.size(); ++r) {
      PlannedReference plan;
      const int rc = PlanReference(*entry, r, &plan);
      if (rc == kRefDigestUnsupported)
        unsupported = rc;
      else if (rc != 0)
        return rc;
      else
        plans.push_back(plan);
    }
  }
  std::vector<ReferenceReading> readings;
  for (const PlannedReference& p : plans) readings.push_back(p.reading);
  if (!work.Admit(readings)) return kRefDigestOverBudget;
  for (const PlannedReference& p : plans) {
    const std::optional<std::string> computed = work.Digest(p.reading);
    if (!computed) return -5;
    // base64 text may be wrapped (xmlsec1 breaks lines at 64 characters):
    // whitespace is no part of the value; nothing else is tolerated.
    std::string written = textContent(p.value);
    std::erase_if(written, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (written != *computed) return -5;
  }
  return unsupported;
}

constexpr char kBadStructure[] = "xadesValidateCheckSignature\nNiepoprawna struktura dokumentu\n";

int verifyRsa(std::span<const uint8_t> data, std::span<const uint8_t> signature,
              const std::vector<uint8_t>& certDer, const EVP_MD* md) {
  const unsigned char* p = certDer.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())),
                                                    X509_free);
  if (!cert) return 13;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return -4;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) != 1) return -4;
  return EVP_DigestVerify(mctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1 ? 0 : -1;
}

}  // namespace

namespace {

// More certificates than any KeyInfo lists for its signer's path: beyond
// them no key is tried against the signature value.
constexpr size_t kMaxKeysTried = 32;

// Whether the key of the DER certificate verifies the signature's value over
// its canonical SignedInfo (made once, on the first call).
class ValueCheck {
 public:
  explicit ValueCheck(const SignatureParts& parts) : parts_(parts) {}
  bool VerifiedBy(const std::vector<uint8_t>& der) {
    if (!prepared_) Prepare();
    if (md_ == nullptr) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c14n_->data());
    return verifyRsa(std::span<const uint8_t>(bytes, c14n_->size()), value_, der, md_) == 0;
  }

 private:
  void Prepare() {
    prepared_ = true;
    const xmlNode* method = soleChild(parts_.signedInfo, kXmlDsigNs, "CanonicalizationMethod");
    const xmlNode* signatureMethod = soleChild(parts_.signedInfo, kXmlDsigNs, "SignatureMethod");
    const int c14n = c14nMethodOfAlgorithm(method ? getNodeProp(method, "Algorithm").value_or("") : "");
    const auto algorithm = signatureMethod ? getNodeProp(signatureMethod, "Algorithm") : std::nullopt;
    if (c14n < 0 || !algorithm || parts_.signatureValue == nullptr ||
        base64Decode(std::string_view(textContent(parts_.signatureValue)), &value_) != 0)
      return;
    c14n_ = elementInPlaceC14N(parts_.signedInfo, c14n);
    if (c14n_) md_ = rsaDigestOfUri(*algorithm);
  }

  const SignatureParts& parts_;
  bool prepared_ = false;
  Fragment c14n_;
  std::vector<uint8_t> value_;
  const EVP_MD* md_ = nullptr;
};

}  // namespace

xmlNode* verifyingCertificateOf(const xmlNode* signature) {
  const auto parts = signatureParts(signature);
  if (!parts || parts->keyInfo == nullptr) return nullptr;
  struct Candidate {
    xmlNode* element;
    std::vector<uint8_t> der;
  };
  std::vector<Candidate> candidates;
  for (xmlNode* data = parts->keyInfo->children; data != nullptr; data = data->next) {
    if (!isDsig(data, "X509Data")) continue;
    for (xmlNode* c = data->children; c != nullptr; c = c->next) {
      if (!isDsig(c, "X509Certificate")) continue;
      candidates.push_back({c, {}});
      // One that does not decode cannot be the signer's.
      if (base64Decode(std::string_view(textContent(c)), &candidates.back().der) != 0 ||
          candidates.back().der.empty())
        candidates.back().der.clear();
    }
  }
  if (candidates.size() <= 1) return candidates.empty() ? nullptr : candidates.front().element;
  // The ones the signed SigningCertificate names by digest (it may name the
  // CA's too); without the property, or when it names none, every one.
  std::vector<const Candidate*> pool;
  if (const auto bound = boundProperties(signature))
    for (const Candidate& c : candidates)
      if (!c.der.empty() && namedBySigningCertificate(bound->signedProperties, c.der)) pool.push_back(&c);
  if (pool.size() == 1) return pool.front()->element;
  if (pool.empty())
    for (const Candidate& c : candidates)
      if (!c.der.empty()) pool.push_back(&c);
  if (pool.empty()) return candidates.front().element;
  // Among several, the one whose key verifies the signature value; when none
  // does, the first (the signature then fails with it).
  ValueCheck check(*parts);
  for (size_t k = 0; k < pool.size() && k < kMaxKeysTried; ++k)
    if (check.VerifiedBy(pool[k]->der)) return pool[k]->element;
  return pool.front()->element;
}

int verifyReferenceDigests(XadesVerifyContext* ctx) {
  if (ctx == nullptr) return -1;
  std::vector<XadesSignContext*> entries;
  for (auto& entry : ctx->signatures) entries.push_back(entry.get());
  return CheckReferences(ctx->referenceWork, entries);
}

int xadesValidateCheckSignature(XadesVerifyContext* ctx) {
  if (ctx == nullptr) return -2;
  int result = 0;
  for (auto& entry : ctx->signatures) {
    // The parts every other reader takes too.
    const auto parts = signatureParts(entry->signature);
    if (!parts || parts->signedInfo == nullptr) {
      xadesPrint(kBadStructure);
      return -2;
    }
    if (entry->c14nMethod < 0) return -6;
    xmlNode* signedInfo = parts->signedInfo;
    xmlNode* method = soleChild(signedInfo, kXmlDsigNs, "SignatureMethod");
    auto algorithm = method ? getNodeProp(method, "Algorithm") : std::nullopt;
    const EVP_MD* md = algorithm ? rsaDigestOfUri(*algorithm) : nullptr;
    if (md == nullptr) return -6;
    const Fragment c14n = elementInPlaceC14N(signedInfo, entry->c14nMethod);
    if (!c14n) return -5;
    xmlNode* value = parts->signatureValue;
    if (value == nullptr) {
      xadesPrint(kBadStructure);
      return -3;
    }
    std::vector<uint8_t> decoded;
    if (base64Decode(std::string_view(textContent(value)), &decoded) != 0) return -4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c14n->data());
    result = verifyRsa(std::span<const uint8_t>(bytes, c14n->size()), decoded, entry->certificateBytes, md);
    if (result < 0) return result;
  }
  return result;
}

namespace {

// Whether the entry signs the shown content in the form it is shown: a
// reference of its own to that Object that reads it canonically, inclusively
// (which covers every way of reading it) or by the method it is shown in, or
// through the base64 transform when what is shown is the decoded text.
bool FixesShown(const XadesSignContext& entry, const ShownContent& shown) {
  const int method = referenceC14nMethod(entry.c14nMethod);
  for (size_t r = 0; r < entry.references.size() && r < entry.targets.size(); ++r) {
    bool base64 = false;
    if (entry.targets[r] != shown.object || ReadingOf(entry.references[r], &base64) != 0) continue;
    const bool decoded = readsDecoded(shown.object, shown.reading);
    if (base64 ? decoded : decoded || method == kC14nMethodInclusive || method == shown.method)
      return true;
  }
  return false;
}

// What the entry must sign for the program to call it correct: a
// counter-signature the SignatureValue of the signature it is hung under; a
// top-level signature the content the document shows, as it is shown. A
// signature over something else (or over nothing) vouches for nothing the
// user sees.
bool CoversWhatIsShown(const XadesSignContext& entry, const std::optional<ShownContent>& shown) {
  if (entry.parent != nullptr) {
    const xmlNode* signature = entry.parent->signature;
    for (const xmlNode* c = signature != nullptr ? signature->children : nullptr; c != nullptr; c = c->next)
      if (isElement(c, kXmlDsigNs, "SignatureValue"))
        return std::find(entry.targets.begin(), entry.targets.end(), c) != entry.targets.end();
    return false;
  }
  return shown && FixesShown(entry, *shown);
}

// The entry's references: 0, kVerifyDigestMismatch when one does not
// verify, else kVerifyReferenceWorkExceeded when reading them would pass the
// document's budget, or kVerifyUnsupportedAlgorithm when one cannot be
// followed.
uint32_t referenceDigestsOf(XadesVerifyContext& ctx, XadesSignContext& entry) {
  XadesSignContext* const one[] = {&entry};
  switch (CheckReferences(ctx.referenceWork, one)) {
    case 0:
      return kVerifyOk;
    case kRefDigestUnsupported:
      return kVerifyUnsupportedAlgorithm;
    case kRefDigestOverBudget:
      return kVerifyReferenceWorkExceeded;
    default:
      return kVerifyDigestMismatch;
  }
}

// The entry's SignatureValue alone: 0, kVerifyFailed, kVerifyNotAcceptable
// (no certificate) or kVerifyUnsupportedAlgorithm (a method the engine does
// not have).
uint32_t signatureValueResult(XadesSignContext& entry) {
  XadesVerifyContext single;
  single.signatures.push_back(XadesSignContextPtr(&entry));
  const int rc = xadesValidateCheckSignature(&single);
  single.signatures.front().release();
  if (rc == -6) return kVerifyUnsupportedAlgorithm;
  if (rc != 0) return rc == 13 ? kVerifyNotAcceptable : kVerifyFailed;
  return kVerifyOk;
}

// Integrity comes first: a signature whose references or SignatureValue do
// not verify is invalid whatever version its properties are of. `otherwise`
// when neither shows a change.
uint32_t unlessChanged(XadesSignContext& entry, uint32_t digests, uint32_t otherwise) {
  if (digests == kVerifyDigestMismatch) return digests;
  if (signatureValueResult(entry) == kVerifyFailed) return kVerifyFailed;
  return otherwise;
}

// Every check the selected entry carries; *authority as verifyAllFormsOf.
int allFormsOf(const XadesVerifyContext& ctx, int k, const crypto::CertChainContext* chain, uint32_t* authority) {
  FormCheckEntry e = formCheckEntryOf(ctx, k);
  const auto& der = ctx.signatures[k]->certificateBytes;
  e.certificate = xadesCertCreate(der.data(), der.size());
  return verifyAllFormsOf(e, chain, authority);
}

// The signature value, then the properties it signs and the certificate
// they name: 0 or a result.
uint32_t checkValueAndProperties(XadesSignContext& entry) {
  if (const uint32_t value = signatureValueResult(entry); value != kVerifyOk) return value;
  switch (checkSignedProperties(entry)) {
    case kPropertiesBound:
      return kVerifyOk;
    case kSigningCertificateUnsupported:
      return kVerifyUnsupportedAlgorithm;
    default:
      return kVerifyFailed;
  }
}

// Steps shared by the signature and form entry points: the selection must
// exist and load on its own. Fills *sel, and *version with the status of
// qualifying properties of another XAdES version (then not schema-checked);
// 0 or a result.
uint32_t select(XadesVerifyContext* ctx, xmlDoc* doc, int i, int j, bool schemaCheck, int* sel,
                uint32_t* version) {
  if (ctx->signatures.empty()) {
    if (xadesLoadSignatures(ctx, doc) != 0) return kVerifyNotAcceptable;
    xadesLinkCounterSignatures(ctx);
  }
  const int top = topSignatureIndex(ctx, i);
  if (top < 0) return kVerifyNotAcceptable;
  *sel = top;
  if (j >= 0) {
    *sel = counterSignatureIndex(ctx, top, j);
    if (*sel < 0) return kVerifyNotAcceptable;
  }
  // Properties of another XAdES version are not the 1.3.2 schema's to judge:
  // the engine does not check them, only the signature's integrity.
  *version = xadesVersionStatus(ctx->signatures[top]->signature);
  if (*version != 0) return 0;
  // The top-level signature's own qualifying properties (a counter-signature's
  // lie inside them), checked where they stand: neither the signature nor its
  // content is copied, whatever its size. Every Signature element inside was
  // loaded with the document, so the selection loads on its own.
  if (schemaCheck &&
      checkQualifyingPropertiesOf(ctx->validation.get(),
                                  qualifyingPropertiesOf(ctx->signatures[top]->signature)) != 0)
    return kVerifyNotAcceptable;
  return 0;
}

}  // namespace

std::optional<ShownContent> shownContentOf(const XadesVerifyContext& ctx) {
  for (const auto& entry : ctx.signatures) {
    if (entry == nullptr || entry->parent != nullptr) continue;
    for (size_t r = 0; r < entry->references.size() && r < entry->targets.size(); ++r) {
      const xmlNode* target = entry->targets[r];
      bool base64 = false;
      if (!isElement(target, kXmlDsigNs, "Object") || ReadingOf(entry->references[r], &base64) != 0)
        continue;
      return ShownContent{target, base64 ? ObjectReading::kBase64Transform : ObjectReading::kAsStated,
                          referenceC14nMethod(entry->c14nMethod)};
    }
  }
  return std::nullopt;
}

uint32_t xadesVerifySignature(XadesVerifyContext* ctx, xmlDoc* doc, const crypto::CertChainContext* chain,
                              int i, int j, bool withForms) {
  if (i < 0) return xadesVerifyDocument(ctx, doc, chain);
  if (ctx == nullptr || !ctx->validation) return kVerifyNoContext;
  int sel = -1;
  uint32_t version = 0;
  if (uint32_t rc = select(ctx, doc, i, j, true, &sel, &version); rc != 0) return rc;
  // The checks run on the selected entry alone.
  XadesSignContext& entry = *ctx->signatures[sel];
  const uint32_t digests = referenceDigestsOf(*ctx, entry);
  if (version != 0) return unlessChanged(entry, digests, version);
  if (digests != kVerifyOk) return digests;
  // A counter-signature over anything but its parent's value is no
  // counter-signature of it. A top-level signature over other content may be
  // sound, but vouches for nothing shown: said so once the rest holds.
  const bool covers = CoversWhatIsShown(entry, shownContentOf(*ctx));
  if (!covers && entry.parent != nullptr) return kVerifyFailed;
  // A time-stamp authority the user's stores do not vouch for leaves the
  // signature incomplete, unless the signature itself is invalid. A
  // signature the engine cannot follow is unsupported, whatever its forms
  // say: they are checked against what it cannot confirm.
  uint32_t authority = 0;
  const bool formsFailed = withForms && allFormsOf(*ctx, sel, chain, &authority) != 0 && authority == 0;
  const uint32_t own = checkValueAndProperties(entry);
  if (own == kVerifyUnsupportedAlgorithm) return own;
  if (formsFailed) return kVerifyFailed;
  if (own != kVerifyOk) return own;
  if (!covers) return kVerifyContentNotCovered;
  return authority;
}

uint32_t xadesVerifyForms(XadesVerifyContext* ctx, xmlDoc* doc, const crypto::CertChainContext* chain,
                          int i, int j, int32_t mode) {
  if (i < 0) return xadesVerifyDocument(ctx, doc, chain);
  if (ctx == nullptr || !ctx->validation) return kVerifyNoContext;
  int sel = -1;
  uint32_t version = 0;
  if (uint32_t rc = select(ctx, doc, i, j, false, &sel, &version); rc != 0) return rc;
  if (version != 0) {
    XadesSignContext& entry = *ctx->signatures[sel];
    return unlessChanged(entry, referenceDigestsOf(*ctx, entry), version);
  }
  FormCheckEntry e = formCheckEntryOf(*ctx, sel);
  const auto& der = ctx->signatures[sel]->certificateBytes;
  e.certificate = xadesCertCreate(der.data(), der.size());
  uint32_t authority = 0;
  if (verifyFormOf(e, chain, mode, &authority) == 0) return kVerifyOk;
  return authority != 0 ? authority : kVerifyFailed;
}

uint32_t xadesVerifyDocument(XadesVerifyContext* ctx, xmlDoc* doc, const crypto::CertChainContext* chain) {
  if (ctx == nullptr || doc == nullptr || !ctx->validation) return kVerifyNoContext;
  ctx->xpath = xadesNewXPathContext(doc);
  if (!ctx->xpath) return kVerifyNoXPath;
  XPathObjectPtr found = xadesEval(ctx->xpath.get(), "//xmldsig:Signature");
  auto nodes = nodesOf(found.get());
  if (nodes.empty()) return kVerifyNotAcceptable;
  uint32_t version = 0;
  for (xmlNode* n : nodes) {
    if (version == 0) version = xadesVersionStatus(n);
  }
  for (xmlNode* n : nodes) {
    if (version == 0 && validateSignatureByCopy(ctx, n) != 0) return kVerifyNotAcceptable;
  }
  if (xadesLoadSignatures(ctx, doc) != 0) return kVerifyNotAcceptable;
  xadesLinkCounterSignatures(ctx);
  // Every signature's integrity before anything else is said of the document.
  if (const int rc = verifyReferenceDigests(ctx);
      rc != 0 && rc != kRefDigestUnsupported && rc != kRefDigestOverBudget) {
    return kVerifyDigestMismatch;
  } else if (version != 0) {
    for (auto& entry : ctx->signatures)
      if (signatureValueResult(*entry) == kVerifyFailed) return kVerifyFailed;
    return version;
  } else if (rc != 0) {
    return rc == kRefDigestOverBudget ? kVerifyReferenceWorkExceeded : kVerifyUnsupportedAlgorithm;
  }
  const std::optional<ShownContent> shown = shownContentOf(*ctx);
  bool uncovered = false;
  for (const auto& entry : ctx->signatures) {
    if (CoversWhatIsShown(*entry, shown)) continue;
    if (entry->parent != nullptr) return kVerifyFailed;
    uncovered = true;
  }
  // Every signature's forms, not only the first's; the first authority
  // status (an unsupported time stamp before any) is kept for after the
  // signature values.
  uint32_t authority = 0;
  bool formsFailed = false;
  for (int k = 0; k < ctx->count; ++k) {
    uint32_t status = 0;
    if (allFormsOf(*ctx, k, chain, &status) != 0 && status == 0) formsFailed = true;
    if (status != 0 && (authority == 0 || status == kVerifyUnsupportedAlgorithm)) authority = status;
  }
  // Any failing entry fails the document (13 included); one the engine
  // cannot follow makes it unsupported, whatever the forms say.
  uint32_t own = kVerifyOk;
  for (int k = 0; k < ctx->count; ++k) {
    const uint32_t rc = checkValueAndProperties(*ctx->signatures[k]);
    if (rc == kVerifyUnsupportedAlgorithm) return rc;
    if (own == kVerifyOk) own = rc;
  }
  if (authority == kVerifyUnsupportedAlgorithm) return authority;
  if (formsFailed) return kVerifyFailed;
  if (own != kVerifyOk) return own;
  return uncovered ? kVerifyContentNotCovered : authority;
}

}  // namespace vel::xades
