/*
 * Verifies every signer of a detached CMS message into a list of entries, each holding the
 * signature's verdict, the certificate's and the time stamp's. VerifyAll clears the list, deletes
 * cached CRLs before and after when the user asks for fresh ones, and opens one check session that
 * all certificate checks of the message share. Each certificate check goes through
 * VerifyCertificate, which applies the proxy, adds the user's CRL addresses and calls
 * VerifyCertificateWithTimeout. That function runs the check on a worker within a limit and
 * otherwise falls back to the stored CRLs. last_error_ keeps the status of the latest count or
 * time-stamp step.
 */
#include "app/signature_list.h"

#include "app/crl_list.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/signature_verifier.h"
#include "cryptolib/cert_path.h"
#include "cryptolib/check_session.h"
#include "cryptolib/status.h"
#include "platform/cert_store.h"

namespace vel::app {

namespace {

// Only the limit is set; the other WorkerWait fields keep their defaults.
WorkerWait CheckLimit() {
  WorkerWait wait;
  wait.limit_ms = kCertificateCheckLimitMs;
  return wait;
}

// A string value under the user's key in the current-user hive, with an empty default.
std::string UserString(const char* name) {
  return CRegString(std::string(kUserKey) + "\\" + name, "", true, platform::RegHive::kCurrentUser).Get();
}

}  // namespace

uint32_t VerifyCertificateWithTimeout(crypto::Certificate& certificate, const std::vector<std::string>& crl_urls,
                                      uint32_t location, const WorkerWait& wait,
                                      const std::shared_ptr<crypto::CheckSession>& session) {
  // The worker may outlive this call: what it uses is its own (or shared), never the caller's.
  const std::vector<crypto::CrlPtr> carried = certificate.GetCarriedCrls();
  // The worker copy and the fallback are prepared the same way, so both check with the same
  // carried CRLs, CRL addresses and session.
  auto prepare = [&](crypto::Certificate& object) {
    object.AddCarriedCrls(carried);
    for (const auto& url : crl_urls) object.AddCrlUrl(url.c_str());
    object.SetCheckSession(session);
  };
  // The copy is shared and captured by value, so it lives as long as the worker, even after the
  // wait gives up on it.
  auto copy = std::make_shared<crypto::Certificate>(certificate.GetContext());
  prepare(*copy);
  // A result comes back only when the worker ends within the limit. Otherwise a second object
  // repeats the check with 1 instead of 0 as its second argument.
  if (const auto result = RunTimedWorker([copy, location] { return copy->Verify(location, 0); }, wait))
    return *result;
  // Too slow: the stored CRLs decide, on an object of this thread's own.
  crypto::Certificate fallback(certificate.GetContext());
  prepare(fallback);
  return fallback.Verify(location, 1);
}

// The returned addresses are also needed by VerifyCertificateWithTimeout, whose copies are built
// from the context alone.
std::vector<std::string> CSignatureList::AddCrlUrls(crypto::Certificate& certificate) {
  std::vector<std::string> urls = CrlAddresses(UserString(kValueCrlUrls));
  for (const std::string& url : urls) certificate.AddCrlUrl(url.c_str());
  return urls;
}

uint32_t CSignatureList::VerifyCertificate(crypto::Certificate& certificate) {
  // Applied before every check, so each check uses the proxy last set.
  ApplyProxySettings(proxy_);
  const auto urls = AddCrlUrls(certificate);
  return VerifyCertificateWithTimeout(certificate, urls, platform::kStoreCurrentUser, CheckLimit(), session_);
}

// A signature's verdict is the class of its status: one rule for every page.
static_assert(kSignatureCorrect == kClassCorrect && kSignatureIncomplete == kClassIncomplete &&
              kSignatureInvalid == kClassInvalid);

uint32_t CSignatureList::VerifyAll(crypto::DetachedCmsMessage* message) {
  // Cleared first, so a null message or a failed count leaves no entries from an earlier message.
  entries_.clear();
  if (message == nullptr) return 0;
  uint32_t count = 0;
  // A failed count is stored in last_error_ and returned, with no entries.
  if (uint32_t status = message->GetSignerCount(&count); status != 0) return last_error_ = status;

  const bool fresh_crls =
      CRegDword(std::string(kUserKey) + "\\" + kValueCrlGetAlways, 0, true, platform::RegHive::kCurrentUser).Get() != 0;
  // The same deletion runs after the loop, so this check downloads fresh CRLs and leaves none
  // cached behind it.
  if (fresh_crls) crypto::Certificate::DeleteCachedCrls(platform::kStoreCurrentUser);
  // The signers share the work of one check of the message.
  session_ = std::make_shared<crypto::CheckSession>();
  for (uint32_t i = 0; i < count; ++i) {
    auto entry = std::make_unique<CSignatureEntry>();
    entry->certificate = message->GetSignerCertificate(i);
    // Without a certificate, the entry is never qualified.
    entry->qualified = entry->certificate && entry->certificate->IsQualified() != 0;
    const uint32_t signature = message->VerifySigner(i);
    // A failed signature is invalid without any certificate check.
    if (signature != 0) {
      entry->status = kSignatureInvalid;
      entry->status_text = crypto::GetErrorText(signature);
    } else if (!entry->certificate) {
      // A signature whose certificate cannot be read cannot be called correct.
      entry->status = kSignatureInvalid;
      entry->status_text = crypto::GetErrorText(message->GetLastResult());
    } else {
      // A key not certified for signing documents settles it before any path.
      const crypto::CertPtr held = entry->certificate->GetContext();
      // Without a context, the usage check is skipped and the path check decides.
      uint32_t result = held ? crypto::CheckDocumentSigningUsage(*held) : 0;
      if (result == 0) result = VerifyCertificate(*entry->certificate);
      // 0 is correct, kRevocationUnknown and kUntrustedRoot are incomplete, and anything else is
      // invalid; the static_assert keeps these equal to the entry's values.
      entry->status = static_cast<uint32_t>(ClassOfStatus(result));
      if (result == 0)
        catalog_.Get(entry->status_text, 222, "Podpis poprawny.");
      else
        entry->status_text = crypto::GetErrorText(result);
    }
    // Only the signer's first token (index 0) is read and checked.
    entry->time_stamp = message->GetSignerTimeStampToken(i, 0);
    VerifyTimeStamp(*message, *entry, i, 0);
    entries_.push_back(std::move(entry));
  }
  // Reset so that checks after VerifyAll do not share this message's session.
  session_.reset();
  if (fresh_crls) crypto::Certificate::DeleteCachedCrls(platform::kStoreCurrentUser);
  return 0;
}

void CSignatureList::VerifyTimeStamp(crypto::DetachedCmsMessage& message, CSignatureEntry& entry, uint32_t signer,
                                     uint32_t k) {
  // Without a token, time_stamp_status stays kTimeStampNotChecked.
  if (!entry.time_stamp) return;
  // The token is checked against the signer, then on its own, then through its authority's
  // certificate. The first failure marks it invalid and stays in last_error_.
  if ((last_error_ = message.VerifySignerTimeStamp(signer, k)) != 0) {
    entry.time_stamp_status = kSignatureInvalid;
    return;
  }
  if ((last_error_ = entry.time_stamp->Verify()) != 0) {
    entry.time_stamp_status = kSignatureInvalid;
    return;
  }
  platform::CertPtr authority = entry.time_stamp->GetTsaCertificate();
  // Without an authority certificate, the verdict stays "not checked" even though both earlier
  // checks passed.
  if (!authority) return;
  crypto::Certificate certificate(authority);
  last_error_ = VerifyCertificate(certificate);
  // The authority's certificate check decides the class, as for a signer.
  entry.time_stamp_status = static_cast<uint32_t>(ClassOfStatus(last_error_));
}

}  // namespace vel::app
