// The work the checks of one document share among its signers. Every signer
// of a message asks for its certificate's path and for the CRLs of its
// issuers, and they are mostly the same ones; asked again, each costs the
// same again, and an unreachable CRL address its whole time-out. A check of
// a document holds one session for its duration, handed to the context of
// every certificate it checks (X509Context::session):
//  - each address of the CRL list is tried once: its answer (a CRL, or the
//    reason none came) is given again to every later asker of the session;
//  - each certificate is checked once: the result stands for every signer
//    whose certificate it is, when the carried CRLs, the CRL addresses, the
//    store location and the mode are the same too. A signer's own signature
//    is never shared: it is checked for each signer.
// And for the whole process: an address that brought no CRL is passed over,
// with the reason it gave, for kFailedCrlAddressPause, so that neither the
// next signer nor the next document waits for it again.
//
// Threads may share a session (a worker abandoned after its time limit may
// still be fetching); an address being fetched makes its other askers wait
// for that answer rather than try it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cryptolib/status.h"
#include "cryptolib/x509_context.h"

namespace vel::crypto {

inline constexpr std::chrono::minutes kFailedCrlAddressPause{5};

// Work done since the process started, for the tests that show it shared.
struct CheckWorkCounts {
  uint64_t crl_downloads = 0;  // addresses actually tried
  uint64_t paths_built = 0;    // certificate checks actually run (VerifyCertificate)
};
CheckWorkCounts GetCheckWorkCounts();
void CountPathBuilt();

// Forgets the failed addresses: once the proxy changes every address is
// worth a try again.
void ForgetFailedCrlAddresses();

// FetchCrl of an address of the CRL list, unless it failed within
// kFailedCrlAddressPause: then none, with the reason it failed with as the
// context's last error. A failure is remembered.
CrlPtr FetchListedCrl(X509Context* context, const std::string& address);

class CheckSession {
 public:
  CheckSession() = default;
  CheckSession(const CheckSession&) = delete;
  CheckSession& operator=(const CheckSession&) = delete;

  // FetchListedCrl, once per address in this session.
  CrlPtr FetchCrl(X509Context* context, const std::string& address);

  // The result and the last error of this session's check of the context's
  // certificate under the same conditions, when there was one.
  struct Outcome {
    LibraryErrorCode result = 0;
    LibraryErrorCode last_error = 0;
  };
  std::optional<Outcome> Known(const X509Context& context, uint32_t location, uint32_t mode) const;
  void Remember(const X509Context& context, uint32_t location, uint32_t mode, Outcome outcome);

 private:
  struct Answer {
    std::once_flag once;
    CrlPtr crl;
    LibraryErrorCode error = 0;
  };
  struct Checked {
    CertPtr certificate;
    std::vector<CrlPtr> carried;
    std::vector<std::string> urls;
    uint32_t location = 0, mode = 0;
    Outcome outcome;
    bool Matches(const X509Context& context, uint32_t location, uint32_t mode) const;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Answer>> answers_;
  std::multimap<std::vector<uint8_t>, Checked> checked_;  // by the certificate's SHA-1
};

}  // namespace vel::crypto
