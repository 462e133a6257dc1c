// Whether a time stamp is a time-stamping authority's (RFC 3161 sections 2.3
// and 2.4.2, RFC 5816). A token's own signature and imprint prove only that
// whoever holds some certificate's key stamped some time: a signer could put
// a time of their choice on their own signature. Every road that takes a
// token as proof of time asks this check too.
#pragma once

#include <cstdint>
#include <span>

#include "cryptolib/status.h"
#include "platform/cert_store.h"

namespace vel::crypto {

namespace cms {
struct SignedData;
struct SignerInfo;
}

// 0 when the stored time-stamp value, a bare token (a ContentInfo) or a whole
// TimeStampResp, is an authority's:
//  - a whole response was granted (status 0 or 1): else LIB_E_TSA_NOT_GRANTED;
//  - the token has exactly one SignerInfo: else LIB_E_TSA_SIGNERS;
//  - the certificate that signer names is among the token's certificates
//    (else 0x80092004), its extensions are well formed (else 0x800B0108,
//    CheckExtensionsWellFormed) and it is meant for time stamping, by a
//    critical extended key usage of id-kp-timeStamping alone (else
//    0x800B0106);
//  - its signed attributes hold signingCertificate (ESSCertID, SHA-1) or
//    signingCertificateV2 (ESSCertIDv2, SHA-256 by default), each present
//    one once with one value, whose first certificate identifier names that
//    certificate: its hash, and its issuer and serial number when given;
//    every further identifier must name another certificate of the
//    authority's path (else LIB_E_TSA_CERTIFICATE_NOT_NAMED; a hash the
//    library does not know: 0x80090008);
//  - the TSTInfo reads (else 13) and its tsa name, when given, names that
//    certificate: a directoryName equal to its subject, or one of its
//    subjectAltName entries (else LIB_E_TSA_CERTIFICATE_NOT_NAMED).
// The token's signature and its imprint are the caller's to check. Bytes
// that are no token: 0x8009310B, or 0x80091004 for another content type.
// DER and BER tokens alike.
LibraryErrorCode CheckTimeStampAuthority(std::span<const uint8_t> stored);

// The same on a token already read (its SignedData), with the certificate
// its signer names (none: 0x80092004); the response status is the caller's.
LibraryErrorCode CheckTokenAuthority(const cms::SignedData& token,
                                     const platform::CertPtr& certificate);

// The certificate the token's signer names: among the token's certificates,
// else, for a token made without them (certReq false), in the current
// user's "CA" and "Root" stores, where issuers are found too. None when
// neither holds it.
platform::CertPtr FindAuthorityCertificate(const cms::SignedData& token, const cms::SignerInfo& si);

}  // namespace vel::crypto
