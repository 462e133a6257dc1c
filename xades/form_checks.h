// The checks of the unsigned properties above BES: signature, XAdES-X and
// archive time stamps, complete references against the certification path
// (C), and embedded values against the references (X-L); plus the verify
// modes and the cascade over a signature's highest form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <libxml/tree.h>

#include "cryptolib/cert_path.h"
#include "platform/cert_store.h"
#include "xades/reference_lists.h"

namespace vel::xades {

enum XadesVerifyMode : int32_t {
  kVerifyCompleteRefs = 1,
  kVerifyRefsTimeStamps = 2,
  kVerifyValuesWithRefs = 3,
  kVerifyArchiveTimeStamps = 4,
  kVerifySignatureTimeStamps = 255,
};

// Failure codes of the form checks (verifyFormOf, verifyAllFormsOf).
inline constexpr int kArchiveTimeStampFailed = 1006;
inline constexpr int kValuesFailed = 1007;
inline constexpr int kRefsTimeStampFailed = 1008;
inline constexpr int kCompleteRefsFailed = 1009;

// Time-stamp check codes. A token passes only when its CMS signature
// verifies and its imprint equals the digest (same algorithm) of the input
// of its kind.
inline constexpr int kTsPassed = 0;
inline constexpr int kTsNoMemory = -1;
inline constexpr int kTsUnreadable = -2;      // missing, unparsable, bad signature, bad imprint
inline constexpr int kTsImprintDiffers = -3;
inline constexpr int kTsUnsupportedDigest = -4;  // imprint algorithm the engine does not know
// A time stamp whose canonicalisation the engine does not have: it cannot be
// checked, and the form checks report kVerifyUnsupportedAlgorithm for it.
inline constexpr int kTsUnsupportedMethod = -6;
// A time stamp whose authority the path check does not vouch for; the path
// check's status goes with it.
inline constexpr int kTsAuthorityNotTrusted = -5;
// Authority statuses besides the path check's own: a token that is not an
// authority's has the library's status for the cause
// (crypto::CheckTimeStampAuthority); no context to check the path in.
inline constexpr uint32_t kTsAuthorityUnknown = 0x80090006;

// Values check codes (with those of reference_compare.h).
inline constexpr int kNoCertificateValues = 1300;
inline constexpr int kBadCertificateValue = 1301;
inline constexpr int kNoRevocationValues = 1302;
inline constexpr int kBadRevocationValue = 1303;
inline constexpr int kRefsUnreadable = 0x10015;         // references absent or not parseable
inline constexpr int kRefDigestUnsupported = 0x10016;  // a digest algorithm the engine does not know

// What the checks read of one signature entry (filled from the
// verification context's records): absent elements are null, counts 0.
struct FormCheckEntry {
  const xmlNode* signature = nullptr;
  int signatureTimeStampCount = 0;
  const xmlNode* completeCertificateRefs = nullptr;  // C record
  const xmlNode* completeRevocationRefs = nullptr;
  bool hasC = false;
  int refsTimeStampCount = 0;  // X record
  bool hasX = false;
  const xmlNode* certificateValues = nullptr;  // X-L record
  const xmlNode* revocationValues = nullptr;
  bool hasXL = false;
  int archiveTimeStampCount = 0;  // A record
  bool hasA = false;
  platform::CertPtr certificate;  // the signer's, for the path when no chain is given
};

// One check by mode on one entry (0 or the mode's failure code); a check
// whose elements are absent passes.
// A time stamp counts only when an authority made it (the library's check
// of the token) and that authority passes the path check; otherwise the
// check fails and *authorityStatus (when given) gets the status of the
// cause, so that the caller can report it. A time stamp whose
// canonicalisation the engine does not have fails the same way with
// kVerifyUnsupportedAlgorithm.
int verifyFormOf(const FormCheckEntry& entry, const crypto::CertChainContext* chain, int32_t mode,
                 uint32_t* authorityStatus = nullptr);
// Every check the entry carries, archive first, then values, XAdES-X, complete
// references and signature time stamps; the first failure's code. A
// signature is correct only when each check it carries ran and passed, so
// the signature time stamps are part of it too. A failure for an authority
// alone (*authorityStatus set) is reported only when every other check
// passed; a time stamp the engine cannot check (*authorityStatus
// kVerifyUnsupportedAlgorithm) is reported whatever the other checks say.
int verifyAllFormsOf(const FormCheckEntry& entry, const crypto::CertChainContext* chain,
                     uint32_t* authorityStatus = nullptr);

// The same on a Signature element alone (the context forms call these).
// `count` is the number of tokens of that kind the signature carries.
// kTsAuthorityNotTrusted (status in *authorityStatus) once every token covers
// what it should but a token is no authority's, or an authority is not
// vouched for.
//
// A signature time stamp covers the SignatureValue where it stands,
// canonicalised by the method the time stamp names; one that names none
// covers it canonicalised inclusively, or as earlier versions stamped it (a
// copy of its own, by SignedInfo's method). An archive time stamp covers the
// input of the fixed order of xades_template.h, or the one XAdES 1.3.2
// builds: what each reference covers, SignedInfo, SignatureValue, KeyInfo,
// the unsigned signature properties before it and the other Objects, each
// where it stands, by the method it names (none: inclusive). A XAdES-X
// time stamp covers the parts of its kind where they stand, in the order
// XAdES 1.3.2 lists them whatever their order in the document, by the
// method it names (none: inclusive): a SigAndRefsTimeStamp the
// SignatureValue, the signature time stamps, then the complete and attribute
// references; a RefsOnlyTimeStamp the references. One that names no method
// may also cover either of the engine's own inputs.
// kTsUnsupportedMethod for a method the engine does not have.
int verifySignatureTimeStampOf(const xmlNode* signature, int count, uint32_t* authorityStatus = nullptr);
// What signature time stamp k covers: of what it may cover, the input its
// imprint names (the first when none does); none when it cannot be formed,
// with *unknownMethod (when given) telling whether that is because the time
// stamp names a method the engine does not have.
std::optional<std::string> signatureTimeStampInput(const xmlNode* signature, int k,
                                                   bool* unknownMethod = nullptr);
int verifyRefsTimeStampOf(const xmlNode* signature, int count, uint32_t* authorityStatus = nullptr);
int verifyArchiveTimeStampOf(const xmlNode* signature, int count, int lastToken,
                             uint32_t* authorityStatus = nullptr);
// Values (CertificateValues, RevocationValues) and references
// (CompleteCertificateRefs, CompleteRevocationRefs) elements; null when absent.
int compareValuesWithRefsOf(const xmlNode* certificateValues, const xmlNode* revocationValues,
                            const xmlNode* completeCertificateRefs, const xmlNode* completeRevocationRefs);
int compareRefsOf(const xmlNode* completeCertificateRefs, const xmlNode* completeRevocationRefs,
                  const crypto::CertChainContext* chain);
// The same against the path the user's stores give for the signer's
// certificate (anchored in the user's Root store, never in the document).
int compareRefsForCertificate(const xmlNode* completeCertificateRefs, const xmlNode* completeRevocationRefs,
                              const platform::CertPtr& certificate);

}  // namespace vel::xades
