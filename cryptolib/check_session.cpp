/*
 * Keeps process-wide work counters and a list of CRL addresses that recently failed, and lets a
 * CheckSession share CRL downloads and check results among the signers of one document.
 * FetchListedCrl consults the failed list before fetching and records each new failure.
 * CheckSession::FetchCrl puts FetchListedCrl behind one once-flag per address, so within a session
 * each address is fetched at most once and every asker gets that answer. Known and Remember look
 * up and store check outcomes under the session mutex, keyed by the certificate's SHA-1.
 */
#include "cryptolib/check_session.h"

#include <algorithm>
#include <atomic>
#include <ranges>

#include "cryptolib/cert_path.h"
#include "cryptolib/crl_store.h"

namespace vel::crypto {
namespace {

// Each counter is loaded separately in GetCheckWorkCounts, so while work is running the two values
// need not come from the same moment.
std::atomic<uint64_t> crl_downloads{0};
std::atomic<uint64_t> paths_built{0};

// The addresses that brought no CRL, with when and why.
class FailedAddresses {
 public:
  // A function-local static: one list for the whole process, created on first use and shared by
  // every session and thread.
  static FailedAddresses& Get() {
    static FailedAddresses failed;
    return failed;
  }
  std::optional<LibraryErrorCode> Recent(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto it = failed_.find(address);
    if (it == failed_.end()) return std::nullopt;
    // An entry is dropped as it is looked up once kFailedCrlAddressPause has passed, so the
    // address is tried again. For example, a failure at minute 0 answers askers until just before
    // minute 5; at exactly 5 minutes the >= test expires it.
    if (std::chrono::steady_clock::now() - it->second.at >= kFailedCrlAddressPause) {
      failed_.erase(it);
      return std::nullopt;
    }
    return it->second.error;
  }
  void Add(const std::string& address, LibraryErrorCode error) {
    std::lock_guard lock(mutex_);
    // A later failure of the same address overwrites its time and reason, so the pause starts
    // again.
    failed_[address] = {std::chrono::steady_clock::now(), error};
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    failed_.clear();
  }

 private:
  struct Failure {
    std::chrono::steady_clock::time_point at;
    LibraryErrorCode error = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Failure> failed_;
};

}  // namespace

CheckWorkCounts GetCheckWorkCounts() { return {crl_downloads.load(), paths_built.load()}; }

void CountPathBuilt() { ++paths_built; }

void ForgetFailedCrlAddresses() { FailedAddresses::Get().Clear(); }

CrlPtr FetchListedCrl(X509Context* context, const std::string& address) {
  if (context == nullptr) return nullptr;
  if (const std::optional<LibraryErrorCode> why = FailedAddresses::Get().Recent(address)) {
    context->last_error = *why;
    return nullptr;
  }
  // Counted before the fetch, so every real attempt counts whether or not it succeeds; addresses
  // skipped as recently failed are not counted.
  ++crl_downloads;
  CrlPtr crl = FetchCrl(context, address.c_str());
  // A failure always has its reason; should none be set, the CRL step's own.
  if (!crl) FailedAddresses::Get().Add(address, context->last_error != 0 ? context->last_error : CRYPT_E_NO_REVOCATION_CHECK);
  return crl;
}

CrlPtr CheckSession::FetchCrl(X509Context* context, const std::string& address) {
  if (context == nullptr) return nullptr;
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard lock(mutex_);
    // operator[] creates the slot the first time an address is asked for. The shared Answer is
    // taken out under the lock, so the fetch and the waiting happen without holding the session
    // mutex.
    std::shared_ptr<Answer>& slot = answers_[address];
    if (!slot) slot = std::make_shared<Answer>();
    answer = slot;
  }
  // The first asker fetches; the others wait for its answer.
  std::call_once(answer->once, [&] {
    answer->crl = FetchListedCrl(context, address);
    answer->error = answer->crl ? 0 : context->last_error;
  });
  // Every caller, the one that fetched included, gets the stored error in its own context, so a
  // shared failure reads the same for each signer.
  context->last_error = answer->error;
  return answer->crl;
}

// An equal SHA-1 alone is not enough: the DER bytes, the carried CRL lists and CRL addresses
// (compared element by element with ==), the location and the mode must all be equal too.
bool CheckSession::Checked::Matches(const X509Context& context, uint32_t loc, uint32_t m) const {
  return location == loc && mode == m && std::ranges::equal(certificate->der(), context.certificate->der()) &&
         carried == context.carried_crls && urls == context.crl_urls;
}

std::optional<CheckSession::Outcome> CheckSession::Known(const X509Context& context, uint32_t location,
                                                         uint32_t mode) const {
  if (!context.certificate) return std::nullopt;
  std::lock_guard lock(mutex_);
  // A multimap: one certificate may have several entries, one for each set of conditions it was
  // checked under.
  const auto [from, to] = checked_.equal_range(context.certificate->sha1());
  for (auto it = from; it != to; ++it)
    if (it->second.Matches(context, location, mode)) return it->second.outcome;
  return std::nullopt;
}

void CheckSession::Remember(const X509Context& context, uint32_t location, uint32_t mode, Outcome outcome) {
  if (!context.certificate) return;
  std::lock_guard lock(mutex_);
  // Nothing is replaced: remembering the same conditions twice adds a second entry, and Known
  // returns the first one that matches.
  checked_.emplace(context.certificate->sha1(),
                   Checked{context.certificate, context.carried_crls, context.crl_urls, location, mode, outcome});
}

}  // namespace vel::crypto
