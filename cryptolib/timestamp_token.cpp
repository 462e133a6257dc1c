/*
 * Wraps one TspContext so that each public method stores its result as the last result. Every
 * method first checks that a context exists; without one it records kNoMemory (Decode records -1)
 * and otherwise forwards to a Tsp* call. GetTsaCertificate and VerifySignature both read the held
 * token with ReadToken, parse it as a CMS SignedData and look up signer 0's certificate with
 * FindAuthorityCertificate. Verify runs VerifySignature and then CheckAuthority. Allocation
 * failures in these paths are caught and reported as kNoMemory.
 */
#include "cryptolib/timestamp_token.h"

#include <algorithm>
#include <new>
#include <vector>

#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/der.h"
#include "cryptolib/http_client.h"
#include "cryptolib/timestamp_authority.h"

namespace vel::crypto {
namespace {

constexpr LibraryErrorCode kNotFound = 2;
constexpr LibraryErrorCode kNoMemory = 8;
constexpr LibraryErrorCode kMoreData = 234;

// The held token, read with the size rule's two calls.
LibraryErrorCode ReadToken(TspContext* context, std::vector<uint8_t>* token) {
  uint32_t size = 0;
  // The first call has no buffer and should report kMoreData with the needed size. Any other
  // result is returned as it stands, and the vector is left untouched.
  LibraryErrorCode err = TspGetToken(context, nullptr, &size);
  if (err != kMoreData) return err;
  token->assign(size, 0);
  err = TspGetToken(context, token->data(), &size);
  // The second call may report fewer bytes than the first asked for, so the vector is trimmed to
  // the written size.
  if (err == 0) token->resize(size);
  return err;
}

bool IsTstInfoType(cms::Bytes econtent_type) {
  // The eContentType bytes must hold exactly one OID equal to kOidTstInfo; trailing bytes after it
  // make the check fail.
  der::Reader r(econtent_type);
  std::string oid;
  return r.ReadOid(&oid) && r.empty() && oid == kOidTstInfo;
}

}  // namespace

TimeStampToken::TimeStampToken() : context_(TspContextCreate()) {
  // A null context leaves the object unusable: every later call returns or records kNoMemory.
  last_result_ = context_ ? 0 : kNoMemory;
}

TimeStampToken::~TimeStampToken() = default;

LibraryErrorCode TimeStampToken::CreateRequest(const uint8_t* data, uint32_t length,
                                               const char* policy, uint32_t nonce,
                                               uint32_t cert_req,
                                               const platform::CertContext* signer_certificate) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspBuildRequest(context_.get(), data, length, policy, nonce, cert_req,
                              signer_certificate));
}

LibraryErrorCode TimeStampToken::Send(const char* url) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspSendRequest(context_.get(), url));
}

int32_t TimeStampToken::Decode() {
  if (!context_) {
    Keep(static_cast<LibraryErrorCode>(-1));
    return -1;
  }
  const int32_t status = TspGetStatus(context_.get());
  // The PKIStatus becomes the last result, so a granted response leaves 0 and a refusal leaves its
  // status number.
  Keep(static_cast<LibraryErrorCode>(status));
  return status;
}

LibraryErrorCode TimeStampToken::GetResponse(uint8_t* buffer, uint32_t* size) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspGetResponse(context_.get(), buffer, size));
}

LibraryErrorCode TimeStampToken::GetToken(uint8_t* buffer, uint32_t* size) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspGetToken(context_.get(), buffer, size));
}

LibraryErrorCode TimeStampToken::GetHashedMessage(uint8_t* buffer, uint32_t* size) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspGetMessageImprintHash(context_.get(), buffer, size));
}

platform::CertPtr TimeStampToken::GetTsaCertificate() {
  if (!context_) {
    Keep(kNoMemory);
    return nullptr;
  }
  try {
    // The certificate whose key signed the token: a chain, or a stray
    // certificate put first, must not stand in for it. A token made
    // without certificates finds it in the stores.
    std::vector<uint8_t> token;
    LibraryErrorCode err = ReadToken(context_.get(), &token);
    if (err != 0) {
      Keep(err);
      return nullptr;
    }
    cms::SignedData sd;
    err = cms::ParseSignedData(token, &sd);
    if (err != 0) {
      Keep(err);
      return nullptr;
    }
    platform::CertPtr cert =
        sd.signers.empty() ? nullptr : FindAuthorityCertificate(sd, sd.signers[0]);
    Keep(cert ? 0 : kNotFound);
    return cert;
  } catch (const std::bad_alloc&) {
    Keep(kNoMemory);
    return nullptr;
  }
}

LibraryErrorCode TimeStampToken::LoadResponse(const uint8_t* response, uint32_t length) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspSetResponse(context_.get(), response, length));
}

LibraryErrorCode TimeStampToken::LoadToken(const uint8_t* token, uint32_t length) {
  if (!context_) return Keep(kNoMemory);
  return Keep(TspSetToken(context_.get(), token, length));
}

LibraryErrorCode TimeStampToken::Verify() {
  // CheckAuthority runs only after the signature check returns 0; otherwise the signature error is
  // both returned and kept.
  if (const LibraryErrorCode err = VerifySignature(); err != 0) return err;
  return CheckAuthority();
}

LibraryErrorCode TimeStampToken::CheckAuthority() {
  if (!context_) return Keep(kNoMemory);
  try {
    // The authority check works on the context's held response, not on the token bytes that
    // VerifySignature read.
    return Keep(CheckTimeStampAuthority(context_->response));
  } catch (const std::bad_alloc&) {
    return Keep(kNoMemory);
  }
}

LibraryErrorCode TimeStampToken::VerifySignature() {
  if (!context_) return Keep(kNoMemory);
  try {
    std::vector<uint8_t> token;
    LibraryErrorCode err = ReadToken(context_.get(), &token);
    if (err != 0) return Keep(err);
    cms::SignedData sd;
    err = cms::ParseSignedData(token, &sd);
    if (err != 0) return Keep(err);
    // Any signed message is not a time stamp.
    if (!IsTstInfoType(sd.econtent_type)) return Keep(kCryptEInvalidMsgType);
    if (sd.signers.empty()) return Keep(kCryptESignerNotFound);
    const cms::SignerInfo& si = sd.signers[0];
    // Signer 0's digest algorithm must appear in the SignedData's own list of digest algorithms.
    if (!cms::ListsDigestAlgorithm(sd, si)) return Keep(kNteBadAlgId);
    const platform::CertPtr cert = FindAuthorityCertificate(sd, si);
    if (!cert) return Keep(kCryptENotFound);
    // The callback digests the eContent with whichever algorithm CheckSignerSignature hands it,
    // checked for the time-stamp signer role.
    return Keep(cms::CheckSignerSignature(si, *cert, sd.econtent_type, cms::SignerRole::kTimeStampSigner,
                                          [&](const EVP_MD* md) { return cms::DigestOf(md, sd.econtent); }));
  } catch (const std::bad_alloc&) {
    return Keep(kNoMemory);
  }
}

void TimeStampToken::SetGlobalProxy(const char* server, const char* user, const char* password) {
  // The proxy is process-wide and touches neither this object's context nor its last result.
  SetProxy(server, user, password);
}

}  // namespace vel::crypto
