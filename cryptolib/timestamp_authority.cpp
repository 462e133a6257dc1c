#include "cryptolib/timestamp_authority.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cryptolib/cert_path.h"
#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"
#include "cryptolib/timestamp_parse.h"

namespace vel::crypto {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr LibraryErrorCode kCertEPurpose = 0x800B0106;
constexpr LibraryErrorCode kNotNamed = LIB_E_TSA_CERTIFICATE_NOT_NAMED;
constexpr LibraryErrorCode kInvalidData = 13;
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

// One ESSCertID (or ESSCertIDv2) as read: the digest its hash is made by,
// the hash, and the IssuerSerial's content when given.
struct CertIdentifier {
  const EVP_MD* md = nullptr;
  Bytes hash;
  bool has_issuer_serial = false;
  der::Reader issuer_serial;
};

// The identifiers of a signingCertificate value (with `v2`, of a
// signingCertificateV2 value): 0, kNotNamed for one that does not read or
// an empty list, 0x80090008 for a hash the library does not know.
LibraryErrorCode ReadIdentifiers(Bytes value, bool v2, std::vector<CertIdentifier>* out) {
  der::Reader top(value), signing_certificate, identifiers;
  if (!top.Enter(der::kSequence, &signing_certificate) || !top.empty() ||
      !signing_certificate.Enter(der::kSequence, &identifiers) || identifiers.empty())
    return kNotNamed;
  signing_certificate.SkipIf(der::kSequence);  // policies
  if (!signing_certificate.empty()) return kNotNamed;
  while (!identifiers.empty()) {
    der::Reader one;
    if (!identifiers.Enter(der::kSequence, &one)) return kNotNamed;
    CertIdentifier id;
    id.md = v2 ? EVP_sha256() : EVP_sha1();  // SHA-256 is the DEFAULT of hashAlgorithm
    der::Reader algorithm;
    if (v2 && one.Enter(der::kSequence, &algorithm)) {
      std::string oid;
      if (!algorithm.ReadOid(&oid)) return kNotNamed;
      if (!algorithm.empty() && (!algorithm.ReadNull() || !algorithm.empty())) return kNotNamed;
      id.md = cms::DigestForOid(oid);
      if (id.md == nullptr) return kNteBadAlgId;
    }
    if (!one.ReadOctetString(&id.hash)) return kNotNamed;
    if (!one.empty()) {
      if (!one.Enter(der::kSequence, &id.issuer_serial) || !one.empty()) return kNotNamed;
      id.has_issuer_serial = true;
    }
    out->push_back(std::move(id));
  }
  return 0;
}

// Whether the identifier names `cert`: its hash, and its issuer and serial
// number when given.
bool Names(const CertIdentifier& id, const platform::CertContext& cert) {
  const Bytes certificate[] = {cert.der()};
  const std::vector<uint8_t> digest = cms::DigestOf(id.md, certificate);
  if (digest.empty() || !std::ranges::equal(digest, id.hash)) return false;
  return !id.has_issuer_serial || NamesIssuerAndSerial(id.issuer_serial, cert);
}

// The certificates of the current user's "CA" and "Root" stores, where
// issuers are found.
std::vector<platform::CertPtr> IssuerStoreCertificates() {
  std::vector<platform::CertPtr> out;
  for (const char* name : {"CA", "Root"}) {
    std::unique_ptr<platform::CertStore> store;
    if (platform::CertStore::Open(platform::kStoreCurrentUser, name, &store) != 0) continue;
    const std::vector<platform::CertPtr>& certs = store->Certificates();
    out.insert(out.end(), certs.begin(), certs.end());
  }
  return out;
}

// The authority's certificate and its issuers up to a self-signed one, each
// found by name and key among the token's certificates and the current
// user's "CA" and "Root" stores: the path whose certificates the further
// identifiers of a signingCertificate list may name.
std::vector<platform::CertPtr> AuthorityPath(const cms::SignedData& token,
                                             const platform::CertPtr& certificate) {
  std::vector<platform::CertPtr> pool;
  for (Bytes der : token.certificates)
    if (platform::CertPtr c = platform::CertContext::FromDer(der)) pool.push_back(std::move(c));
  const std::vector<platform::CertPtr> stored = IssuerStoreCertificates();
  pool.insert(pool.end(), stored.begin(), stored.end());
  CertPathNode root(certificate);
  root.BuildFromLists(pool, {});
  std::vector<platform::CertPtr> path;
  for (const CertPathNode* n = &root; n != nullptr;
       n = n->children().empty() ? nullptr : n->children().front().get())
    path.push_back(n->certificate());
  return path;
}

// Whether the TSTInfo's tsa name names the certificate as RFC 3161 peers
// read it: a directoryName equal to its subject, or equal to one of its
// subjectAltName entries.
bool TsaNameNames(Bytes general_name, const platform::CertContext& cert) {
  X509* x = cert.x509();
  const unsigned char* p = general_name.data();
  std::unique_ptr<GENERAL_NAME, decltype(&GENERAL_NAME_free)> name(
      d2i_GENERAL_NAME(nullptr, &p, static_cast<long>(general_name.size())), GENERAL_NAME_free);
  if (x == nullptr || !name || p != general_name.data() + general_name.size()) return false;
  if (name->type == GEN_DIRNAME && X509_NAME_cmp(name->d.dirn, X509_get_subject_name(x)) == 0)
    return true;
  bool found = false;
  int at = -1;
  while (!found) {
    GENERAL_NAMES* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, &at));
    if (alt == nullptr) break;
    for (int i = 0; i < sk_GENERAL_NAME_num(alt) && !found; ++i)
      found = GENERAL_NAME_cmp(sk_GENERAL_NAME_value(alt, i), name.get()) == 0;
    GENERAL_NAMES_free(alt);
  }
  ERR_clear_error();
  return found;
}

}  // namespace

LibraryErrorCode CheckTokenAuthority(const cms::SignedData& token,
                                     const platform::CertPtr& certificate) {
  // RFC 3161 lets the authority's signature stand alone: a second signer,
  // broken or not, is no part of a time stamp.
  if (token.signers.size() != 1) return LIB_E_TSA_SIGNERS;
  if (certificate == nullptr) return kCryptENotFound;
  // Malformed extensions tell no usage at all: refused for what they are.
  if (const LibraryErrorCode r = CheckExtensionsWellFormed(*certificate); r != 0) return r;
  // As a peer reads a time-stamping certificate: extended key usage
  // timeStamping alone, critical, and a key usage (when present) for
  // signatures only.
  X509* x = certificate->x509();
  if (x == nullptr || X509_check_purpose(x, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1)
    return kCertEPurpose;

  // The signed attributes bind the token to that certificate, so that no
  // other certificate of the same key stands in for it. Further identifiers
  // may name the rest of its path, nothing else (and not it again).
  const cms::SignerInfo& si = token.signers[0];
  bool named = false;
  std::vector<platform::CertPtr> path;  // made when first needed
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
    std::vector<CertIdentifier> ids;
    if (const LibraryErrorCode err = ReadIdentifiers(only->values[0], v2, &ids); err != 0) return err;
    if (!Names(ids[0], *certificate)) return kNotNamed;
    for (size_t i = 1; i < ids.size(); ++i) {
      if (path.empty()) path = AuthorityPath(token, certificate);
      if (Names(ids[i], *certificate) ||
          std::none_of(path.begin() + 1, path.end(),
                       [&](const platform::CertPtr& c) { return c && Names(ids[i], *c); }))
        return kNotNamed;
    }
    named = true;
  }
  if (!named) return kNotNamed;

  // The TSTInfo may name the authority too; a name of someone else makes
  // the token another authority's word.
  tsp::TstInfo info;
  const std::vector<uint8_t> content = cms::JoinContent(token);
  if (!tsp::ParseTstInfo(content, &info)) return kInvalidData;
  if (!info.tsa.empty() && !TsaNameNames(info.tsa, *certificate)) return kNotNamed;
  return 0;
}

platform::CertPtr FindAuthorityCertificate(const cms::SignedData& token, const cms::SignerInfo& si) {
  if (platform::CertPtr carried = cms::FindSignerCertificate(token, si)) return carried;
  // Looked up in the stores as in a message's certificates.
  const std::vector<platform::CertPtr> stored = IssuerStoreCertificates();
  cms::SignedData pool;
  for (const platform::CertPtr& c : stored) pool.certificates.push_back(c->der());
  return cms::FindSignerCertificate(pool, si);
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
      sd.signers.size() == 1 ? FindAuthorityCertificate(sd, sd.signers[0]) : nullptr;
  return CheckTokenAuthority(sd, certificate);
}

}  // namespace vel::crypto
