/*
 * Implements the flat-buffer CMS SignedData functions: attached and detached signing, co-signing,
 * verification, and reading signers, attributes and content. Most entry points parse the caller's
 * bytes into a cms::SignedData through Parse, work on the parsed form, and answer through
 * PutBytes' size rule, where a null or short output gives 234 with the needed size. Guard turns a
 * failed allocation inside a body into status 8. Signing and co-signing run the builder twice,
 * first with a size-only signer and then with the real key once the output fits. Rewrites go
 * through cms::Rebuild with a Splice that names what to add or replace.
 */
#include "cryptolib/cms_message.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"
#include "cryptolib/der_utils.h"

namespace vel::crypto {
namespace {

using cms::Bytes;

constexpr LibraryErrorCode kNotFoundStatus = 2;
constexpr LibraryErrorCode kInvalidData = 13;
constexpr LibraryErrorCode kInvalidParameter = 87;
constexpr LibraryErrorCode kMoreData = 234;
constexpr LibraryErrorCode kNoMemory = 8;

// The size rule.
LibraryErrorCode PutBytes(Bytes bytes, uint8_t* out, uint32_t* size) {
  if (size == nullptr) return kInvalidParameter;
  // A result larger than uint32_t cannot be reported through *size, so it is treated as an
  // allocation failure.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return kNoMemory;
  const uint32_t need = static_cast<uint32_t>(bytes.size());
  if (need == 0) {
    *size = 0;
    return 0;
  }
  if (out == nullptr || *size < need) {
    *size = need;
    return kMoreData;
  }
  std::memcpy(out, bytes.data(), need);
  *size = need;
  return 0;
}

// A null pointer is accepted only with length 0, and View then reads it as an empty span.
bool BadInput(const uint8_t* p, uint32_t length) { return p == nullptr && length != 0; }

Bytes View(const uint8_t* p, uint32_t length) {
  return p == nullptr ? Bytes{} : Bytes(p, length);
}

// Runs a body; a failed allocation anywhere inside is status 8.
template <typename F>
LibraryErrorCode Guard(F&& body) {
  // Only std::bad_alloc is caught; any other exception leaves the body and reaches the caller.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// The message in the caller's bytes, parsed.
LibraryErrorCode Parse(const uint8_t* message, uint32_t length, cms::SignedData* sd) {
  if (BadInput(message, length)) return kInvalidParameter;
  return cms::ParseSignedData(View(message, length), sd);
}

LibraryErrorCode SignFlat(const uint8_t* content, uint32_t content_length,
                          const platform::CertContext* cert, bool detached, uint8_t* out,
                          uint32_t* out_size) {
  if (BadInput(content, content_length) || cert == nullptr || out_size == nullptr)
    return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    // The certificate is rebuilt from its DER into a shared context for the signer; if that fails
    // the result is kCryptEBadTag.
    const platform::CertPtr shared = platform::CertContext::FromDer(cert->der());
    if (!shared) return kCryptEBadTag;
    std::unique_ptr<platform::Signer> signer;
    // The key is opened before the size pass, so a certificate without a usable signer fails even
    // when only the size is asked for.
    LibraryErrorCode err = platform::OpenSignerForCertificate(shared, &signer);
    if (err != 0) return err;
    const Bytes data = View(content, content_length);
    // The size comes from the layout alone, so asking for it uses no key and no PIN.
    std::vector<uint8_t> bytes;
    platform::SizeOnlySigner size_only(shared);
    err = SignMessage(data, detached, size_only, &bytes);
    if (err != 0) return err;
    // With no room only the size-only result is measured, and the real signer is never used. For
    // example, a 1500-byte result with *out_size 1000 sets *out_size to 1500 and returns 234. If
    // the real pass gives more bytes than the size pass, PutBytes still reports 234 with the
    // larger need.
    if (out == nullptr || *out_size < bytes.size()) return PutBytes(bytes, nullptr, out_size);
    err = SignMessage(data, detached, *signer, &bytes);
    if (err != 0) return err;
    return PutBytes(bytes, out, out_size);
  });
}

// cert is dereferenced without a check, so callers must pass a non-null certificate. A null
// content means the message carries its own encapsulated content.
LibraryErrorCode CoSignFlat(Bytes message, const Bytes* content, const platform::CertContext* cert,
                            uint8_t* out, uint32_t* out_size) {
  return Guard([&]() -> LibraryErrorCode {
    const platform::CertPtr shared = platform::CertContext::FromDer(cert->der());
    if (!shared) return kCryptEBadTag;
    std::unique_ptr<platform::Signer> signer;
    LibraryErrorCode err = platform::OpenSignerForCertificate(shared, &signer);
    if (err != 0) return err;
    std::vector<uint8_t> bytes;
    platform::SizeOnlySigner size_only(shared);
    err = CoSignMessage(message, content, size_only, &bytes);
    if (err != 0) return err;
    if (out == nullptr || *out_size < bytes.size()) return PutBytes(bytes, nullptr, out_size);
    err = CoSignMessage(message, content, *signer, &bytes);
    if (err != 0) return err;
    return PutBytes(bytes, out, out_size);
  });
}

// The occurrence-th attribute with the OID among `attrs`.
const cms::Attribute* FindAttribute(const std::vector<cms::Attribute>& attrs, const char* oid,
                                    uint32_t occurrence) {
  // occurrence counts only matching attributes: with occurrence 2 the third attribute with this
  // OID is returned.
  for (const cms::Attribute& a : attrs) {
    if (a.oid != oid) continue;
    if (occurrence == 0) return &a;
    --occurrence;
  }
  return nullptr;
}

LibraryErrorCode GetAttribute(bool signed_attrs, const uint8_t* message, uint32_t length,
                              uint32_t signer_index, const char* oid, uint32_t occurrence,
                              uint8_t* out, uint32_t* out_size) {
  if (oid == nullptr || out_size == nullptr) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    if (signer_index >= sd.signers.size()) return kCryptESignerNotFound;
    const cms::SignerInfo& si = sd.signers[signer_index];
    const cms::Attribute* a =
        FindAttribute(signed_attrs ? si.signed_attrs : si.unsigned_attrs, oid, occurrence);
    // A missing attribute, or one with an empty value set, gives status 2. Only the first value of
    // the attribute is ever returned.
    if (a == nullptr || a->values.empty()) return kNotFoundStatus;
    const Bytes value = a->values[0];
    // Unsigned attributes and every OID other than the signed file name are returned as their
    // whole encoded value.
    if (!signed_attrs || std::strcmp(oid, kOidSignedFileName) != 0)
      return PutBytes(value, out, out_size);
    // The signed file's name: its text and a terminating zero. The need stays
    // the whole value's length, which always has room for both.
    if (out == nullptr || *out_size < value.size()) {
      *out_size = static_cast<uint32_t>(value.size());
      return kMoreData;
    }
    der::Element e;
    // The value is parsed as one element so that only its content, without tag and length, is
    // copied. For example, a 12-byte value with a 2-byte header gives 10 text bytes plus the zero,
    // so *out_size becomes 11.
    if (!der::ParseElement(value, &e)) return kCryptEBadTag;
    if (!e.content.empty()) std::memcpy(out, e.content.data(), e.content.size());
    out[e.content.size()] = 0;
    *out_size = static_cast<uint32_t>(e.content.size() + 1);
    return 0;
  });
}

// One whole encoded Attribute: SEQUENCE { OBJECT IDENTIFIER, SET }, nothing after.
bool IsOneAttribute(Bytes attribute) {
  // r.empty() rejects trailing bytes after the SEQUENCE, and inner.empty() rejects anything after
  // the SET of values.
  der::Reader r(attribute), inner, values;
  std::string oid;
  return r.Enter(der::kSequence, &inner) && r.empty() && inner.ReadOid(&oid) &&
         inner.Enter(der::kSet, &values) && inner.empty();
}

}  // namespace

LibraryErrorCode SignMessage(std::span<const uint8_t> content, bool detached,
                             platform::Signer& signer, std::vector<uint8_t>* out) {
  if (out == nullptr || !signer.certificate()) return kInvalidParameter;
  const platform::CertContext& cert = *signer.certificate();
  const Bytes whole[] = {content};
  // The digest algorithm is fixed to SHA-1, and both the 20-byte check and the algorithm
  // identifier written below depend on it.
  const std::vector<uint8_t> digest = cms::DigestOf(EVP_sha1(), whole);
  der::Writer oid;
  oid.AddOid(cms::kOidData);
  auto data_oid = oid.Finish();
  if (digest.size() != 20 || !data_oid) return kNteBadAlgId;

  std::vector<uint8_t> signer_info;
  // The signer info is made over the id-data content type and the digest, and the key in `signer`
  // produces its signature.
  const LibraryErrorCode err = cms::MakeSignerInfo(cert, *data_oid, digest, &signer, &signer_info);
  if (err != 0) return err;

  // The layout is ContentInfo { signedData, [0] SignedData { version 1, digestAlgorithms { sha1
  // NULL }, encapContentInfo { data, [0] content when attached }, [0] certificates { signer },
  // signerInfos { signer_info } } }.
  der::Writer w;
  w.Begin(der::kSequence);
  w.AddOid(cms::kOidSignedData);
  w.Begin(der::ContextConstructed(0));
  w.Begin(der::kSequence);
  w.AddInteger(1);
  w.Begin(der::kSet);
  w.Begin(der::kSequence);
  w.AddOid(kOidSha1);
  w.AddNull();
  w.End();
  w.End();
  w.Begin(der::kSequence);
  w.AddEncoded(*data_oid);
  // A detached message has no eContent, so verifying it needs the content supplied apart from the
  // message.
  if (!detached) {
    w.Begin(der::ContextConstructed(0));
    w.AddOctetString(content);
    w.End();
  }
  w.End();
  w.Begin(der::ContextConstructed(0));
  w.AddEncoded(cert.der());
  w.End();
  w.Begin(der::kSet);
  w.AddEncoded(signer_info);
  w.End();
  w.End();
  w.End();
  w.End();
  auto bytes = w.Finish();
  if (!bytes) return kInvalidData;
  *out = std::move(*bytes);
  return 0;
}

LibraryErrorCode CoSignMessage(std::span<const uint8_t> message,
                               const std::span<const uint8_t>* detached_content,
                               platform::Signer& signer, std::vector<uint8_t>* out) {
  if (out == nullptr || !signer.certificate()) return kInvalidParameter;
  const platform::CertContext& cert = *signer.certificate();
  cms::SignedData sd;
  LibraryErrorCode err = cms::ParseSignedData(message, &sd);
  if (err != 0) return err;

  std::vector<uint8_t> digest;
  // Detached content is hashed as one piece. An attached message's encapsulated content is hashed
  // over the pieces kept by the parse.
  if (detached_content != nullptr) {
    const Bytes whole[] = {*detached_content};
    digest = cms::DigestOf(EVP_sha1(), whole);
  } else {
    digest = cms::DigestOf(EVP_sha1(), sd.econtent);
  }
  if (digest.size() != 20) return kNteBadAlgId;

  cms::Splice splice;
  // The new signer reuses the message's existing content type, so every signer covers the same
  // content.
  err = cms::MakeSignerInfo(cert, sd.econtent_type, digest, &signer, &splice.add_signer);
  if (err != 0) return err;
  // SHA-1 is added to the digest algorithms, and the certificate to the certificate set, only when
  // an identical entry is absent, so co-signing never duplicates them.
  bool has_sha1 = false;
  for (const std::string& oid : sd.digest_algorithm_oids) has_sha1 |= oid == kOidSha1;
  splice.add_sha1_algorithm = !has_sha1;
  bool has_cert = false;
  for (Bytes c : sd.certificates) has_cert |= std::ranges::equal(c, cert.der());
  if (!has_cert) splice.add_certificate = cert.der();
  auto bytes = cms::Rebuild(sd, splice);
  if (!bytes) return kInvalidData;
  *out = std::move(*bytes);
  return 0;
}

LibraryErrorCode SignMessageAttached(const uint8_t* content, uint32_t content_length,
                                     const platform::CertContext* signer_certificate, uint8_t* out,
                                     uint32_t* out_size) {
  return SignFlat(content, content_length, signer_certificate, false, out, out_size);
}

LibraryErrorCode SignMessageDetached(const uint8_t* content, uint32_t content_length,
                                     const platform::CertContext* signer_certificate, uint8_t* out,
                                     uint32_t* out_size) {
  return SignFlat(content, content_length, signer_certificate, true, out, out_size);
}

LibraryErrorCode CoSignAttached(const uint8_t* message, uint32_t length,
                                const platform::CertContext* signer_certificate, uint8_t* out,
                                uint32_t* out_size) {
  // Arguments are checked here because CoSignFlat dereferences the certificate without checking
  // it.
  if (BadInput(message, length) || signer_certificate == nullptr || out_size == nullptr)
    return kInvalidParameter;
  return CoSignFlat(View(message, length), nullptr, signer_certificate, out, out_size);
}

LibraryErrorCode CoSignDetached(const uint8_t* content, uint32_t content_length,
                                const uint8_t* signature, uint32_t signature_length,
                                const platform::CertContext* signer_certificate, uint8_t* out,
                                uint32_t* out_size) {
  if (BadInput(content, content_length) || BadInput(signature, signature_length) ||
      signer_certificate == nullptr || out_size == nullptr)
    return kInvalidParameter;
  const Bytes data = View(content, content_length);
  // `data` stays alive for the whole call, which is as long as CoSignFlat keeps its address.
  return CoSignFlat(View(signature, signature_length), &data, signer_certificate, out, out_size);
}

LibraryErrorCode GetSignerCount(const uint8_t* message, uint32_t length, uint32_t* count) {
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    // A null count is allowed, and the call then only checks that the message parses.
    if (count != nullptr) *count = static_cast<uint32_t>(sd.signers.size());
    return 0;
  });
}

LibraryErrorCode VerifyAttached(const uint8_t* message, uint32_t length, uint32_t signer_index) {
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    // The signer is verified against the content encapsulated in the same message.
    return cms::VerifySigner(sd, signer_index, sd.econtent);
  });
}

LibraryErrorCode VerifyDetached(const uint8_t* content, uint32_t content_length,
                                const uint8_t* signature, uint32_t signature_length,
                                uint32_t signer_index) {
  // Only the content is checked here. A null signature with a non-zero length is refused by Parse.
  if (BadInput(content, content_length)) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(signature, signature_length, &sd);
    if (err != 0) return err;
    const Bytes whole[] = {View(content, content_length)};
    return cms::VerifySigner(sd, signer_index, whole);
  });
}

LibraryErrorCode VerifyDetached(ContentFeed& content, const uint8_t* signature,
                                uint32_t signature_length, uint32_t signer_index) {
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(signature, signature_length, &sd);
    if (err != 0) return err;
    // The feed is read again each time VerifySigner asks for a digest by some algorithm, so it
    // must be readable more than once.
    return cms::VerifySigner(sd, signer_index,
                             [&](const EVP_MD* md) { return cms::DigestOf(md, content); });
  });
}

LibraryErrorCode AddSignerUnsignedAttribute(const uint8_t* message, uint32_t length,
                                            uint32_t signer_index, const uint8_t* attribute,
                                            uint32_t attribute_length, uint8_t* out,
                                            uint32_t* out_size) {
  // A null attribute is refused even with length 0.
  if (attribute == nullptr || out_size == nullptr) return kInvalidParameter;
  const Bytes attr(attribute, attribute_length);
  // A length that does not match the bytes (a token too long for its
  // two-byte lengths, say) would corrupt the message: refuse it.
  if (!IsOneAttribute(attr)) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    if (signer_index >= sd.signers.size()) return kCryptESignerNotFound;
    const cms::SignerInfo& si = sd.signers[signer_index];
    der::Writer w;
    // The signer is re-encoded as its head followed by [1] holding the old unsigned attributes and
    // then the new one, so the new attribute becomes the last occurrence of its OID.
    w.Begin(der::kSequence);
    w.AddEncoded(si.head);
    w.Begin(der::ContextConstructed(1));
    w.AddEncoded(si.unsigned_content);  // the existing attributes keep their order and bytes
    w.AddEncoded(attr);
    w.End();
    w.End();
    auto replacement = w.Finish();
    if (!replacement) return kInvalidData;
    cms::Splice splice;
    splice.replace_signer = signer_index;
    splice.replacement = std::move(*replacement);
    auto bytes = cms::Rebuild(sd, splice);
    if (!bytes) return kInvalidData;
    // A size query repeats the whole parse and rebuild on the next call, because nothing is cached
    // between calls.
    return PutBytes(*bytes, out, out_size);
  });
}

LibraryErrorCode MakeSignatureTimeStampAttribute(std::span<const uint8_t> token,
                                                 std::vector<uint8_t>* attribute) {
  // The token must be non-empty and no longer than kMaxTimeStampToken, because the attribute is
  // written with two-octet length forms.
  if (attribute == nullptr || token.empty() || token.size() > kMaxTimeStampToken)
    return kInvalidParameter;
  // One whole element, DER or (as some authorities answer) BER.
  DerNode e;
  // The header is parsed with the last byte as the bound, and the element's total length must
  // equal the token's size, so the token is exactly one element with nothing after it.
  if (ParseDerHeader(token.data(), &e, &token.back()) != 0 || e.total_length != token.size())
    return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    der::Writer w;
    // Both the SEQUENCE and the SET use fixed two-octet lengths whatever the token's size. If
    // Finish fails, the result is kInvalidParameter.
    w.Begin(der::kSequence, der::LengthForm::kTwoOctets);
    w.AddOid(kOidSignatureTimeStampToken);
    w.Begin(der::kSet, der::LengthForm::kTwoOctets);
    w.AddEncoded(token);
    w.End();
    w.End();
    auto bytes = w.Finish();
    if (!bytes) return kInvalidParameter;
    *attribute = std::move(*bytes);
    return 0;
  });
}

LibraryErrorCode GetSignerCertificate(const uint8_t* message, uint32_t length,
                                      uint32_t signer_index, uint8_t* out, uint32_t* out_size) {
  if (out_size == nullptr) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    if (signer_index >= sd.signers.size()) return kCryptESignerNotFound;
    // The signer's certificate is looked up in the parsed message. If none is found, the result is
    // status 2.
    const platform::CertPtr cert = cms::FindSignerCertificate(sd, sd.signers[signer_index]);
    if (!cert) return kNotFoundStatus;
    return PutBytes(cert->der(), out, out_size);
  });
}

LibraryErrorCode GetSignerSignatureValue(const uint8_t* message, uint32_t length,
                                         uint32_t signer_index, uint8_t* out, uint32_t* out_size) {
  if (out_size == nullptr) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    if (signer_index >= sd.signers.size()) return kCryptESignerNotFound;
    // The raw signature value bytes of the signer are returned.
    return PutBytes(sd.signers[signer_index].signature, out, out_size);
  });
}

LibraryErrorCode GetSignerItem(uint32_t selector, const uint8_t* message, uint32_t length,
                               uint32_t signer_index, uint8_t* out, uint32_t* out_size) {
  // Selector 1 gives the signer's certificate DER, selector 2 its signature value, and any other
  // selector gives 87.
  switch (selector) {
    case 1:
      return GetSignerCertificate(message, length, signer_index, out, out_size);
    case 2:
      return GetSignerSignatureValue(message, length, signer_index, out, out_size);
    default:
      return kInvalidParameter;
  }
}

LibraryErrorCode GetSignedAttribute(const uint8_t* message, uint32_t length, uint32_t signer_index,
                                    const char* oid, uint32_t occurrence, uint8_t* out,
                                    uint32_t* out_size) {
  return GetAttribute(true, message, length, signer_index, oid, occurrence, out, out_size);
}

LibraryErrorCode GetUnsignedAttribute(const uint8_t* message, uint32_t length,
                                      uint32_t signer_index, const char* oid, uint32_t occurrence,
                                      uint8_t* out, uint32_t* out_size) {
  return GetAttribute(false, message, length, signer_index, oid, occurrence, out, out_size);
}

LibraryErrorCode GetSignerTimeStampToken(const uint8_t* message, uint32_t length,
                                         uint32_t signer_index, uint32_t occurrence, uint8_t* out,
                                         uint32_t* out_size) {
  // Time-stamp tokens are read as unsigned attributes, so each answer is the first encoded value
  // of the occurrence-th token attribute.
  return GetUnsignedAttribute(message, length, signer_index, kOidSignatureTimeStampToken,
                              occurrence, out, out_size);
}

LibraryErrorCode GetMessageContent(const uint8_t* message, uint32_t length, uint8_t* out,
                                   uint32_t* out_size) {
  if (out_size == nullptr) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    const LibraryErrorCode err = Parse(message, length, &sd);
    if (err != 0) return err;
    // Content held as a single piece is returned directly. Content in several pieces is joined
    // into one buffer first.
    if (sd.econtent.size() == 1) return PutBytes(sd.econtent[0], out, out_size);
    return PutBytes(cms::JoinContent(sd), out, out_size);
  });
}

LibraryErrorCode GetMessageContentDigest(const uint8_t* message, uint32_t length, uint8_t* out,
                                         uint32_t* out_size) {
  if (out_size == nullptr) return kInvalidParameter;
  return Guard([&]() -> LibraryErrorCode {
    cms::SignedData sd;
    // Anything that is not a SignedData with encapsulated content has no digest here.
    if (Parse(message, length, &sd) != 0 || !sd.has_econtent) return kInvalidData;
    // The digest is SHA-1 over the encapsulated content pieces, independent of the algorithms the
    // signers name.
    const std::vector<uint8_t> digest = cms::DigestOf(EVP_sha1(), sd.econtent);
    if (digest.size() != 20) return kInvalidData;
    return PutBytes(digest, out, out_size);
  });
}

LibraryErrorCode GetMessageContentItem(uint32_t selector, const uint8_t* message, uint32_t length,
                                       uint8_t* out, uint32_t* out_size) {
  // Selector 1 gives the content, selector 2 its SHA-1 digest, and any other selector gives 87.
  switch (selector) {
    case 1:
      return GetMessageContent(message, length, out, out_size);
    case 2:
      return GetMessageContentDigest(message, length, out, out_size);
    default:
      return kInvalidParameter;
  }
}

}  // namespace vel::crypto
