// Verifying the signatures of an XAdES document: selection, schema check of
// the qualifying properties, reference digests, form checks and signature
// value. A signature is correct only when every check it carries ran and
// passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include "cryptolib/cert_path.h"
#include "cryptolib/status.h"
#include "xades/document_access.h"
#include "xades/verify_context.h"

namespace vel::xades {

inline constexpr uint32_t kVerifyOk = 0;
inline constexpr uint32_t kVerifyNotAcceptable = 13;
inline constexpr uint32_t kVerifyNoContext = 87;
inline constexpr uint32_t kVerifyDigestMismatch = 0x80091007;
inline constexpr uint32_t kVerifyFailed = 0x80090006;
inline constexpr uint32_t kVerifyNoXPath = 0x80090020;
// An algorithm (digest, signature, canonicalisation, transform) or a
// reference the engine cannot follow: neither changed nor correct.
inline constexpr uint32_t kVerifyUnsupportedAlgorithm = 0x80090008;
// A top-level signature that verifies but does not sign the content the
// document shows: never correct, and nothing of it is shown as the content.
inline constexpr uint32_t kVerifyContentNotCovered = crypto::LIB_E_XADES_CONTENT_NOT_COVERED;
// Qualifying properties of another XAdES version than 1.3.2, which the
// engine does not check: unsupported, neither invalid input nor correct.
inline constexpr uint32_t kVerifyNewerXadesForm = crypto::LIB_E_XADES_NEWER_FORM;
inline constexpr uint32_t kVerifyOlderXadesForm = crypto::LIB_E_XADES_OLDER_FORM;

// References that would read more than the budget of their document
// (reference_work.h): input the engine does not take, refused before any of
// it is read.
inline constexpr uint32_t kVerifyReferenceWorkExceeded = 0xE0001010;

// Whether a result says the engine cannot check the signature (rather than
// that it is changed or forged).
constexpr bool isUnsupportedStatus(uint32_t status) {
  return status == kVerifyUnsupportedAlgorithm || status == kVerifyNewerXadesForm ||
         status == kVerifyOlderXadesForm || status == kVerifyReferenceWorkExceeded;
}

// 0 when the qualifying properties in the signature's own Objects are of
// XAdES 1.3.2 as its built-in schema knows it; kVerifyNewerXadesForm when
// they hold elements of v1.4.1 or the EN 319 132 additions to the 1.3.2
// namespace (SigningCertificateV2 and the other "V2" elements);
// kVerifyOlderXadesForm when they are of the v1.1.1 or v1.2.2 namespace.
// Only QualifyingProperties elements and what lies inside them are read,
// never the signed content.
uint32_t xadesVersionStatus(const xmlNode* signature);

// The content a document shows: the Object named by the first reference
// that names one (top-level signatures and their references in order), read
// as that reference reads it (markup by the canonicalisation of its digest).
// Where the Objects stand, and what their unsigned attributes say, play no
// part. None when no reference names one.
struct ShownContent {
  const xmlNode* object = nullptr;
  ObjectReading reading = ObjectReading::kAsStated;
  int method = kC14nMethodInclusive;
};
std::optional<ShownContent> shownContentOf(const XadesVerifyContext& ctx);

// A signature verifies only when it also covers what the document shows: a
// top-level one references the shown Object, reading it as it is shown or
// canonically whole (otherwise, once every other check passed,
// kVerifyContentNotCovered); a counter-signature the SignatureValue of the
// signature it is hung under (otherwise kVerifyFailed).
uint32_t xadesVerifySignature(XadesVerifyContext* ctx, xmlDoc* doc, const crypto::CertChainContext* chain,
                              int i, int j, bool withForms);
uint32_t xadesVerifyForms(XadesVerifyContext* ctx, xmlDoc* doc, const crypto::CertChainContext* chain,
                          int i, int j, int32_t mode);
uint32_t xadesVerifyDocument(XadesVerifyContext* ctx, xmlDoc* doc, const crypto::CertChainContext* chain);

// The ds:X509Certificate of the KeyInfo (in any of its X509Data) that holds
// the signer's certificate, wherever it is listed: the only one; else the one
// the signed SigningCertificate names by its digest; else (without the
// property, or when it names several or none) the one whose key verifies
// the signature value; else the first. None without a certificate.
xmlNode* verifyingCertificateOf(const xmlNode* signature);

int topSignatureIndex(const XadesVerifyContext* ctx, int i);
// The j-th counter-signature inside top-level record `top`: its direct
// counter-signatures first, in document order, then the counter-signatures
// of those (at any depth), in document order; -1 when there is none.
int counterSignatureIndex(const XadesVerifyContext* ctx, int top, int j);

int checkQualifyingPropertiesSchema(xmlSchemaValidCtxt* validation, xmlDoc* doc);
// The same on a QualifyingProperties element (copied alone): -3 when none.
int checkQualifyingPropertiesOf(xmlSchemaValidCtxt* validation, const xmlNode* qualifyingProperties);
int isDecimalInteger(const char* text);
// Rewrites every X509SerialNumber and xades:Number text of the document as
// "1" after checking it is a decimal integer (-5 otherwise), so libxml2's
// integer limits play no part; -3 when the search gives no result.
int rewriteSerialNumbers(xmlDoc* doc);
// The references of every entry, their reading counted against the
// context's budget before any of it is done: 0, a negative code,
// kRefDigestOverBudget when they would read more than the budget allows, or
// kRefDigestUnsupported (form_checks.h) for what the engine cannot follow:
// an unknown digest algorithm or canonicalisation, a transform other than
// one base64 transform, a reference with no target in the document (outside
// URI, enveloped signature).
inline constexpr int kRefDigestOverBudget = 0x10017;
int verifyReferenceDigests(XadesVerifyContext* ctx);
// 0, -1 invalid, 13 no certificate, other negative codes; -6 for a
// signature method or canonicalisation the engine does not know.
int xadesValidateCheckSignature(XadesVerifyContext* ctx);

}  // namespace vel::xades
