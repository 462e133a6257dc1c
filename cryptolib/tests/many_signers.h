// Messages of many signers for the tests and the benches: signer certificates
// issued in bulk by one CA, all over one RSA key, and an attached SignedData
// with one SignerInfo per certificate (each as often as asked), without
// signed attributes, so that one RSA signature serves every SignerInfo of the
// same content. Plain OpenSSL and the library's DER writer, no test framework.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cryptolib/der.h"

namespace vel::test::many {

using Bytes = std::vector<uint8_t>;

// A signer certificate for `key` ("Signer <serial>", digitalSignature and
// nonRepudiation), issued by `ca` with `ca_key` for a year.
inline Bytes IssueSignerCertificate(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key, uint32_t serial) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
  const std::string cn = "Signer " + std::to_string(serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,digitalSignature,nonRepudiation")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, ca_key, EVP_sha256());
  Bytes der = der::I2dBytes(i2d_X509, x);
  X509_free(x);
  return der;
}

// The issuer Name and serial INTEGER of a DER certificate, as encoded.
inline bool IssuerAndSerial(std::span<const uint8_t> cert, std::span<const uint8_t>* issuer,
                            std::span<const uint8_t>* serial) {
  der::Reader top(cert), c, tbs;
  if (!top.Enter(der::kSequence, &c) || !c.Enter(der::kSequence, &tbs)) return false;
  tbs.SkipIf(der::ContextConstructed(0));
  return tbs.ReadEncoded(der::kInteger, serial) && tbs.SkipIf(der::kSequence) &&
         tbs.ReadEncoded(der::kSequence, issuer);
}

// An id-data SignedData over `content` (inside it, or detached): for each of
// the first `signing` certificates of `certificates` `copies` SignerInfos
// (SHA-256, RSA, no signed attributes), and every certificate once. Empty
// when the key cannot sign or a certificate does not read.
inline Bytes ManySignerMessage(std::span<const Bytes> certificates, EVP_PKEY* key, std::string_view content,
                               size_t copies = 1, size_t signing = SIZE_MAX, bool detached = false) {
  const std::span<const Bytes> signers = certificates.first(std::min(signing, certificates.size()));
  
  Bytes signature;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t length = 0;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(md, signature.data(), &length, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size()) != 1)
      signature.clear();
    signature.resize(signature.empty() ? 0 : length);
  }
  EVP_MD_CTX_free(md);
  if (signature.empty()) return {};
  auto algorithm = [](der::Writer& w, const char* oid) {
    w.Begin(der::kSequence);
    w.AddOid(oid);
    w.AddNull();
    w.End();
  };
  der::Writer w;
  w.Begin(der::kSequence);
  w.AddOid("1.2.840.113549.1.7.2");
  w.Begin(der::ContextConstructed(0));
  w.Begin(der::kSequence);
  w.AddInteger(1);
  w.Begin(der::kSet);
  algorithm(w, "2.16.840.1.101.3.4.2.1");
  w.End();
  w.Begin(der::kSequence);
  w.AddOid("1.2.840.113549.1.7.1");
  if (!detached) {
    w.Begin(der::ContextConstructed(0));
    w.AddOctetString(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    w.End();
  }
  w.End();
  w.Begin(der::ContextConstructed(0));
  for (const Bytes& cert : certificates) w.AddEncoded(cert);
  w.End();
  w.Begin(der::kSet);
  for (const Bytes& cert : signers) {
    std::span<const uint8_t> issuer, serial;
    if (!IssuerAndSerial(cert, &issuer, &serial)) return {};
    for (size_t k = 0; k < copies; ++k) {
      w.Begin(der::kSequence);
      w.AddInteger(1);
      w.Begin(der::kSequence);
      w.AddEncoded(issuer);
      w.AddEncoded(serial);
      w.End();
      algorithm(w, "2.16.840.1.101.3.4.2.1");
      algorithm(w, "1.2.840.113549.1.1.1");
      w.AddOctetString(signature);
      w.End();
    }
  }
  w.End();
  w.End();
  w.End();
  w.End();
  return w.Finish().value_or(Bytes());
}

}  // namespace vel::test::many
