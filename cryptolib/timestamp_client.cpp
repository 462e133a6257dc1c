/*
 * Builds RFC 3161 time-stamp requests, sends them over HTTP or takes a response or bare token from
 * the caller, and reads fields back out of the held response. A TspContext carries the request
 * bytes, the response bytes and last_status. TspBuildRequest fills the request, and TspSendRequest
 * needs that request to be non-empty before it replaces the response. TspSetResponse and
 * TspSetToken replace the response directly. Apart from TspGetResponse, the getters parse
 * context->response again on each call and copy out under PutBytes' size rule, while Guard turns a
 * failed allocation inside a body into status 8.
 */
#include "cryptolib/timestamp_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>

#include "cryptolib/cms_message.h"
#include "cryptolib/der.h"
#include "cryptolib/der_utils.h"
#include "cryptolib/http_client.h"
#include "cryptolib/timestamp_parse.h"
#include "platform/temp_files.h"

namespace vel::crypto {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr LibraryErrorCode kNotFound = 2;
constexpr LibraryErrorCode kNoMemory = 8;
constexpr LibraryErrorCode kInvalidData = 13;
constexpr LibraryErrorCode kBadLength = 24;
constexpr LibraryErrorCode kInvalidParameter = 87;
constexpr LibraryErrorCode kMoreData = 234;
constexpr LibraryErrorCode kNteFail = 0x80090020;

constexpr char kContentTypeHeader[] = "Content-Type: application/timestamp-query";
constexpr char kAcceptType[] = "application/timestamp-reply";

// Stores the status in last_status and hands it back, so a body can both record and return in one
// statement.
LibraryErrorCode Record(TspContext* context, LibraryErrorCode status) {
  context->last_status = status;
  return status;
}

// The size rule.
LibraryErrorCode PutBytes(Bytes bytes, uint8_t* out, uint32_t* size) {
  // Copies only when the buffer is given and large enough; otherwise it reports the needed size
  // and returns 234. For example, a 32-byte hash with *size 20 sets *size to 32 and leaves out
  // untouched. Empty input sets *size to 0 and succeeds without touching out.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return kNoMemory;
  const auto need = static_cast<uint32_t>(bytes.size());
  if (need != 0 && (out == nullptr || *size < need)) {
    *size = need;
    return kMoreData;
  }
  if (need != 0) std::memcpy(out, bytes.data(), need);
  *size = need;
  return 0;
}

// Runs a body; a failed allocation anywhere inside is status 8.
template <typename F>
LibraryErrorCode Guard(F&& body) {
  try {
    // Only std::bad_alloc is caught; any other exception leaves the body and passes up to the
    // caller.
    return body();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// The TSTInfo of the held response; its views may point into *token.
LibraryErrorCode HeldTstInfo(const TspContext* context, tsp::TokenView* token, tsp::TstInfo* info) {
  // Requires a response that holds a token, and a token whose content is a TSTInfo. The views
  // point into context->response, so info is valid only while that vector is unchanged.
  tsp::ResponseView resp;
  if (!tsp::ParseResponse(context->response, &resp) || resp.token.empty()) return kInvalidData;
  if (!tsp::ParseToken(resp.token, token) || !token->is_tst_info) return kInvalidData;
  return tsp::ParseTstInfo(token->econtent, info) ? 0 : kInvalidData;
}

// A fresh nonce: a positive INTEGER in minimal form (first octet 01..7F),
// which is what DER-strict authorities accept.
LibraryErrorCode MakeNonce(std::array<uint8_t, kNonceLength>* nonce) {
  // The first 16 octets come from a UUID and the rest from RAND_bytes. Clearing the top bit keeps
  // the INTEGER positive, and a zero first octet becomes 1 so no leading zero appears. For
  // example, 0xC3 becomes 0x43, and 0x80 becomes 0x00 and then 0x01.
  platform::NewUuid(nonce->data());
  if (RAND_bytes(nonce->data() + 16, static_cast<int>(kNonceLength - 16)) != 1) return kNteFail;
  (*nonce)[0] &= 0x7F;
  if ((*nonce)[0] == 0) (*nonce)[0] = 1;
  return 0;
}

}  // namespace

TspContext* TspContextCreate() {
  try {
    // Ownership passes to the caller, who gives it back through TspContextFree.
    return std::make_unique<TspContext>().release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The unique_ptr deletes the context at scope end; a null pointer deletes nothing.
void TspContextFree(TspContext* context) { std::unique_ptr<TspContext> owned(context); }

LibraryErrorCode TspBuildRequest(TspContext* context, const uint8_t* data, uint32_t length,
                                 const char* policy, uint32_t nonce, uint32_t cert_req,
                                 const platform::CertContext* signer_certificate) {
  // With no context there is nowhere to record a status, so 87 is only returned.
  if (context == nullptr) return kInvalidParameter;
  if (data == nullptr || length == 0) return Record(context, kInvalidData);
  const LibraryErrorCode status = Guard([&]() -> LibraryErrorCode {
    // Because the request is cleared up front, any failure before the request is stored leaves it
    // empty, and TspSendRequest refuses an empty request.
    context->request.clear();
    std::array<uint8_t, 20> digest{};
    uint32_t digest_size = digest.size();
    // The imprint is always SHA-1 of the data, and any digest size other than 20 is refused with
    // 24.
    LibraryErrorCode err = ComputeHash(data, length, kCalgSha1, digest.data(), &digest_size);
    if (err != 0) return Record(context, err);
    if (digest_size != digest.size()) return Record(context, kBadLength);

    std::vector<uint8_t> policy_oid;
    if (policy != nullptr && !der::OidTextToContent(policy, &policy_oid)) return kInvalidParameter;
    std::array<uint8_t, kNonceLength> nonce_bytes{};
    // A non-zero nonce argument only asks for a nonce; the value sent is always freshly random
    // bytes.
    if (nonce != 0 && (err = MakeNonce(&nonce_bytes)) != 0) return Record(context, err);

    // Lengths are written in whatever form they need, so long policy
    // identifiers stay well formed.
    der::Writer w;
    // This writes TimeStampReq as version 1, then messageImprint (a sha1 AlgorithmIdentifier with
    // NULL parameters, followed by the hash), then the optional reqPolicy, nonce and certReq in
    // that order.
    w.Begin(der::kSequence);
    w.AddInteger(1);
    w.Begin(der::kSequence);
    w.Begin(der::kSequence);
    w.AddOid(kOidSha1);
    w.AddNull();
    w.End();
    w.AddOctetString(digest);
    w.End();
    if (policy != nullptr) w.AddOidContent(policy_oid);
    if (nonce != 0) w.AddIntegerContent(nonce_bytes);
    // certReq defaults to FALSE, so it is written only when true.
    if (cert_req != 0) w.AddBoolean(true);
    w.End();
    std::optional<std::vector<uint8_t>> request = w.Finish();
    if (!request) return Record(context, kInvalidData);
    context->request = std::move(*request);
    if (signer_certificate == nullptr) return Record(context, 0);

    // The signer writes into a fixed kMaxSignedRequest buffer and sets signed_size to the length
    // it used, which the resize then keeps.
    std::vector<uint8_t> signed_request(kMaxSignedRequest);
    uint32_t signed_size = kMaxSignedRequest;
    err = SignMessageAttached(context->request.data(), static_cast<uint32_t>(context->request.size()),
                              signer_certificate, signed_request.data(), &signed_size);
    if (err != 0) return Record(context, err);  // the unsigned request stays
    signed_request.resize(signed_size);
    context->request = std::move(signed_request);
    return Record(context, 0);
  });
  // A request left half-built by a failed allocation is discarded.
  if (status == kNoMemory) {
    context->request.clear();
    return Record(context, kNoMemory);
  }
  return status;
}

LibraryErrorCode TspSendRequest(TspContext* context, const char* url) {
  if (context == nullptr) return kInvalidParameter;
  if (url == nullptr || context->request.empty()) return Record(context, kInvalidParameter);
  const LibraryErrorCode status = Guard([&]() -> LibraryErrorCode {
    HttpRequestPtr http(CreateHttpRequest());
    if (!http) return Record(context, kNoMemory);
    LibraryErrorCode err = SetHttpRequestUrl(http.get(), url);
    if (err == 0) {
      SetHttpRequestBody(http.get(), context->request.data(),
                         static_cast<uint32_t>(context->request.size()));
      err = SetHttpRequestHeaders(http.get(), kContentTypeHeader);
    }
    if (err == 0) err = SetHttpRequestAcceptType(http.get(), kAcceptType);
    if (err == 0) err = SendHttpRequest(http.get());
    // The response is cleared before the error check, so a failed send never leaves an earlier
    // answer in place.
    context->response.clear();
    if (err != 0) return Record(context, err);
    // The response is moved out before the request object is released.
    context->response = std::move(http->response);
    http.reset();

    // Accept the answer only for what was asked: the imprint always, the
    // nonce when one was sent.
    err = tsp::CheckAnswer(context->request, context->response);
    return Record(context, err);
  });
  return status == kNoMemory ? Record(context, kNoMemory) : status;
}

LibraryErrorCode TspSetResponse(TspContext* context, const uint8_t* response, uint32_t length) {
  if (context == nullptr || response == nullptr || length == 0) return kInvalidParameter;
  const LibraryErrorCode status = Guard([&]() -> LibraryErrorCode {
    // The bytes are kept exactly as given; nothing is parsed until a getter runs.
    context->response.clear();
    context->response.assign(response, response + length);
    return 0;
  });
  return status == 0 ? 0 : Record(context, status);
}

LibraryErrorCode TspSetToken(TspContext* context, const uint8_t* token, uint32_t length) {
  if (context == nullptr || token == nullptr || length == 0 || length > kMaxStoredToken)
    return kInvalidParameter;
  const LibraryErrorCode status = Guard([&]() -> LibraryErrorCode {
    context->response.clear();
    // A granted response around the token, always with a two-byte length.
    der::Writer w;
    // This writes a TimeStampResp whose PKIStatusInfo holds status 0 (granted), followed by the
    // token bytes as given.
    w.Begin(der::kSequence, der::LengthForm::kTwoOctets);
    w.Begin(der::kSequence);
    w.AddInteger(0);
    w.End();
    w.AddEncoded(Bytes(token, length));
    w.End();
    std::optional<std::vector<uint8_t>> bytes = w.Finish();
    // A writer failure is reported as 87, not 13.
    if (!bytes) return kInvalidParameter;
    context->response = std::move(*bytes);
    return 0;
  });
  if (status == kNoMemory) return Record(context, kNoMemory);
  return status;
}

LibraryErrorCode TspGetResponse(TspContext* context, uint8_t* buffer, uint32_t* size) {
  if (context == nullptr || size == nullptr) return kInvalidParameter;
  // Returns the raw response, parsed or not.
  return PutBytes(context->response, buffer, size);
}

LibraryErrorCode TspGetToken(TspContext* context, uint8_t* buffer, uint32_t* size) {
  if (context == nullptr || size == nullptr) return kInvalidParameter;
  tsp::ResponseView resp;
  if (!tsp::ParseResponse(context->response, &resp) || resp.token.empty()) return kInvalidData;
  return PutBytes(resp.token, buffer, size);
}

int32_t TspGetStatus(TspContext* context) {
  // Returns -1 for a missing context or an unreadable response; otherwise it returns the PKIStatus
  // value, where 0 means granted and 1 means grantedWithMods.
  if (context == nullptr) return -1;
  tsp::ResponseView resp;
  if (!tsp::ParseResponse(context->response, &resp)) {
    Record(context, kInvalidData);
    return -1;
  }
  return resp.status;
}

LibraryErrorCode TspGetMessageImprintHash(TspContext* context, uint8_t* buffer, uint32_t* size) {
  if (context == nullptr || size == nullptr) return kInvalidParameter;
  tsp::TokenView token;
  tsp::TstInfo info;
  const LibraryErrorCode err = HeldTstInfo(context, &token, &info);
  if (err != 0) return err;
  return PutBytes(info.imprint.hashed, buffer, size);
}

LibraryErrorCode TspGetGenTime(TspContext* context, char* buffer, uint32_t* size) {
  if (context == nullptr || size == nullptr) return kInvalidParameter;
  tsp::TokenView token;
  tsp::TstInfo info;
  const LibraryErrorCode err = HeldTstInfo(context, &token, &info);
  if (err != 0) return err;
  // One byte is added for the terminator, so a 15-character time needs 16 bytes; PutBytes is not
  // used because it would not add the terminator.
  const auto need = static_cast<uint32_t>(info.gen_time.size() + 1);
  if (buffer == nullptr || *size < need) {
    *size = need;
    return kMoreData;
  }
  std::memcpy(buffer, info.gen_time.data(), info.gen_time.size());
  buffer[info.gen_time.size()] = '\0';
  *size = need;
  return 0;
}

LibraryErrorCode TspGetCertificatesField(TspContext* context, uint8_t* buffer, uint32_t* size) {
  if (context == nullptr || size == nullptr) return kInvalidParameter;
  tsp::ResponseView resp;
  if (!tsp::ParseResponse(context->response, &resp) || resp.token.empty()) return kInvalidData;
  tsp::TokenView token;
  if (!tsp::ParseToken(resp.token, &token)) return kInvalidData;
  // A token without a certificates field gives 2, which is distinct from an unreadable response
  // (13).
  if (!token.has_certificates) return kNotFound;
  return PutBytes(token.certificates, buffer, size);
}

}  // namespace vel::crypto
