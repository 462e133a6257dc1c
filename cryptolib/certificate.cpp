// Certificate: the object over one X509Context.
#include "cryptolib/certificate.h"

#include <cstring>
#include <vector>

#include "cryptolib/cert_names.h"
#include "cryptolib/cert_path.h"
#include "cryptolib/cert_windows.h"
#include "cryptolib/crl_store.h"
#include "cryptolib/http_client.h"
#include "cryptolib/qualified.h"
#include "platform/cert_store.h"
#include "platform/win32_error.h"

namespace vel::crypto {
namespace {

// Both construction failures, a context that could not be made and a certificate the context
// refused, report this same status.
constexpr LibraryErrorCode kErrorNotEnoughMemory = platform::kErrorNotEnoughMemory;  // 8
constexpr LibraryErrorCode kErrorMoreData = platform::kErrorMoreData;                // 234

}  // namespace

Certificate::Certificate(const CertPtr& certificate) : context_(MakeX509Context()) {
  // context_ is kept even when setting the certificate fails. Only a context that could not be
  // made leaves it empty, and that is what every method's !context_ test catches.
  if (!context_ || !SetCertificateContext(context_.get(), certificate)) {
    Keep(kErrorNotEnoughMemory);
    return;
  }
  Keep(0);
}

Certificate::Certificate(const uint8_t* der, uint32_t length) : context_(MakeX509Context()) {
  if (!context_ || !SetCertificateFromDer(context_.get(), der, length)) {
    Keep(kErrorNotEnoughMemory);
    return;
  }
  Keep(0);
}

// The context frees the certificate and the CRL addresses with it.
Certificate::~Certificate() = default;

CertPtr Certificate::GetContext() {
  // The last error is reset before reading, so this query never reports a failure. An empty
  // context_ gives null.
  Keep(0);
  return context_ ? context_->certificate : nullptr;
}

std::unique_ptr<Certificate> Certificate::SelectFromStore(uint32_t location,
                                                          const char* store_name) {
  // This context serves only the selection window and is released on return. The chosen
  // certificate goes into a new object of its own.
  X509ContextPtr temp = MakeX509Context();
  if (!temp) return nullptr;
  // The window answers none on cancel (1223) and on its own failures; the
  // reason is not passed on.
  const CertPtr chosen = SelectCertificateFromStore(temp.get(), location, store_name);
  if (!chosen) return nullptr;
  auto object = std::make_unique<Certificate>(chosen);
  // A failed construction is not passed on: the caller gets null, the same as on cancel.
  if (object->GetLastError() != 0) return nullptr;
  return object;
}

LibraryErrorCode Certificate::AddCrlUrl(const char* address) {
  // Without a context the address is refused and nothing is stored.
  if (!context_) return Keep(LIB_E_NO_CERTIFICATE);
  return Keep(crypto::AddCrlUrl(context_.get(), address));
}

void Certificate::AddCarriedCrls(std::span<const CrlPtr> crls) {
  // Without a context the call does nothing and leaves the last error as it was. Null entries are
  // skipped, so the carried list never holds an empty pointer. Duplicates are appended as given.
  if (!context_) return;
  for (const CrlPtr& crl : crls)
    if (crl) context_->carried_crls.push_back(crl);
}

std::vector<CrlPtr> Certificate::GetCarriedCrls() const {
  // The list is returned by copy; later additions do not change a copy already handed out.
  return context_ ? context_->carried_crls : std::vector<CrlPtr>();
}

void Certificate::SetCheckSession(std::shared_ptr<CheckSession> session) {
  // Replaces any earlier session; null clears it.
  if (context_) context_->session = std::move(session);
}

LibraryErrorCode Certificate::Verify(uint32_t location, uint32_t mode) {
  if (!context_) return Keep(LIB_E_NO_CERTIFICATE);
  return Keep(VerifyCertificate(context_.get(), location, mode));
}

const char* Certificate::GetText(TextGetter getter, std::optional<std::string>* cache) {
  // The cache is cleared first, so any failure also ends the validity of the text this getter
  // handed out before.
  cache->reset();
  if (!context_) {
    Keep(LIB_E_NO_CERTIFICATE);
    return nullptr;
  }
  uint32_t size = 0;
  LibraryErrorCode status = getter(context_.get(), nullptr, &size);
  // Only kErrorMoreData from the size query means there is text to read; any other status ends the
  // call here.
  if (status != kErrorMoreData) {
    // 0 without a buffer would hand out no text: not a success.
    Keep(status != 0 ? status : kErrorMoreData);
    return nullptr;
  }
  // One byte more than asked for, zeroed, so the text ends inside the buffer
  // whatever the second call writes.
  std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
  // The getter is given the queried size, not size + 1, so the spare zeroed byte stays a
  // terminator. For example, a query answering 12 gives a 13-byte buffer of which the getter may
  // fill 12.
  status = getter(context_.get(), buffer.data(), &size);
  if (status != 0) {
    Keep(status);
    return nullptr;
  }
  // Copies up to the first zero byte. The pointer returned lives in the member cache until the
  // same getter runs again.
  cache->emplace(buffer.data());
  Keep(0);
  return (*cache)->c_str();
}

const char* Certificate::GetSerialNumber() { return GetText(&GetSerialNumberHex, &serial_number_); }

const char* Certificate::GetDisplayName() {
  return GetText(&crypto::GetDisplayName, &display_name_);
}

const char* Certificate::GetIssuerCommonName() {
  return GetText(&crypto::GetIssuerCommonName, &issuer_common_name_);
}

LibraryErrorCode Certificate::Show(void* parent_window) {
  if (!context_) return Keep(LIB_E_NO_CERTIFICATE);
  return Keep(ShowCertificate(context_.get(), parent_window));
}

int Certificate::IsQualified() {
  if (!context_) {
    Keep(LIB_E_NO_CERTIFICATE);
    return 0;
  }
  const int result = IsQualifiedCertificate(context_.get());
  // The test reports its error through the context, so the last error is copied from
  // context_->last_error after the call.
  Keep(context_->last_error);
  return result;
}

int Certificate::IsQualifiedTimeStampCertificate() {
  if (!context_) {
    Keep(LIB_E_NO_CERTIFICATE);
    return 0;
  }
  const int result = crypto::IsQualifiedTimeStampCertificate(context_.get());
  Keep(context_->last_error);
  return result;
}

int Certificate::IsSame(const Certificate& other) {
  const CertPtr mine = context_ ? context_->certificate : nullptr;
  const CertPtr theirs = other.context_ ? other.context_->certificate : nullptr;
  // Both sides must hold a certificate. If either is missing the result is 0 with
  // LIB_E_NO_CERTIFICATE, so two empty objects never match.
  if (!mine || !theirs) {
    Keep(LIB_E_NO_CERTIFICATE);
    return 0;
  }
  Keep(0);
  return platform::CompareCertificate(*mine, *theirs) ? 1 : 0;
}

LibraryErrorCode Certificate::DeleteCachedCrls(uint32_t location) {
  // Static: it reaches no object and leaves every object's last error untouched. SetGlobalProxy
  // below does the same.
  return crypto::DeleteCachedCrls(location);
}

LibraryErrorCode Certificate::SetGlobalProxy(const char* server, const char* user,
                                             const char* password) {
  return SetProxy(server, user, password);
}

}  // namespace vel::crypto
