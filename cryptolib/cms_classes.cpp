/*
 * Implements the library's CMS message classes over the flat CMS functions: CmsBlob for an
 * attached message, DetachedCmsMessage for a signature kept apart from its content,
 * EnvelopedMessage for decryption, and a factory that signs new detached content. Variable-size
 * results are mostly read with the size rule's two calls through ReadVariable. File-local helpers
 * shared by both message classes locate signers and read, add and check signature time-stamps. The
 * methods that change a message build a complete new encoding and swap it in only on success,
 * wiping the old bytes through WipedBuffer. Failures go to each object's last_result_ or, for the
 * factory, to a process-wide create error.
 */
#include "cryptolib/cms_classes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <new>
#include <utility>

#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/cms_signer_tree.h"
#include "cryptolib/der.h"
#include "cryptolib/der_utils.h"
#include "cryptolib/timestamp_parse.h"
#include "cryptolib/timestamp_token.h"

namespace vel::crypto {
namespace {

constexpr LibraryErrorCode kNoMemory = 8;
constexpr LibraryErrorCode kInvalidData = 13;
// The status a size query returns when it has something to hand out; ReadVariable and the factory
// both test for it.
constexpr LibraryErrorCode kMoreData = 234;
constexpr LibraryErrorCode kNotImplemented = 0x80004001;

// The factory has no object to keep a failure in, so the last failing creation from any thread is
// what GetLastCreateError reads. A success does not reset it.
std::atomic<LibraryErrorCode> g_last_create_error{0};

// Shortens an output buffer to what was written; the dropped tail is wiped
// first, since a vector keeps its capacity.
void Fit(std::vector<uint8_t>* bytes, uint32_t size) {
  // Nothing is done when the call filled the whole buffer or reports more than it holds.
  if (size >= bytes->size()) return;
  OPENSSL_cleanse(bytes->data() + size, bytes->size() - size);
  bytes->resize(size);
}

// The size rule's two calls: a size query (anything but 234 ends it), then
// the read into a buffer of that size. Every status goes to *keep when given.
template <typename F>
LibraryErrorCode ReadVariable(F&& call, std::vector<uint8_t>* out,
                              LibraryErrorCode* keep = nullptr) {
  uint32_t size = 0;
  LibraryErrorCode err = call(nullptr, &size);
  if (err == 0) err = kInvalidData;  // an empty answer is no item
  if (keep) *keep = err;
  if (err != kMoreData) return err;
  std::vector<uint8_t> buffer;
  try {
    // Allocation is inside try so that an oversized query answer becomes kNoMemory instead of an
    // exception.
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    if (keep) *keep = kNoMemory;
    return kNoMemory;
  }
  // The second call may lower size. For example, the query answers 120 and the read writes 100:
  // Fit wipes the last 20 bytes and trims the buffer to 100 before it moves into *out.
  err = call(buffer.data(), &size);
  if (keep) *keep = err;
  if (err != 0) {
    // A failed read wipes whatever it may have written before the buffer is dropped; *out is left
    // as it was.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return err;
  }
  Fit(&buffer, size);
  *out = std::move(buffer);
  return 0;
}

// A stored token value is either a bare token (a ContentInfo: its first
// inner element is the content-type OID) or a whole TimeStampResp (its first
// inner element is the PKIStatusInfo SEQUENCE). The header is read whatever
// its length form.
LibraryErrorCode LoadStoredValue(std::span<const uint8_t> value, TimeStampToken* token) {
  // Any shape other than a token or a response is refused with kInvalidData, without loading
  // anything.
  switch (tsp::ShapeOf(value)) {
    case tsp::StoredShape::kToken:
      return token->LoadToken(value.data(), static_cast<uint32_t>(value.size()));
    case tsp::StoredShape::kResponse:
      return token->LoadResponse(value.data(), static_cast<uint32_t>(value.size()));
    default:
      return kInvalidData;
  }
}

// The signer's certificate through GetSignerItem selector 1.
platform::CertPtr SignerCertificate(std::span<const uint8_t> message, uint32_t index,
                                    LibraryErrorCode* keep) {
  std::vector<uint8_t> der;
  const auto call = [&](uint8_t* out, uint32_t* size) {
    return GetSignerItem(1, message.data(), static_cast<uint32_t>(message.size()), index, out,
                         size);
  };
  // On any failure the result is null with the reason in *keep. The decode step writes *keep
  // without a null check, so every caller passes one.
  if (ReadVariable(call, &der, keep) != 0) return nullptr;
  uint32_t error = 0;
  platform::CertPtr cert = platform::CertContext::FromDer(der, &error);
  if (!cert) *keep = error != 0 ? error : kInvalidData;
  return cert;
}

std::unique_ptr<Certificate> AsCertificate(const platform::CertPtr& cert) {
  // Null stays null. The new object's own construction status is not checked here.
  return cert ? std::make_unique<Certificate>(cert) : nullptr;
}

// A signer's certificate object carrying the CRLs of its message, evidence
// for its check.
std::unique_ptr<Certificate> WithCarriedCrls(std::unique_ptr<Certificate> object,
                                             std::span<const uint8_t> message) {
  cms::SignedData sd;
  // Carried CRLs are added only when the message parses as SignedData. Otherwise the object comes
  // back without them and no error is reported.
  if (object && cms::ParseSignedData(message, &sd) == 0) object->AddCarriedCrls(cms::CarriedCrls(sd));
  return object;
}

// The first signer whose certificate is the given one (Certificate::IsSame).
int FindSignerIn(std::span<const uint8_t> message, const Certificate& certificate,
                 LibraryErrorCode* keep) {
  uint32_t count = 0;
  // A count that cannot be read, or zero signers, gives -1 without touching *keep.
  if (GetSignerCount(message.data(), static_cast<uint32_t>(message.size()), &count) != 0 ||
      count == 0)
    return -1;
  // The INT32_MAX bound keeps every returned index representable as an int. *keep ends with the
  // status of the last signer read.
  for (uint32_t i = 0; i < count && i <= static_cast<uint32_t>(INT32_MAX); ++i) {
    // A signer whose certificate cannot be read or built is skipped; it does not end the search.
    std::unique_ptr<Certificate> probe = AsCertificate(SignerCertificate(message, i, keep));
    if (probe && probe->IsSame(certificate)) return static_cast<int>(i);
  }
  return -1;
}

// The first signer whose certificate is the given one (same issuer and
// serial number); -1 when none.
int FindSignerIn(std::span<const uint8_t> message, const platform::CertContext& certificate,
                 LibraryErrorCode* keep) {
  uint32_t count = 0;
  if (GetSignerCount(message.data(), static_cast<uint32_t>(message.size()), &count) != 0 ||
      count == 0)
    return -1;
  for (uint32_t i = 0; i < count && i <= static_cast<uint32_t>(INT32_MAX); ++i) {
    // Same search as above, comparing the bare certificate context directly rather than through a
    // Certificate object.
    platform::CertPtr probe = SignerCertificate(message, i, keep);
    if (probe && platform::CompareCertificate(*probe, certificate)) return static_cast<int>(i);
  }
  return -1;
}

// The stored token (occurrence-th signature time-stamp attribute of a signer).
std::unique_ptr<TimeStampToken> StoredToken(std::span<const uint8_t> message, uint32_t index,
                                            uint32_t occurrence, LibraryErrorCode* keep) {
  std::vector<uint8_t> value;
  const auto call = [&](uint8_t* out, uint32_t* size) {
    return GetSignerTimeStampToken(message.data(), static_cast<uint32_t>(message.size()), index,
                                   occurrence, out, size);
  };
  if (ReadVariable(call, &value, keep) != 0) return nullptr;
  auto token = std::make_unique<TimeStampToken>();
  // A token that failed its own construction hands its result on and is dropped.
  if (token->GetLastResult() != 0) {
    *keep = token->GetLastResult();
    return nullptr;
  }
  *keep = LoadStoredValue(value, token.get());
  if (*keep != 0) return nullptr;
  return token;
}

// The time-stamp attribute spliced into the signer's unsigned attributes.
LibraryErrorCode AddTimeStamp(std::span<const uint8_t> message, uint32_t index,
                              const uint8_t* token, uint32_t token_length,
                              std::vector<uint8_t>* out, LibraryErrorCode* keep) {
  // A null token is refused with 87 before any attribute is built.
  if (token == nullptr) return *keep = 87;
  std::vector<uint8_t> attribute;
  *keep = MakeSignatureTimeStampAttribute(std::span(token, token_length), &attribute);
  if (*keep != 0) return *keep;
  const auto call = [&](uint8_t* o, uint32_t* size) {
    return AddSignerUnsignedAttribute(message.data(), static_cast<uint32_t>(message.size()), index,
                                      attribute.data(), static_cast<uint32_t>(attribute.size()), o,
                                      size);
  };
  return ReadVariable(call, out, keep);
}

// 0 when the token's signature verifies and its imprint is the digest of the
// signer's signature value by the imprint's own hash algorithm.
LibraryErrorCode CheckTimeStamp(std::span<const uint8_t> message, uint32_t index,
                                uint32_t occurrence, LibraryErrorCode* keep) {
  std::vector<uint8_t> value;
  const auto sig_call = [&](uint8_t* out, uint32_t* size) {
    return GetSignerSignatureValue(message.data(), static_cast<uint32_t>(message.size()), index,
                                   out, size);
  };
  // The signature value is read first, so a signer without one fails before any token is loaded.
  LibraryErrorCode err = ReadVariable(sig_call, &value, keep);
  if (err != 0) return err;
  std::unique_ptr<TimeStampToken> token = StoredToken(message, index, occurrence, keep);
  // Passes on the reason StoredToken left, falling back to kInvalidData when it left 0.
  if (!token) return *keep != 0 ? *keep : kInvalidData;
  // A token whose own signature does not verify proves no time.
  err = *keep = token->Verify();
  if (err != 0) return err;
  std::vector<uint8_t> bare;
  const auto token_call = [&](uint8_t* out, uint32_t* size) { return token->GetToken(out, size); };
  // The imprint is compared through the bare token, so a stored full response is first reduced to
  // its token.
  err = ReadVariable(token_call, &bare, keep);
  if (err != 0) return err;
  // The last step's status is both the result and what *keep holds.
  return *keep = CheckTimeStampImprint(bare, value);
}

}  // namespace

// ---- WipedBuffer

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  // Without this guard a self-move would wipe the buffer it is about to keep, leaving the object
  // empty.
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void WipedBuffer::Wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  // Swapping with an empty vector also releases the capacity, which clear() would keep.
  std::vector<uint8_t>().swap(bytes_);
}

// ---- CmsBlob

CmsBlob::CmsBlob(const uint8_t* data, uint32_t length)
    : data_(data == nullptr ? std::span<const uint8_t>() : std::span(data, length)) {}

// data_ points into owned_, so whenever owned_ gets a new buffer data_ must be pointed at it
// again.
CmsBlob::CmsBlob(std::vector<uint8_t> data) : owned_(std::move(data)) { data_ = owned_.bytes(); }

CmsBlob::~CmsBlob() = default;

void CmsBlob::Replace(std::vector<uint8_t> bytes) {
  owned_ = WipedBuffer(std::move(bytes));  // wipes and releases an owned old buffer
  // Re-pointed after the swap: the old span points at bytes that were just wiped and freed.
  data_ = owned_.bytes();
}

// Status only returned, never kept in last_result_. On failure the message is left unchanged.
LibraryErrorCode CmsBlob::AddSigner(const platform::CertContext* signer_certificate) {
  std::vector<uint8_t> out;
  const auto call = [&](uint8_t* o, uint32_t* size) {
    return CoSignAttached(data_.data(), Length(), signer_certificate, o, size);
  };
  const LibraryErrorCode err = ReadVariable(call, &out);
  if (err != 0) return err;
  Replace(std::move(out));
  return 0;
}

LibraryErrorCode CmsBlob::GetContent(uint8_t* out, uint32_t* out_size) const {
  // Content item 1 of the attached message, read under the caller's own size rule; nothing is kept
  // in last_result_.
  return GetMessageContentItem(1, data_.data(), Length(), out, out_size);
}

LibraryErrorCode CmsBlob::GetSignerCount(uint32_t* count) const {
  return crypto::GetSignerCount(data_.data(), Length(), count);
}

LibraryErrorCode CmsBlob::VerifySigner(uint32_t signer_index) const {
  return VerifyAttached(data_.data(), Length(), signer_index);
}

std::unique_ptr<Certificate> CmsBlob::GetSignerCertificate(uint32_t signer_index) {
  // The object also carries this message's CRLs. Failures to read the certificate are left in
  // last_result_.
  return WithCarriedCrls(AsCertificate(GetSignerCertificateContext(signer_index)), data_);
}

platform::CertPtr CmsBlob::GetSignerCertificateContext(uint32_t signer_index) {
  return SignerCertificate(data_, signer_index, &last_result_);
}

std::unique_ptr<TimeStampToken> CmsBlob::GetSignerTimeStamp(uint32_t signer_index,
                                                            uint32_t occurrence) {
  return StoredToken(data_, signer_index, occurrence, &last_result_);
}

LibraryErrorCode CmsBlob::AddSignerTimeStamp(uint32_t signer_index, const uint8_t* token,
                                             uint32_t token_length) {
  std::vector<uint8_t> out;
  const LibraryErrorCode err =
      AddTimeStamp(data_, signer_index, token, token_length, &out, &last_result_);
  if (err == 0) Replace(std::move(out));
  return err;
}

LibraryErrorCode CmsBlob::GetSignedAttribute(uint32_t signer_index, const char* oid,
                                             uint32_t occurrence, uint8_t* out,
                                             uint32_t* out_size) const {
  return crypto::GetSignedAttribute(data_.data(), Length(), signer_index, oid, occurrence, out,
                                    out_size);
}

LibraryErrorCode CmsBlob::GetSignerSignatureValue(uint32_t signer_index, uint8_t* out,
                                                  uint32_t* out_size) const {
  return crypto::GetSignerSignatureValue(data_.data(), Length(), signer_index, out, out_size);
}

std::unique_ptr<CmsSignerNode> CmsBlob::BuildSignerTree(LibraryErrorCode* status) const {
  // An attached message carries its content, so no separate content is passed.
  return CmsSignerNode::BuildTree(data_.data(), Length(), nullptr, 0, status);
}

int CmsBlob::FindSigner(const Certificate& certificate) {
  return FindSignerIn(data_, certificate, &last_result_);
}

int CmsBlob::FindSigner(const platform::CertContext& certificate) {
  return FindSignerIn(data_, certificate, &last_result_);
}

// ---- DetachedCmsMessage

DetachedCmsMessage::DetachedCmsMessage(const uint8_t* signature, uint32_t signature_length,
                                       const uint8_t* content, uint32_t content_length)
    : signature_(signature == nullptr
                     ? std::vector<uint8_t>()
                     : std::vector<uint8_t>(signature, signature + signature_length)),
      content_(content == nullptr ? std::span<const uint8_t>()
                                  : std::span(content, content_length)) {}

DetachedCmsMessage::DetachedCmsMessage(const uint8_t* signature, uint32_t signature_length,
                                       std::shared_ptr<ContentFeed> content)
    : DetachedCmsMessage(signature, signature_length, nullptr, 0) {
  // With a feed, content_ stays empty. Methods that need the content in memory test feed_ first.
  feed_ = std::move(content);
}

DetachedCmsMessage::DetachedCmsMessage(std::vector<uint8_t> signature,
                                       std::span<const uint8_t> content)
    : signature_(std::move(signature)), content_(content) {}

DetachedCmsMessage::~DetachedCmsMessage() = default;

LibraryErrorCode DetachedCmsMessage::CoSign(const platform::CertContext* signer_certificate) {
  // Co-signing needs the content in memory; with a feed it is refused with kNotImplemented.
  if (feed_) return last_result_ = kNotImplemented;
  std::vector<uint8_t> out;
  // The room is the current signature plus kDetachedSignatureRoom, added in 64 bits so that the
  // UINT32_MAX test cannot be fooled by wrap-around.
  const uint64_t room = uint64_t{signature_.size()} + kDetachedSignatureRoom;
  if (room > UINT32_MAX) return last_result_ = 87;
  try {
    out.assign(static_cast<size_t>(room), 0);
  } catch (const std::bad_alloc&) {
    return last_result_ = kNoMemory;
  }
  uint32_t size = static_cast<uint32_t>(room);
  // One call only, with no size query: the room computed above must be enough.
  last_result_ = CoSignDetached(content_.data(), static_cast<uint32_t>(content_.size()),
                                signature_.data(), signature_.size(), signer_certificate,
                                out.data(), &size);
  if (last_result_ == 0) {
    // Assigning a new WipedBuffer wipes the old signature. On failure the scratch output is wiped
    // and the signature is left as it was.
    Fit(&out, size);
    signature_ = WipedBuffer(std::move(out));
  } else {
    OPENSSL_cleanse(out.data(), out.size());
  }
  return last_result_;
}

LibraryErrorCode DetachedCmsMessage::GetContent(uint8_t*, uint32_t*) const {
  // A detached message holds no content to give, so this always answers kNotImplemented.
  return kNotImplemented;
}

LibraryErrorCode DetachedCmsMessage::GetSignerCount(uint32_t* count) const {
  return crypto::GetSignerCount(signature_.data(), signature_.size(), count);
}

LibraryErrorCode DetachedCmsMessage::VerifySigner(uint32_t signer_index) const {
  // Parsing and digesting may allocate; bad_alloc becomes kNoMemory.
  try {
    cms::SignedData sd;
    if (const LibraryErrorCode err = cms::ParseSignedData(signature_.bytes(), &sd); err != 0) return err;
    // The content digest is asked for per algorithm, only when a signer needs it, through
    // ContentDigest.
    return cms::VerifySigner(sd, signer_index, [this](const EVP_MD* md) { return ContentDigest(md); });
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

std::vector<uint8_t> DetachedCmsMessage::ContentDigest(const EVP_MD* md) const {
  // Digests are cached per EVP_MD pointer under a mutex, so signers sharing an algorithm digest
  // the content only once. An empty digest is not cached, so it is tried again next time.
  std::lock_guard lock(digests_mutex_);
  for (const auto& [known, value] : digests_)
    if (known == md) return value;
  // In-memory content is passed to DigestOf as a list of one span.
  const std::span<const uint8_t> whole[] = {content_};
  std::vector<uint8_t> value = feed_ ? cms::DigestOf(md, *feed_) : cms::DigestOf(md, whole);
  if (!value.empty()) digests_.emplace_back(md, value);
  return value;
}

std::unique_ptr<Certificate> DetachedCmsMessage::GetSignerCertificate(uint32_t signer_index) {
  return WithCarriedCrls(AsCertificate(GetSignerCertificateContext(signer_index)), signature_.bytes());
}

platform::CertPtr DetachedCmsMessage::GetSignerCertificateContext(uint32_t signer_index) {
  return SignerCertificate(signature_.bytes(), signer_index, &last_result_);
}

std::unique_ptr<TimeStampToken> DetachedCmsMessage::GetSignerTimeStampToken(uint32_t signer_index,
                                                                            uint32_t occurrence) {
  return StoredToken(signature_.bytes(), signer_index, occurrence, &last_result_);
}

LibraryErrorCode DetachedCmsMessage::GetSignerSignatureValue(uint32_t signer_index, uint8_t* out,
                                                             uint32_t* out_size) const {
  return crypto::GetSignerSignatureValue(signature_.data(), signature_.size(), signer_index, out,
                                         out_size);
}

LibraryErrorCode DetachedCmsMessage::AddSignerTimeStampToken(uint32_t signer_index,
                                                             const uint8_t* token,
                                                             uint32_t token_length) {
  std::vector<uint8_t> out;
  const LibraryErrorCode err =
      AddTimeStamp(signature_.bytes(), signer_index, token, token_length, &out, &last_result_);
  if (err == 0) signature_ = WipedBuffer(std::move(out));
  return err;
}

int DetachedCmsMessage::FindSignerIndex(const Certificate& certificate) {
  return FindSignerIn(signature_.bytes(), certificate, &last_result_);
}

int DetachedCmsMessage::FindSignerIndex(const platform::CertContext& certificate) {
  return FindSignerIn(signature_.bytes(), certificate, &last_result_);
}

LibraryErrorCode DetachedCmsMessage::VerifySignerTimeStamp(uint32_t signer_index,
                                                           uint32_t occurrence) {
  return CheckTimeStamp(signature_.bytes(), signer_index, occurrence, &last_result_);
}

std::unique_ptr<DetachedCmsMessage> DetachedCmsMessage::Clone() const {
  // The signature bytes are copied, but the content is not: a clone points at the same content or
  // shares the same feed, so that content must outlive both messages.
  if (feed_) return std::make_unique<DetachedCmsMessage>(signature_.data(), signature_.size(), feed_);
  return std::make_unique<DetachedCmsMessage>(signature_.data(), signature_.size(),
                                              content_.data(),
                                              static_cast<uint32_t>(content_.size()));
}

std::unique_ptr<CmsSignerNode> DetachedCmsMessage::BuildSignerTree(
    LibraryErrorCode* status) const {
  if (feed_) return CmsSignerNode::BuildTree(signature_.data(), signature_.size(), feed_, status);
  // A detached tree always digests the given content, even an empty one.
  static const uint8_t kEmpty = 0;
  // BuildTree gets a non-null pointer with length 0 rather than null when there is no content.
  const uint8_t* content = content_.data() != nullptr ? content_.data() : &kEmpty;
  return CmsSignerNode::BuildTree(signature_.data(), signature_.size(), content,
                                  static_cast<uint32_t>(content_.size()), status);
}

// ---- EnvelopedMessage

LibraryErrorCode EnvelopedMessage::Decrypt(uint32_t store_flags, uint8_t* out,
                                           uint32_t* out_size) const {
  // Decrypts through the system stores chosen by store_flags, under the caller's own size rule.
  return DecryptMessage(data_, length_, store_flags, out, out_size);
}

// ---- factory

std::unique_ptr<DetachedCmsMessage> CreateDetachedCmsMessage(
    const uint8_t* content, uint32_t content_length,
    const platform::CertContext* signer_certificate) {
  std::vector<uint8_t> buffer;
  try {
    // One fixed-size scratch buffer; signing is a single call with no size query.
    buffer.assign(kDetachedSignatureRoom, 0);
  } catch (const std::bad_alloc&) {
    g_last_create_error = kNoMemory;
    return nullptr;
  }
  uint32_t size = kDetachedSignatureRoom;
  const LibraryErrorCode err =
      SignMessageDetached(content, content_length, signer_certificate, buffer.data(), &size);
  std::unique_ptr<DetachedCmsMessage> message;
  // Success needs a size that fits the buffer; a larger reported size is kept as kMoreData. The
  // message copies the signature but only references the content.
  if (err == 0 && size <= buffer.size())
    message = std::make_unique<DetachedCmsMessage>(buffer.data(), size, content, content_length);
  else
    g_last_create_error = err != 0 ? err : kMoreData;
  // The scratch buffer is wiped in every case, success included, since the message holds its own
  // copy.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return message;
}

// Reads the last failure kept by CreateDetachedCmsMessage in any thread; 0 only if no creation has
// failed yet.
LibraryErrorCode GetLastCreateError() { return g_last_create_error; }

}  // namespace vel::crypto
