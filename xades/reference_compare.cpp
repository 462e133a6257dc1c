/*
 * Builds XAdES certificate and CRL references from a certificate chain or from encoded certificate
 * and CRL values, and compares them with references read from a document. FirstChain picks the
 * chain, then FillCert and FillCrl compute issuer text and DER, a short issuer, the serial or
 * issue time and number, and a base64 SHA-1 digest. compareRefsWithChain and compareRevocationRefs
 * check certificate references before CRL references and stop at the first status that is not a
 * match. MatchCertRefs and CrlAgrees decide agreement.
 */
#include "xades/reference_compare.h"

#include "xades/base64.h"
#include "xades/crypto_helpers.h"

namespace vel::xades {
namespace {

bool FillCert(XadesCertRef& ref, const platform::CertContext* cert) {
  if (cert == nullptr) return false;
  // Issuer text is required; issuerName keeps the raw issuer DER and shortIssuer a short form,
  // which IssuerAgrees tests the document's text against.
  ref.issuer = sizeRuleText([&](char* b, uint32_t* s) { return getCertIssuerText(cert, b, s); });
  ref.issuerName.assign(cert->issuer_der().begin(), cert->issuer_der().end());
  ref.shortIssuer = shortCertIssuerText(cert);
  ref.serial = getCertSerialDecimal(cert);
  ref.digest = encodedDigestBase64(cert, kDigestSha1);
  // The DER and the short issuer may be empty without failing; issuer, serial and digest must all
  // be present.
  return ref.issuer && ref.serial && ref.digest;
}

bool FillCrl(XadesCrlRef& ref, const platform::CrlContext* crl) {
  if (crl == nullptr) return false;
  ref.issuer = sizeRuleText([&](char* b, uint32_t* s) { return getCrlIssuerText(crl, b, s); });
  ref.issuerName.assign(crl->issuer_der().begin(), crl->issuer_der().end());
  ref.shortIssuer = shortCrlIssuerText(crl);
  ref.issueTime = sizeRuleText([&](char* b, uint32_t* s) {
    return static_cast<uint32_t>(getCrlThisUpdateText(crl, b, s));
  });
  uint32_t size = 0;
  // A first call with no buffer asks for the size. Status 234 leads to reading the number, -2
  // leaves number unset and is accepted, and any other status fails the whole reference.
  const int asked = getCrlNumberDecimal(crl, nullptr, &size);
  if (asked == 234) {
    ref.number = sizeRuleText([&](char* b, uint32_t* s) {
      return static_cast<uint32_t>(getCrlNumberDecimal(crl, b, s));
    });
    if (!ref.number) return false;
  } else if (asked != -2) {
    return false;
  }
  ref.digest = encodedDigestBase64(crl, kDigestSha1);
  // Number is not required here.
  return ref.issuer && ref.issueTime && ref.digest;
}

const crypto::CertSimpleChain* FirstChain(const crypto::CertChainContext* chain) {
  // Only the first simple chain is used; a null context or one without chains gives null, which
  // the builders report as kRefsNothingToRead.
  return chain == nullptr || chain->chains.empty() ? nullptr : &chain->chains.front();
}

std::optional<std::vector<uint8_t>> Decoded(const std::optional<std::string>& value) {
  std::vector<uint8_t> bytes;
  // An absent value and a failed base64 decode both give none.
  if (!value || base64Decode(*value, &bytes) != kBase64Ok) return std::nullopt;
  return bytes;
}

// Completes each reference of a value list from its decoded value.
template <typename Ref, typename Create, typename Fill>
int FillFromValues(std::vector<Ref>* values, Create create, Fill fill) {
  // A missing or empty list counts as nothing to read, as a bad value does.
  if (values == nullptr || values->empty()) return kRefsNothingToRead;
  for (Ref& ref : *values) {
    const auto der = Decoded(ref.value);
    // References before a failing one stay filled, so the list can be left partly completed.
    if (!der) return kRefsNothingToRead;
    const auto context = create(der->data(), der->size());
    // FillCert and FillCrl return false on a null context, so a value create cannot read fails
    // here.
    if (!fill(ref, context.get())) return kRefsNothingToRead;
  }
  return kRefsBuilt;
}

// The document's issuer text names the built reference's issuer (the short
// text too: every caller also compares the digest).
template <typename Ref>
bool IssuerAgrees(const Ref& document, const Ref& built) {
  return document.issuer &&
         matchIssuerText(*document.issuer, built.issuerName, built.shortIssuer) != IssuerTextMatch::kNone;
}

// Each document reference takes the first unused candidate that agrees with
// it in serial, digest and issuer; the candidate is then used up.
int MatchCertRefs(const XadesCertRefList& document, const XadesCertRefList& candidates) {
  std::vector<bool> used(candidates.size(), false);
  for (const XadesCertRef& ref : document) {
    // A document reference without serial or digest can match nothing.
    if (!ref.serial || !ref.digest) return kRefMismatch;
    size_t i = 0;
    // Serial and digest compare as exact strings: a document serial trimmed to "12" matches a
    // built "12" but not "012". Candidates left over once every document reference is placed are
    // allowed.
    while (i < candidates.size() &&
           (used[i] || candidates[i].serial != ref.serial || candidates[i].digest != ref.digest ||
            !IssuerAgrees(ref, candidates[i])))
      ++i;
    if (i == candidates.size()) return kRefMismatch;
    used[i] = true;
  }
  return kRefsMatch;
}

// Two issue times name one instant, whatever zone each is written in.
bool SameInstant(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  // An unparsable first time fails even when both texts are identical.
  const auto first = xsdDateTimeInstant(*a);
  return first && first == xsdDateTimeInstant(*b);
}

bool CrlAgrees(const XadesCrlRef& reference, const XadesCrlRef& computed) {
  // Number is compared only when the computed CRL has one; a reference lacking Number, or holding
  // another, then fails. Digests compare as exact base64 text.
  return reference.digest && SameInstant(reference.issueTime, computed.issueTime) &&
         (!computed.number || reference.number == computed.number) &&
         reference.digest == computed.digest && IssuerAgrees(reference, computed);
}

}  // namespace

int buildCertRefs(XadesCertRefList* list, const crypto::CertChainContext* chain) {
  const crypto::CertSimpleChain* simple = FirstChain(chain);
  if (list == nullptr || simple == nullptr) return kRefsNothingToRead;
  // assign drops earlier content and leaves one empty reference for element 0 to fill; later
  // elements are appended. With no elements the list keeps that one empty reference and still
  // counts as built.
  list->assign(1, XadesCertRef{});
  list->reserve(simple->elements.size());
  for (size_t i = 0; i < simple->elements.size(); ++i) {
    if (i > 0) list->emplace_back();
    if (!FillCert(list->back(), simple->elements[i].certificate.get())) return kRefsNothingToRead;
  }
  return kRefsBuilt;
}

int buildCrlRefs(XadesCrlRefList* list, const crypto::CertChainContext* chain) {
  const crypto::CertSimpleChain* simple = FirstChain(chain);
  if (list == nullptr || simple == nullptr) return kRefsNothingToRead;
  list->assign(1, XadesCrlRef{});
  bool first = true;
  for (const crypto::CertChainElement& element : simple->elements) {
    // Elements without a base CRL are skipped; if none has one, the single empty reference stays.
    if (!element.base_crl) continue;
    if (!first) list->emplace_back();
    first = false;
    if (!FillCrl(list->back(), element.base_crl.get())) return kRefsNothingToRead;
  }
  return kRefsBuilt;
}

int fillCertRefsFromValues(XadesCertRefList* values) {
  return FillFromValues(values, xadesCertCreate, FillCert);
}

int buildCrlRefsFromValues(XadesCrlRefList* values) {
  return FillFromValues(values, xadesCrlCreate, FillCrl);
}

int compareRefsWithChain(const XadesCertRefList* documentCerts, const XadesCrlRefList* documentCrls,
                         const crypto::CertChainContext* chain) {
  if (documentCerts == nullptr || documentCerts->empty()) return kNoCertRefs;
  XadesCertRefList builtCerts;
  // Certificates are checked first, so a certificate mismatch is reported even when CRL references
  // are absent.
  if (buildCertRefs(&builtCerts, chain) != kRefsBuilt) return kRefsNotBuilt;
  if (const int status = MatchCertRefs(*documentCerts, builtCerts); status != kRefsMatch)
    return status;
  if (documentCrls == nullptr || documentCrls->empty()) return kNoCrlRefs;
  XadesCrlRefList builtCrls;
  if (buildCrlRefs(&builtCrls, chain) != kRefsBuilt) return kRefsNotBuilt;
  // Every CRL of the path must be named; one document reference may name
  // several of them, and document references no CRL names are allowed.
  for (const XadesCrlRef& built : builtCrls) {
    bool named = false;
    for (const XadesCrlRef& ref : *documentCrls) named = named || CrlAgrees(ref, built);
    // A built CRL without issuer fails even when named. The lone empty reference of a chain
    // without CRLs has no issue time, so CrlAgrees fails and the result is kRefMismatch.
    if (!named || !built.issuer) return kRefMismatch;
  }
  return kRefsMatch;
}

int compareRevocationRefs(XadesCertRefList* certValues, const XadesCertRefList* documentCerts,
                          XadesCrlRefList* crlValues, const XadesCrlRefList* documentCrls) {
  if (certValues == nullptr || documentCerts == nullptr || documentCerts->empty()) return kNoCertRefs;
  // The value lists are completed in place; a value that cannot be decoded or read is reported as
  // a mismatch, not as nothing to read.
  if (fillCertRefsFromValues(certValues) != kRefsBuilt) return kRefMismatch;
  if (const int status = MatchCertRefs(*documentCerts, *certValues); status != kRefsMatch)
    return status;
  if (crlValues == nullptr || documentCrls == nullptr || documentCrls->empty()) return kNoCrlRefs;
  if (buildCrlRefsFromValues(crlValues) != kRefsBuilt) return kRefMismatch;
  // Unlike the chain comparison, each document CRL reference here takes its own value, and values
  // no reference claims are allowed.
  std::vector<bool> used(crlValues->size(), false);
  for (const XadesCrlRef& ref : *documentCrls) {
    size_t i = 0;
    while (i < crlValues->size() && (used[i] || !CrlAgrees(ref, (*crlValues)[i]))) ++i;
    if (i == crlValues->size()) return kRefMismatch;
    used[i] = true;
  }
  return kRefsMatch;
}

}  // namespace vel::xades
