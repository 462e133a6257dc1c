// A small PKI for the whole-process verification benches: a root, an
// intermediate and a signer, the CRLs of both CAs, stored for this program
// as a previous download leaves them, and handed to openssl as one -CAfile
// (trust.pem: both CA certificates and both CRLs).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cert_store.h"

namespace vel::bench {

// Writes n bytes from data to p as a binary file, replacing earlier content; the temporary stream
// closes at the end of the statement, so the file is complete on return, and no error is reported.
inline void WriteBytes(const std::filesystem::path& p, const void* data, size_t n) {
  std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// Encodes an OpenSSL object to DER with its i2d function: the first call, with a null output, only
// returns the length, and the second writes into the sized vector through p, which i2d advances.
template <typename T, typename F>
std::vector<uint8_t> Der(T* object, F i2d) {
  std::vector<uint8_t> der(static_cast<size_t>(i2d(object, nullptr)));
  unsigned char* p = der.data();
  i2d(object, &p);
  return der;
}

// A key and its certificate as raw pointers; Party frees nothing, and BenchPki's destructor
// releases them.
struct Party {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Makes an RSA-2048 key and a certificate valid from an hour ago for thirty days; with a null
// issuer it is self-signed, carrying its own subject as issuer and signed with its own key.
inline Party MakeParty(const char* cn, const Party* issuer, long serial, bool ca) {
  Party p;
  p.key = EVP_RSA_gen(2048);
  p.cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(p.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(p.cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(p.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(p.cert), 86400 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(p.cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For a root, by is p itself, whose subject was set just above, so the issuer name copies its
  // own subject.
  const Party& by = issuer ? *issuer : p;
  X509_set_issuer_name(p.cert, X509_get_subject_name(by.cert));
  X509_set_pubkey(p.cert, p.key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, by.cert, p.cert, nullptr, nullptr, 0);
  // CA certificates get critical CA:TRUE and may sign certificates and CRLs; the signer is no CA
  // and may only sign with digital signature and non-repudiation.
  const char* bc = ca ? "critical,CA:TRUE" : "CA:FALSE";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, bc);
  X509_add_ext(p.cert, ext, -1);
  X509_EXTENSION_free(ext);
  ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                            ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation");
  X509_add_ext(p.cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(p.cert, by.key, EVP_sha256());
  return p;
}

// Builds an empty CRL, with no revoked entries, signed by issuer; lastUpdate is an hour ago and
// nextUpdate seven days ahead. The caller frees it.
inline X509_CRL* MakeCrl(const Party& issuer) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert));
  // A null first argument makes ASN1_TIME_adj allocate the time; the same object is then moved on
  // for nextUpdate, since set1 copies it.
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), 0, -3600);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_adj(t, time(nullptr), 7, 0);
  X509_CRL_set1_nextUpdate(crl, t);
  ASN1_TIME_free(t);
  X509_CRL_sign(crl, issuer.key, EVP_sha256());
  return crl;
}

// Runs write on a memory BIO and returns everything it wrote, such as one PEM block, as a string.
template <typename W>
std::string Pem(W write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Root, CA and signer; the program's stores under dir/stores (the process's
// VELDOC_STORE_DIR is set there), and dir/trust.pem for openssl.
class BenchPki {
 public:
  explicit BenchPki(const std::filesystem::path& dir) {
    // Set before any store is opened, so the Open calls below, and every later one in this
    // process, use dir/stores.
    setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1);
    root_ = MakeParty("Bench Root", nullptr, 1, true);
    ca_ = MakeParty("Bench CA", &root_, 2, true);
    signer_ = MakeParty("Bench Signer", &ca_, 3, false);
    std::string trust;
    // The trust file holds both CA certificates followed by both CRLs, in PEM.
    for (X509* x : {root_.cert, ca_.cert}) trust += Pem([x](BIO* b) { PEM_write_bio_X509(b, x); });
    for (const Party* p : {&root_, &ca_}) {
      X509_CRL* crl = MakeCrl(*p);
      trust += Pem([crl](BIO* b) { PEM_write_bio_X509_CRL(b, crl); });
      std::unique_ptr<platform::CertStore> store;
      platform::CertStore::Open(platform::kStoreCurrentUser, "VelCryptoAPI", &store);
      // Each CA's CRL goes into the VelCryptoAPI store, replacing any CRL already there.
      store->AddCrl(platform::CrlContext::FromDer(Der(crl, i2d_X509_CRL)), platform::AddDisposition::kReplaceExisting);
      X509_CRL_free(crl);
    }
    WriteBytes(dir / "trust.pem", trust.data(), trust.size());
    for (auto [name, x] : {std::pair{"ROOT", root_.cert}, {"CA", ca_.cert}}) {
      std::unique_ptr<platform::CertStore> store;
      platform::CertStore::Open(platform::kStoreCurrentUser, name, &store);
      // The root goes into ROOT and the intermediate into CA; kUseExisting keeps a certificate
      // that is already stored.
      store->AddCertificate(platform::CertContext::FromDer(Der(x, i2d_X509)), platform::AddDisposition::kUseExisting);
    }
  }
  BenchPki(const BenchPki&) = delete;
  BenchPki& operator=(const BenchPki&) = delete;
  // Releases all three parties; copying is deleted, so this runs once per set of keys.
  ~BenchPki() {
    for (Party* p : {&root_, &ca_, &signer_}) {
      X509_free(p->cert);
      EVP_PKEY_free(p->key);
    }
  }

  const Party& signer() const { return signer_; }
  const Party& ca() const { return ca_; }

 private:
  Party root_, ca_, signer_;
};

}  // namespace vel::bench
