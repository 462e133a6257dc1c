#include "xades/form_checks.h"

#include <openssl/evp.h>

#include <span>
#include <string_view>

#include "cryptolib/cert_path.h"
#include "cryptolib/timestamp_parse.h"
#include "cryptolib/timestamp_token.h"
#include "cryptolib/x509_context.h"
#include "xades/base64.h"
#include "xades/c14n_fragments.h"
#include "xades/crypto_helpers.h"
#include "xades/document_access.h"
#include "xades/node_helpers.h"
#include "xades/sign_context.h"
#include "xades/signed_properties.h"
#include "xades/verification.h"
#include "xades/xades_template.h"

namespace vel::xades {
namespace {

using Bytes = std::span<const uint8_t>;

// The digests the engine knows, by the OID a time-stamp imprint names.
const EVP_MD* DigestOfOid(std::string_view oid) {
  if (oid == "1.3.14.3.2.26") return EVP_sha1();
  if (oid == "2.16.840.1.101.3.4.2.1") return EVP_sha256();
  if (oid == "2.16.840.1.101.3.4.2.2") return EVP_sha384();
  if (oid == "2.16.840.1.101.3.4.2.3") return EVP_sha512();
  return nullptr;
}

std::optional<std::vector<uint8_t>> Digest(const EVP_MD* md, Bytes data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) return std::nullopt;
  out.resize(size);
  return out;
}

Bytes AsBytes(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Who made a token: the certificate that signed it (none when the token
// does not carry it) and whether the token is an authority's at all.
struct Authority {
  platform::CertPtr certificate;
  uint32_t own = 0;
};

// One stored token against the inputs it may cover (tried in order): its CMS
// signature must verify and its imprint must be the digest, by the imprint's
// own algorithm, of one of them. Who made it goes to *authority when asked
// for; it is judged after every token's own checks.
int CheckToken(const std::optional<std::string>& base64, const std::vector<std::optional<std::string>>& inputs,
               Authority* authority = nullptr, size_t* matched = nullptr) {
  std::vector<uint8_t> der;
  if (!base64 || base64Decode(*base64, &der) != kBase64Ok || der.empty()) return kTsUnreadable;
  crypto::TimeStampToken token;
  if (token.LoadToken(der.data(), static_cast<uint32_t>(der.size())) != 0 || token.VerifySignature() != 0) {
    return kTsUnreadable;
  }
  if (authority != nullptr) {
    authority->certificate = token.GetTsaCertificate();
    authority->own = token.CheckAuthority();
  }
  crypto::tsp::TokenView view;
  crypto::tsp::TstInfo info;
  if (!crypto::tsp::ParseToken(der, &view) || !view.is_tst_info || !crypto::tsp::ParseTstInfo(view.econtent, &info)) {
    return kTsUnreadable;
  }
  const EVP_MD* md = DigestOfOid(info.imprint.algorithm);
  if (md == nullptr) return kTsUnsupportedDigest;
  if (info.imprint.hashed.size() != static_cast<size_t>(EVP_MD_get_size(md))) return kTsUnreadable;
  bool any = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) continue;
    any = true;
    const auto digest = Digest(md, AsBytes(*inputs[i]));
    if (!digest) return kTsNoMemory;
    if (std::equal(digest->begin(), digest->end(), info.imprint.hashed.begin(), info.imprint.hashed.end())) {
      if (matched != nullptr) *matched = i;
      return kTsPassed;
    }
  }
  return any ? kTsImprintDiffers : kTsUnreadable;
}

// The status of the authority that made a token: the token must be an
// authority's (the library's check, which names the cause), and its
// certificate must pass the path check of any certificate, anchored in the
// user's Root store.
uint32_t AuthorityStatus(const Authority& authority) {
  // A token without its signer's certificate names no path.
  if (!authority.certificate) return crypto::CERT_E_CHAINING;
  if (authority.own != 0) return authority.own;
  crypto::X509ContextPtr context = crypto::MakeX509Context();
  if (!context || !crypto::SetCertificateContext(context.get(), authority.certificate)) return kTsAuthorityUnknown;
  return crypto::VerifyCertificate(context.get(), platform::kStoreCurrentUser, 0);
}

// A document reference written with a SHA-2 digest names the candidate whose
// digest by that algorithm it carries; the comparators compare SHA-1 texts,
// so such a reference takes that candidate's SHA-1 text (and keeps a text
// that matches nothing when no candidate has it). Unknown algorithms are
// never compared.
template <typename Ref>
int ToSha1Digests(std::vector<Ref>* refs, const std::vector<std::string>& algorithms,
                  const std::vector<Bytes>& candidates) {
  for (size_t i = 0; i < refs->size() && i < algorithms.size(); ++i) {
    const EVP_MD* md = digestMethodOf(algorithms[i]);
    if (md == nullptr) return kRefDigestUnsupported;
    if (md == EVP_sha1()) continue;
    Ref& ref = (*refs)[i];
    std::optional<std::string> sha1;
    for (const Bytes der : candidates) {
      const auto digest = Digest(md, der);
      if (!digest) return kRefDigestUnsupported;
      if (ref.digest == base64Encode(*digest)) {
        sha1 = digestBase64(der, kDigestSha1);
        break;
      }
    }
    ref.digest = sha1 ? *sha1 : std::string("-");
  }
  return 0;
}

// Values of one kind: each content child must be `name` with text.
int ReadValues(const xmlNode* first, std::string_view name, std::vector<std::string>* values) {
  for (const xmlNode* node = first; node != nullptr; node = nextContentSibling(node)) {
    const xmlChar* text = getElementText(node);
    if (node->type != XML_ELEMENT_NODE || !nameIs(node, name) || text == nullptr || *text == 0) return -1;
    values->emplace_back(reinterpret_cast<const char*>(text));
  }
  return 0;
}

std::vector<std::vector<uint8_t>> DecodeAll(const std::vector<std::string>& values) {
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& value : values) {
    std::vector<uint8_t> der;
    if (base64Decode(value, &der) == kBase64Ok) out.push_back(std::move(der));
  }
  return out;
}

std::vector<Bytes> Spans(const std::vector<std::vector<uint8_t>>& ders) {
  return {ders.begin(), ders.end()};
}

using Inputs = std::vector<std::optional<std::string>>;

constexpr char kC14nExclusiveRecommendation[] = "http://www.w3.org/2001/10/xml-exc-c14n#";

// Unsigned signature property k of these kinds (document order), counted as
// the token getters count them.
const xmlNode* OwnProperty(const xmlNode* signature, std::initializer_list<std::string_view> kinds, int k) {
  const xmlNode* properties = unsignedSignaturePropertiesOf(signature);
  for (const xmlNode* c = properties != nullptr ? properties->children : nullptr; c != nullptr; c = c->next)
    for (const std::string_view kind : kinds)
      if (isXades(c, kind) && k-- == 0) return c;
  return nullptr;
}

// The method a time stamp's own CanonicalizationMethod names: none when it
// names none, kC14nMethodUnknown for one the engine does not have (the
// exclusive one of the Recommendation only without a prefix list).
std::optional<int> NamedMethod(const xmlNode* timeStamp) {
  for (const xmlNode* c = timeStamp != nullptr ? timeStamp->children : nullptr; c != nullptr; c = c->next) {
    if (!isDsig(c, "CanonicalizationMethod")) continue;
    const std::string algorithm = getNodeProp(c, "Algorithm").value_or("");
    if (algorithm == kC14nExclusiveRecommendation)
      return xmlFirstElementChild(const_cast<xmlNode*>(c)) == nullptr ? kC14nMethodExclusive : kC14nMethodUnknown;
    return c14nMethodOfAlgorithm(algorithm);
  }
  return std::nullopt;
}

// What signature time stamp k may cover (see verifySignatureTimeStampOf);
// *unknown when it names a method the engine does not have.
Inputs SignatureTimeStampInputs(const xmlNode* signature, int k, bool* unknown) {
  const std::optional<int> named = NamedMethod(OwnProperty(signature, {"SignatureTimeStamp"}, k));
  *unknown = named && *named < 0;
  if (*unknown) return {};
  const xmlNode* value = signatureValueOf(signature);
  if (named) return {elementInPlaceC14N(value, *named)};
  return {elementInPlaceC14N(value, kC14nMethodInclusive), signatureValueC14N(signature)};
}

// What a reference covers, as a time stamp over the signature takes it:
// the decoded text of its target with the base64 transform, else the target
// where it stands by `method` (a reference by bare name leaves comments out).
std::optional<std::string> ReferencedData(const xmlNode* reference, int method, IdIndexes& indexes) {
  const auto uri = getNodeProp(reference, "URI");
  if (!uri || uri->size() < 2 || uri->front() != '#') return std::nullopt;
  // An identifier two elements carry names none.
  const xmlNode* target = findElementById(indexes, {reference->doc}, std::string_view(*uri).substr(1), nullptr);
  if (target == nullptr) return std::nullopt;
  const xmlNode* transforms = xmlFirstElementChild(const_cast<xmlNode*>(reference));
  if (!isDsig(transforms, "Transforms")) return elementInPlaceC14N(target, referenceC14nMethod(method));
  // Only the one base64 transform can be applied.
  const xmlNode* transform = xmlFirstElementChild(const_cast<xmlNode*>(transforms));
  if (!isDsig(transform, "Transform") || xmlNextElementSibling(const_cast<xmlNode*>(transform)) != nullptr ||
      getNodeProp(transform, "Algorithm").value_or("") != kBase64Transform)
    return std::nullopt;
  std::vector<uint8_t> bytes;
  if (base64Decode(textContent(target), &bytes) != kBase64Ok) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// What an XAdES-X time stamp covers, as XAdES 1.3.2 builds it: for a
// SigAndRefsTimeStamp the SignatureValue, then the signature time stamps
// (in their document order), then CompleteCertificateRefs,
// CompleteRevocationRefs, AttributeCertificateRefs and
// AttributeRevocationRefs; for a RefsOnlyTimeStamp the four references
// alone. The order is that list's, wherever each property stands among the
// unsigned ones; each part is canonicalised where it stands by `method`.
// None without CompleteCertificateRefs, as the engine's own input.
std::optional<std::string> RefsInputInPlace(const xmlNode* signature, const xmlNode* stamp, int method) {
  const xmlNode* properties = stamp != nullptr ? stamp->parent : nullptr;
  if (properties == nullptr) return std::nullopt;
  const bool sigAndRefs = isXades(stamp, "SigAndRefsTimeStamp");
  std::string out;
  const auto add = [&](const xmlNode* part) {
    const Fragment text = part != nullptr ? elementInPlaceC14N(part, method) : std::nullopt;
    if (text) out += *text;
    return text.has_value();
  };
  if (sigAndRefs && !add(signatureValueOf(signature))) return std::nullopt;
  bool haveCertificateRefs = false;
  for (const std::string_view kind : {"SignatureTimeStamp", "CompleteCertificateRefs", "CompleteRevocationRefs",
                                      "AttributeCertificateRefs", "AttributeRevocationRefs"}) {
    if (!sigAndRefs && kind == "SignatureTimeStamp") continue;
    for (const xmlNode* c = properties->children; c != nullptr; c = c->next) {
      if (!isXades(c, kind)) continue;
      if (!add(c)) return std::nullopt;
      haveCertificateRefs = haveCertificateRefs || kind == "CompleteCertificateRefs";
    }
  }
  if (!haveCertificateRefs) return std::nullopt;
  return out;
}

// The input of `archive` as XAdES 1.3.2 builds it, each part by `method`.
std::optional<std::string> ArchiveInputInDocumentOrder(const xmlNode* signature, const xmlNode* archive,
                                                       int method) {
  const auto parts = signatureParts(signature);
  if (!parts || parts->signedInfo == nullptr || archive == nullptr) return std::nullopt;
  std::string out;
  const auto add = [&out](const std::optional<std::string>& part) {
    if (part) out += *part;
    return part.has_value();
  };
  IdIndexes indexes;
  for (const xmlNode* c = parts->signedInfo->children; c != nullptr; c = c->next)
    if (isDsig(c, "Reference") && !add(ReferencedData(c, method, indexes))) return std::nullopt;
  for (const xmlNode* part : {parts->signedInfo, parts->signatureValue, parts->keyInfo})
    if (part != nullptr && !add(elementInPlaceC14N(part, method))) return std::nullopt;
  for (const xmlNode* c = archive->parent->children; c != archive; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !add(elementInPlaceC14N(c, method))) return std::nullopt;
  const xmlNode* held = qualifyingPropertiesOf(signature);
  for (const xmlNode* object : parts->objects)
    if (held == nullptr || held->parent != object)
      if (!add(elementInPlaceC14N(object, method))) return std::nullopt;
  return out;
}

// A time-stamp check's result as the form check's: 0 or `failure`; a method
// the engine does not have leaves the unsupported status to report.
int TimeStampResult(int rc, int failure, uint32_t* status) {
  if (rc == kTsUnsupportedMethod && status != nullptr) *status = kVerifyUnsupportedAlgorithm;
  return rc == kTsPassed ? 0 : failure;
}

// The authorities of tokens whose own checks passed: the first one the path
// check does not vouch for fails them, with its status.
int CheckAuthorities(const std::vector<Authority>& authorities, uint32_t* authorityStatus) {
  for (const auto& authority : authorities) {
    if (const uint32_t status = AuthorityStatus(authority); status != 0) {
      if (authorityStatus != nullptr) *authorityStatus = status;
      return kTsAuthorityNotTrusted;
    }
  }
  return kTsPassed;
}

}  // namespace

int verifySignatureTimeStampOf(const xmlNode* signature, int count, uint32_t* authorityStatus) {
  // Every token's own check first: a token that does not cover the
  // signature outweighs one that cannot be checked, and that an authority
  // that is not trusted.
  std::vector<Authority> authorities;
  bool unsupported = false;
  for (int t = 0; t < count; ++t) {
    bool unknown = false;
    const Inputs inputs = SignatureTimeStampInputs(signature, t, &unknown);
    if (unknown) {
      unsupported = true;
      continue;
    }
    int encoding = 0;
    Authority authority;
    if (const int rc = CheckToken(getSignatureTimeStampToken(signature, &encoding, t), inputs, &authority); rc != 0)
      return rc;
    authorities.push_back(std::move(authority));
  }
  if (unsupported) return kTsUnsupportedMethod;
  return CheckAuthorities(authorities, authorityStatus);
}

int verifyRefsTimeStampOf(const xmlNode* signature, int count, uint32_t* authorityStatus) {
  // A token covers its own kind's parts where they stand, by the method it
  // names, or without one by the inclusive method (as signature and archive
  // time stamps are read); one that names none may also cover either of the
  // inputs the engine stamps itself.
  const Inputs own{refsTimeStampInput(signature, kSigAndRefsTimeStamp),
                   refsTimeStampInput(signature, kRefsOnlyTimeStamp)};
  std::vector<Authority> authorities;
  bool unsupported = false;
  for (int t = 0; t < count; ++t) {
    const xmlNode* stamp = OwnProperty(signature, {"RefsOnlyTimeStamp", "SigAndRefsTimeStamp"}, t);
    const std::optional<int> named = NamedMethod(stamp);
    if (named && *named < 0) {
      unsupported = true;
      continue;
    }
    Inputs inputs{RefsInputInPlace(signature, stamp, named.value_or(kC14nMethodInclusive))};
    if (!named) inputs.insert(inputs.end(), own.begin(), own.end());
    int encoding = 0;
    if (const int rc = CheckToken(getRefsTimeStampToken(signature, &encoding, t), inputs,
                                  &authorities.emplace_back());
        rc != 0)
      return rc;
  }
  if (unsupported) return kTsUnsupportedMethod;
  return CheckAuthorities(authorities, authorityStatus);
}

std::optional<std::string> signatureTimeStampInput(const xmlNode* signature, int k, bool* unknownMethod) {
  bool unknown = false;
  const Inputs inputs = SignatureTimeStampInputs(signature, k, &unknown);
  if (unknownMethod != nullptr) *unknownMethod = unknown;
  if (inputs.empty()) return std::nullopt;
  size_t matched = 0;
  int encoding = 0;
  CheckToken(getSignatureTimeStampToken(signature, &encoding, k), inputs, nullptr, &matched);
  return inputs[matched];
}

int verifyArchiveTimeStampOf(const xmlNode* signature, int count, int lastToken, uint32_t* authorityStatus) {
  std::vector<Authority> authorities;
  bool unsupported = false;
  for (int t = 0; t < count && (lastToken < 0 || t <= lastToken); ++t) {
    const xmlNode* archive = OwnProperty(signature, {"ArchiveTimeStamp"}, t);
    const std::optional<int> named = NamedMethod(archive);
    if (named && *named < 0) {
      unsupported = true;
      continue;
    }
    size_t length = 0;
    std::optional<std::string> input = archiveTimeStampInput(signature, t, &length);
    if (input && length != 0 && length < input->size()) input->resize(length);
    const Inputs inputs{input, ArchiveInputInDocumentOrder(signature, archive, named.value_or(kC14nMethodInclusive))};
    int encoding = 0;
    if (const int rc = CheckToken(getArchiveTimeStampToken(signature, &encoding, t), inputs,
                                  &authorities.emplace_back());
        rc != 0)
      return rc;
  }
  if (unsupported) return kTsUnsupportedMethod;
  return CheckAuthorities(authorities, authorityStatus);
}

int compareRefsOf(const xmlNode* completeCertificateRefs, const xmlNode* completeRevocationRefs,
                  const crypto::CertChainContext* chain) {
  XadesCertRefList certs;
  XadesCrlRefList crls;
  std::vector<std::string> certAlgorithms, crlAlgorithms;
  const bool haveCerts = parseCompleteCertificateRefsElement(completeCertificateRefs, &certs, &certAlgorithms) == 0;
  const bool haveCrls = parseCompleteRevocationRefsElement(completeRevocationRefs, &crls, &crlAlgorithms) == 0;
  if (chain != nullptr && !chain->chains.empty()) {
    std::vector<Bytes> chainCerts, chainCrls;
    for (const auto& element : chain->chains.front().elements) {
      if (element.certificate) chainCerts.push_back(element.certificate->der());
      if (element.base_crl) chainCrls.push_back(element.base_crl->der());
    }
    if (haveCerts && ToSha1Digests(&certs, certAlgorithms, chainCerts) != 0) return kRefDigestUnsupported;
    if (haveCrls && ToSha1Digests(&crls, crlAlgorithms, chainCrls) != 0) return kRefDigestUnsupported;
  }
  return compareRefsWithChain(haveCerts ? &certs : nullptr, haveCrls ? &crls : nullptr, chain);
}

int compareRefsForCertificate(const xmlNode* completeCertificateRefs, const xmlNode* completeRevocationRefs,
                              const platform::CertPtr& certificate) {
  if (!certificate) return kRefsNotBuilt;
  crypto::X509ContextPtr context = crypto::MakeX509Context();
  if (!context || !crypto::SetCertificateContext(context.get(), certificate)) return kRefsNotBuilt;
  const crypto::CertChainPtr chain = crypto::GetCertificateChain(context.get(), 0x10000);
  return compareRefsOf(completeCertificateRefs, completeRevocationRefs, chain.get());
}

int compareValuesWithRefsOf(const xmlNode* certificateValues, const xmlNode* revocationValues,
                            const xmlNode* completeCertificateRefs, const xmlNode* completeRevocationRefs) {
  const xmlNode* firstCert = firstContentChild(certificateValues);
  if (firstCert == nullptr) return kNoCertificateValues;
  std::vector<std::string> certTexts, crlTexts;
  if (ReadValues(firstCert, "EncapsulatedX509Certificate", &certTexts) != 0) return kBadCertificateValue;
  const xmlNode* firstCrl = firstContentChild(firstContentChild(revocationValues));
  if (firstCrl == nullptr) return kNoRevocationValues;
  if (ReadValues(firstCrl, "EncapsulatedCRLValue", &crlTexts) != 0) return kBadRevocationValue;

  // Values stand for nothing unless references name them: references that
  // are missing or unreadable fail the check.
  XadesCertRefList certRefs;
  XadesCrlRefList crlRefs;
  std::vector<std::string> certAlgorithms, crlAlgorithms;
  if (parseCompleteCertificateRefsElement(completeCertificateRefs, &certRefs, &certAlgorithms) != 0 ||
      parseCompleteRevocationRefsElement(completeRevocationRefs, &crlRefs, &crlAlgorithms) != 0) {
    return kRefsUnreadable;
  }
  const auto certDers = DecodeAll(certTexts);
  const auto crlDers = DecodeAll(crlTexts);
  if (ToSha1Digests(&certRefs, certAlgorithms, Spans(certDers)) != 0 ||
      ToSha1Digests(&crlRefs, crlAlgorithms, Spans(crlDers)) != 0) {
    return kRefDigestUnsupported;
  }
  XadesCertRefList certValues;
  XadesCrlRefList crlValues;
  for (std::string& text : certTexts) certValues.emplace_back().value = std::move(text);
  for (std::string& text : crlTexts) crlValues.emplace_back().value = std::move(text);
  return compareRevocationRefs(&certValues, &certRefs, &crlValues, &crlRefs);
}

int verifyFormOf(const FormCheckEntry& entry, const crypto::CertChainContext* chain, int32_t mode,
                 uint32_t* authorityStatus) {
  switch (mode) {
    case kVerifyCompleteRefs: {
      if (!entry.hasC) return 0;
      const int rc = chain != nullptr
                         ? compareRefsOf(entry.completeCertificateRefs, entry.completeRevocationRefs, chain)
                         : compareRefsForCertificate(entry.completeCertificateRefs, entry.completeRevocationRefs,
                                                     entry.certificate);
      return rc == 0 ? 0 : kCompleteRefsFailed;
    }
    case kVerifyRefsTimeStamps:
      if (!entry.hasX) return 0;
      return TimeStampResult(verifyRefsTimeStampOf(entry.signature, entry.refsTimeStampCount, authorityStatus),
                             kRefsTimeStampFailed, authorityStatus);
    case kVerifyValuesWithRefs:
      if (!entry.hasXL) return 0;
      return compareValuesWithRefsOf(entry.certificateValues, entry.revocationValues, entry.completeCertificateRefs,
                                     entry.completeRevocationRefs) == 0
                 ? 0
                 : kValuesFailed;
    case kVerifyArchiveTimeStamps:
      if (!entry.hasA) return 0;
      return TimeStampResult(
          verifyArchiveTimeStampOf(entry.signature, entry.archiveTimeStampCount, -1, authorityStatus),
          kArchiveTimeStampFailed, authorityStatus);
    default:
      if (entry.signatureTimeStampCount <= 0) return 0;
      return TimeStampResult(
          verifySignatureTimeStampOf(entry.signature, entry.signatureTimeStampCount, authorityStatus),
          kCompleteRefsFailed, authorityStatus);
  }
}

int verifyAllFormsOf(const FormCheckEntry& entry, const crypto::CertChainContext* chain,
                     uint32_t* authorityStatus) {
  // Every check runs. A time stamp the engine cannot check leaves the forms
  // unsupported, whatever the others say; any other failure outweighs an
  // authority the stores do not vouch for.
  int failed = 0, flagged = 0;
  uint32_t flaggedStatus = 0;
  for (const int32_t mode : {kVerifyArchiveTimeStamps, kVerifyValuesWithRefs, kVerifyRefsTimeStamps,
                             kVerifyCompleteRefs, kVerifySignatureTimeStamps}) {
    uint32_t status = 0;
    const int rc = verifyFormOf(entry, chain, mode, &status);
    if (rc == 0) continue;
    if (status == 0) {
      if (failed == 0) failed = rc;
    } else if (flagged == 0 || status == kVerifyUnsupportedAlgorithm) {
      flagged = rc;
      flaggedStatus = status;
    }
  }
  const bool reportFlagged = flaggedStatus == kVerifyUnsupportedAlgorithm || (failed == 0 && flagged != 0);
  if (authorityStatus != nullptr) *authorityStatus = reportFlagged ? flaggedStatus : 0;
  return reportFlagged ? flagged : failed;
}

}  // namespace vel::xades
