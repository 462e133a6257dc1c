// The signer tree of a detached message with one and with three signers
// (SHA-1, RSA 2048): building it and verifying every signer node, against
// OpenSSL's CMS_verify of all signers on the same message and content in one
// run, in process; every call's result is checked. The three sides' batches
// take turns. Medians; the ratio is openssl / tree+verify (above 1 we are
// faster).
//
//   cms_tree_bench [megabytes...]   (default: 0.01 1 64)
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signer_tree.h"
#include "platform/signer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A key held in memory, for measuring the message code alone.
class MemorySigner final : public vel::platform::Signer {
 public:
  // The signer keeps the key as a raw pointer and never frees it; the owning Identity frees it at
  // the end of main.
  MemorySigner(EVP_PKEY* key, vel::platform::CertPtr cert) : key_(key), cert_(std::move(cert)) {}
  const vel::platform::CertPtr& certificate() const override { return cert_; }
  uint32_t SignSha1Digest(std::span<const uint8_t> digest, std::vector<uint8_t>* sig) override {
    return vel::platform::SignSha1DigestWithKey(key_, digest, sig);
  }
  // Hands out the same key pointer that the signer holds, so the caller gets a borrowed key and
  // must not free it.
  uint32_t AcquirePrivateKey(EVP_PKEY** key) override {
    *key = key_;
    return 0;
  }

 private:
  EVP_PKEY* key_;
  vel::platform::CertPtr cert_;
};

// The key and certificate are freed by hand at the end of main. The signer only borrows the key,
// so it must not be used after that.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  std::unique_ptr<MemorySigner> signer;
};

// Builds a self-signed certificate that is valid for one day from now, with issuer set equal to
// subject and signed with SHA-256. Version value 2 means X.509 v3. The serial and name tell the
// three identities apart in the signed message.
Identity MakeIdentity(int serial, const char* name) {
  Identity id;
  id.key = EVP_RSA_gen(2048);
  id.x509 = X509_new();
  X509* x = id.x509;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, id.key);
  X509_sign(x, id.key, EVP_sha256());
  // The first i2d_X509 call, given nullptr, only returns the length. The second call writes into
  // the buffer and moves p to its end.
  Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  id.signer = std::make_unique<MemorySigner>(id.key, vel::platform::CertContext::FromDer(der));
  return id;
}

// Every side's failed call is counted here through the address handed to SecondsPerRun; main stops
// at the first row that leaves it nonzero.
int failures = 0;

// Seconds per call of each side, their batches interleaved so that a change
// in the machine's load touches every side alike.
template <typename... F>
std::vector<double> SecondsPerRun(F&&... sides) {
  return vel::bench::InterleavedSecondsPerCall(&failures, std::forward<F>(sides)...);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
  if (sizes.empty()) sizes = {0.01, 1, 64};
  // ids[0] makes the first signature; ids[1] and ids[2] co-sign in turn.
  Identity ids[3] = {MakeIdentity(1, "Bench 1"), MakeIdentity(2, "Bench 2"),
                     MakeIdentity(3, "Bench 3")};

  std::printf("%10s %8s %16s %16s %16s %7s\n", "MB", "signers", "tree+verify", "flat verify", "openssl verify",
              "ratio");
  for (double mb : sizes) {
    // Sizes are in MiB, so 0.01 gives 10485 bytes (10485.76 truncated). The fill is the same on
    // every run and is not constant.
    Bytes content(static_cast<size_t>(mb * 1024 * 1024));
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    Bytes message, next;
    if (vel::crypto::SignMessage(content, true, *ids[0].signer, &message) != 0) return 1;
    for (uint32_t signers = 1; signers <= 3; ++signers) {
      if (signers > 1) {
        const std::span<const uint8_t> c(content);
        // Co-signing writes into next, and the swap keeps the grown message. Pass 2 adds Bench 2
        // and pass 3 adds Bench 3, so each pass builds on the one before.
        if (vel::crypto::CoSignMessage(message, &c, *ids[signers - 1].signer, &next) != 0) return 1;
        message.swap(next);
      }
      // The two-signer message is only a step towards three, so only the one- and three-signer
      // rows are measured.
      if (signers == 2) continue;

      // t[0] is the tree build plus a Verify of each node, t[1] is one VerifyDetached per signer
      // index, and t[2] is OpenSSL checking all signers in one call.
      const std::vector<double> t = SecondsPerRun(
          [&] {
            auto root = vel::crypto::CmsSignerNode::BuildTree(message.data(), static_cast<uint32_t>(message.size()),
                                                              content.data(), static_cast<uint32_t>(content.size()));
            // A tree that fails to build counts as a failure; any node's nonzero status makes the
            // whole call fail.
            uint32_t status = root ? 0 : 1;
            for (auto* n = root.get(); n != nullptr; n = n->next()) status |= n->Verify();
            return status == 0;
          },
          [&] {
            uint32_t status = 0;
            for (uint32_t i = 0; i < signers; ++i)
              status |= vel::crypto::VerifyDetached(content.data(), static_cast<uint32_t>(content.size()),
                                                    message.data(), static_cast<uint32_t>(message.size()), i);
            return status == 0;
          },
          [&] {
            const unsigned char* q = message.data();
            CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(message.size()));
            BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
            // CMS_NO_SIGNER_CERT_VERIFY skips the chain check, because these self-signed
            // certificates sit in no trust store; the signatures themselves are still checked.
            const bool ok =
                CMS_verify(cms, nullptr, nullptr, in, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
            CMS_ContentInfo_free(cms);
            BIO_free(in);
            // Clears OpenSSL's error queue so that errors do not pile up across thousands of
            // calls.
            ERR_clear_error();
            return ok;
          });
      if (failures != 0) {
        std::fprintf(stderr, "%d verifications failed\n", failures);
        return 1;
      }
      auto cell = [](double s) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f ms", s * 1000);
        return std::string(b);
      };
      // The ratio is t[2] / t[0]; for example, 2.0 ms for OpenSSL against 1.0 ms for the tree
      // prints about 2, meaning the tree is faster.
      std::printf("%10.2f %8u %16s %16s %16s %7s\n", mb, signers, cell(t[0]).c_str(), cell(t[1]).c_str(),
                  cell(t[2]).c_str(), vel::bench::Ratio(t[2], t[0]).c_str());
    }
  }
  for (Identity& id : ids) {
    X509_free(id.x509);
    EVP_PKEY_free(id.key);
  }
  return 0;
}
