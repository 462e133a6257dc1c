#include "cryptolib/timestamp_authority.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"
#include "cryptolib/timestamp_parse.h"

namespace vel::crypto {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr LibraryErrorCode kCertEPurpose = 0x800B0106;
constexpr LibraryErrorCode kNotNamed = LIB_E_TSA_CERTIFICATE_NOT_NAMED;
constexpr char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
constexpr uint8_t kDirectoryName = der::ContextConstructed(4);

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// IssuerSerial's content: GeneralNames holding the certificate's issuer as
// its one directoryName, then the certificate's serial number.
bool NamesIssuerAndSerial(der::Reader r, const platform::CertContext& cert) {
  der::Reader names, directory;
  Bytes name, serial;
  if (!r.Enter(der::kSequence, &names) || !r.ReadInteger(&serial) || !r.empty() ||
      !names.Enter(kDirectoryName, &directory) || !names.empty() ||
      !directory.ReadEncoded(der::kSequence, &name) || !directory.empty())
    return false;
  X509* x = cert.x509();
  const unsigned char* p = name.data();
  std::unique_ptr<X509_NAME, NameFree> issuer(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size())));
  // Names compare as X.509 compares them (string types and case folded).
  return x != nullptr && issuer && p == name.data() + name.size() &&
         X509_NAME_cmp(issuer.get(), X509_get_issuer_name(x)) == 0 &&
         tsp::SameInteger(serial, cert.serial());
}

// Whether the first certificate identifier of a signingCertificate value
// (ESSCertID; with `v2` a signingCertificateV2 value, ESSCertIDv2) names
// `cert`: 0, kNotNamed, or 0x80090008 for a hash the library does not know.
LibraryErrorCode FirstIdentifierNames(Bytes value, bool v2, const platform::CertContext& cert) {
  der::Reader top(value), signing_certificate, identifiers, first;
  if (!top.Enter(der::kSequence, &signing_certificate) || !top.empty() ||
      !signing_certificate.Enter(der::kSequence, &identifiers) ||
      !identifiers.Enter(der::kSequence, &first))
    return kNotNamed;
  signing_certificate.SkipIf(der::kSequence);  // policies
  if (!signing_certificate.empty()) return kNotNamed;
  const EVP_MD* md = EVP_sha1();
  if (v2) {
    md = EVP_sha256();  // the DEFAULT of hashAlgorithm
    der::Reader algorithm;
    if (first.Enter(der::kSequence, &algorithm)) {
      std::string oid;
      if (!algorithm.ReadOid(&oid)) return kNotNamed;
      if (!algorithm.empty() && (!algorithm.ReadNull() || !algorithm.empty())) return kNotNamed;
      md = cms::DigestForOid(oid);
      if (md == nullptr) return kNteBadAlgId;
    }
  }
  Bytes hash;
  if (!first.ReadOctetString(&hash)) return kNotNamed;
  const Bytes certificate[] = {cert.der()};
  const std::vector<uint8_t> digest = cms::DigestOf(md, certificate);
  if (digest.empty() || !std::ranges::equal(digest, hash)) return kNotNamed;
  if (first.empty()) return 0;
  der::Reader issuer_serial;
  if (!first.Enter(der::kSequence, &issuer_serial) || !first.empty() ||
      !NamesIssuerAndSerial(issuer_serial, cert))
    return kNotNamed;
  return 0;
}

}  // namespace

LibraryErrorCode CheckTokenAuthority(const cms::SignedData& token,
                                     const platform::CertContext* certificate) {
  // RFC 3161 lets the authority's signature stand alone: a second signer,
  // broken or not, is no part of a time stamp.
  if (token.signers.size() != 1) return LIB_E_TSA_SIGNERS;
  if (certificate == nullptr) return kCryptENotFound;
  // As a peer reads a time-stamping certificate: extended key usage
  // timeStamping alone, critical, and a key usage (when present) for
  // signatures only.
  X509* x = certificate->x509();
  if (x == nullptr || X509_check_purpose(x, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1)
    return kCertEPurpose;

  // The signed attributes bind the token to that certificate, so that no
  // other certificate of the same key stands in for it.
  const cms::SignerInfo& si = token.signers[0];
  bool named = false;
  for (const char* oid : {kOidSigningCertificate, kOidSigningCertificateV2}) {
    const cms::Attribute* only = nullptr;
    int count = 0;
    for (const cms::Attribute& a : si.signed_attrs) {
      if (a.oid != oid) continue;
      ++count;
      only = &a;
    }
    if (count == 0) continue;
    if (count != 1 || only->values.size() != 1) return kNotNamed;
    const bool v2 = oid == std::string_view(kOidSigningCertificateV2);
    if (const LibraryErrorCode err = FirstIdentifierNames(only->values[0], v2, *certificate); err != 0)
      return err;
    named = true;
  }
  return named ? 0 : kNotNamed;
}

LibraryErrorCode CheckTimeStampAuthority(std::span<const uint8_t> stored) {
  Bytes token;
  int32_t status = 0;
  if (!tsp::StoredToken(stored, &token, &status)) return kCryptEBadTag;
  // grantedWithMods is still the authority's time stamp (RFC 3161 2.4.2).
  if (status != 0 && status != 1) return LIB_E_TSA_NOT_GRANTED;
  cms::SignedData sd;
  if (const LibraryErrorCode err = cms::ParseSignedData(token, &sd); err != 0) return err;
  const platform::CertPtr certificate =
      sd.signers.size() == 1 ? cms::FindSignerCertificate(sd, sd.signers[0]) : nullptr;
  return CheckTokenAuthority(sd, certificate.get());
}

}  // namespace vel::crypto
