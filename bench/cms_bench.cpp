// CMS signing and detached verification against OpenSSL's CMS_sign and
// CMS_verify on the same content and key in one run (SHA-1, RSA 2048), in
// process on both sides, the two sides' batches taking turns; every call's
// result is checked. Medians, ratios openssl / ours (above 1 we are faster).
//
// Then messages of many signers (each its own certificate under one CA,
// copies of one signer, or as many signers as the program checks among all
// the certificates of a larger message: "crowd"), opened and verified by the program's own road
// (the file read, its signer tree, every signature, certificate path and
// stored CRL) as a whole process beside `openssl cms -verify -crl_check_all`
// on the same file: CPU seconds, wall seconds and peak memory of each side.
// A message over the program's limit of signers must be refused with its
// text, one within it must show every signer correct.
//
//   cms_bench [megabytes...]             (default: 0.01 1 16, then the signers)
//   cms_bench --signers [counts...]      (default: 1000 5000 20000)
//   cms_bench --verify-road <dir> <file> <signers>   (the measured child)
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/message_catalog.h"
#include "app/signature_verifier.h"
#include "app/signed_file.h"
#include "bench/bench_pki.h"
#include "bench/measure.h"
#include "cryptolib/cms_message.h"
#include "cryptolib/cms_signed_data.h"
#include "cryptolib/status.h"
#include "cryptolib/tests/many_signers.h"
#include "platform/signer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A key held in memory, for measuring the message code alone.
class MemorySigner final : public vel::platform::Signer {
 public:
  MemorySigner(EVP_PKEY* key, vel::platform::CertPtr cert) : key_(key), cert_(std::move(cert)) {}
  const vel::platform::CertPtr& certificate() const override { return cert_; }
  uint32_t SignSha1Digest(std::span<const uint8_t> digest, std::vector<uint8_t>* sig) override {
    return vel::platform::SignSha1DigestWithKey(key_, digest, sig);
  }
  uint32_t AcquirePrivateKey(EVP_PKEY** key) override {
    *key = key_;
    return 0;
  }

 private:
  EVP_PKEY* key_;
  vel::platform::CertPtr cert_;
};

int failures = 0;

// Seconds per call of each side, their batches taking turns.
template <typename... F>
std::vector<double> SecondsPerRun(F&&... sides) {
  return vel::bench::InterleavedSecondsPerCall(&failures, std::forward<F>(sides)...);
}

namespace fs = std::filesystem;

// What the program does for a signed file it opens: read it, build its
// signer tree, check every signature and certificate. Prints the verdict and
// this process's CPU seconds; exit 0 only when the verdict is the one due:
// every signer correct within the limit, the limit's text past it.
int VerifyRoad(const fs::path& dir, const std::string& file, size_t signers) {
  setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1);
  setenv("VELDOC_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  vel::app::CSignedFile signed_file;
  if (!signed_file.Load(file, false)) return 3;
  const std::unique_ptr<vel::app::SignedSource> source = vel::app::SourceForFile(signed_file);
  if (!source) return 4;
  const vel::app::CMessageTable catalog(vel::crypto::kLanguagePolish);
  vel::app::CSignatureVerifier verifier(catalog, false, {});
  const vel::app::SourceVerdict verdict = vel::app::VerifySource(verifier, *source);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("worst %d, items %zu, message \"%s\", cpu %.3f s\n", verdict.worst, verdict.items.size(),
              verdict.message.c_str(),
              usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  if (signers > vel::crypto::cms::kMaxSigners)
    return verdict.items.empty() &&
                   verdict.message == vel::crypto::GetErrorText(vel::crypto::LIB_E_CMS_TOO_MANY_SIGNERS)
               ? 0
               : 5;
  return verdict.worst == vel::app::kClassCorrect && verdict.items.size() == signers ? 0 : 6;
}

// One whole-process run under GNU time: wall and CPU seconds, peak memory.
struct ProcessCost {
  double wall = -1, cpu = -1;
  long max_rss_kb = 0;
};
ProcessCost RunTimed(const std::string& command) {
  const fs::path out = fs::temp_directory_path() / ("cms_bench_time." + std::to_string(getpid()));
  ProcessCost cost;
  if (vel::bench::Run("/usr/bin/time -f '%e %U %S %M' -o " + out.string() + " /bin/sh -c " +
                      vel::bench::ShellQuote(command)) != 0)
    return cost;
  double user = 0, system = 0;
  std::ifstream(out) >> cost.wall >> user >> system >> cost.max_rss_kb;
  cost.cpu = user + system;
  fs::remove(out);
  return cost;
}

// The many-signer table: each message once per side (a run of 20,000 RSA
// checks is long enough not to need a median).
int SignerBench(std::vector<size_t> counts) {
  if (counts.empty()) counts = {1000, 5000, 20000};
  if (!vel::bench::HaveGnuTime()) {
    std::fprintf(stderr, "the signer bench needs /usr/bin/time\n");
    return 1;
  }
  char tmpl[] = "/tmp/cms_signers_bench_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const vel::bench::BenchPki pki(dir);
  EVP_PKEY* key = EVP_RSA_gen(1024);
  const std::string content = "Umowa zawarta przez wszystkie strony.";
  const std::string self = vel::bench::ShellQuote(fs::read_symlink("/proc/self/exe").string());
  std::printf("\nmessages of many signers, opened and verified as a whole process (one CA, stored CRLs)\n");
  std::printf("%8s %8s %9s %10s %10s %9s %10s %10s %9s\n", "signers", "kind", "MB", "ours cpu", "ours wall",
              "ours MB", "ossl cpu", "ossl wall", "ossl MB");
  int failed = 0;
  for (const size_t n : counts) {
    std::vector<vel::test::many::Bytes> certs;
    for (size_t i = 0; i < n; ++i)
      certs.push_back(vel::test::many::IssueSignerCertificate(key, pki.ca().cert, pki.ca().key,
                                                               static_cast<uint32_t>(1000 + i)));
    // Distinct signers, copies of one, and (past the limit) as many signers
    // as the limit allows among all the certificates.
    enum Kind { kDistinct, kCopies, kCrowd };
    for (const Kind kind : {kDistinct, kCopies, kCrowd}) {
      const size_t signing = std::min(n, vel::crypto::cms::kMaxSigners);
      if (kind == kCrowd && signing == n) continue;
      const vel::test::many::Bytes message =
          kind == kDistinct ? vel::test::many::ManySignerMessage(certs, key, content)
          : kind == kCopies ? vel::test::many::ManySignerMessage(std::span(certs).first(1), key, content, n)
                            : vel::test::many::ManySignerMessage(certs, key, content, 1, signing);
      const char* name = kind == kDistinct ? "distinct" : kind == kCopies ? "copies" : "crowd";
      const size_t signers = kind == kCrowd ? signing : n;
      const fs::path file = dir / ("signers-" + std::to_string(n) + "-" + name + ".p7m");
      vel::bench::WriteBytes(file, message.data(), message.size());
      const std::string q = vel::bench::ShellQuote(file.string());
      const ProcessCost ours = RunTimed(self + " --verify-road " + vel::bench::ShellQuote(dir.string()) + " " + q +
                                        " " + std::to_string(signers) + " >/dev/null");
      const ProcessCost peer = RunTimed("openssl cms -verify -binary -inform DER -in " + q + " -CAfile " +
                                        vel::bench::ShellQuote((dir / "trust.pem").string()) +
                                        " -crl_check_all -out /dev/null 2>/dev/null");
      // Every message answered within 3 s of CPU and 500 MB.
      const bool over = ours.cpu > 3 || ours.max_rss_kb > 500 * 1024;
      if (ours.cpu < 0 || peer.cpu < 0 || over) ++failed;
      std::printf("%8zu %8s %9.2f %10.3f %10.3f %9.1f %10.3f %10.3f %9.1f%s\n", signers, name,
                  message.size() / 1048576.0, ours.cpu, ours.wall, ours.max_rss_kb / 1024.0, peer.cpu, peer.wall,
                  peer.max_rss_kb / 1024.0,
                  ours.cpu < 0   ? "  (ours: wrong verdict)"
                  : over         ? "  (ours: over 3 s or 500 MB)"
                  : peer.cpu < 0 ? "  (openssl failed)"
                                 : "");
    }
  }
  std::printf("(a message of more than %zu signers is refused by the program; openssl checks them all;\n"
              " crowd: that many signers among the certificates of the message above it)\n",
              vel::crypto::cms::kMaxSigners);
  EVP_PKEY_free(key);
  if (std::getenv("CMS_BENCH_KEEP") != nullptr)
    std::printf("inputs kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--verify-road")
    return VerifyRoad(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  if (argc >= 2 && std::string(argv[1]) == "--signers") {
    std::vector<size_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    return SignerBench(counts);
  }
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
  const bool with_signers = sizes.empty();
  if (sizes.empty()) sizes = {0.01, 1, 16};

  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  Bytes der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  MemorySigner signer(key, vel::platform::CertContext::FromDer(der));

  std::printf("%10s %14s %14s %7s %14s %14s %7s\n", "MB", "sign ours", "sign openssl", "ratio", "verify ours",
              "verify openssl", "ratio");
  for (double mb : sizes) {
    Bytes content(static_cast<size_t>(mb * 1024 * 1024));
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + (i >> 9));

    Bytes ours;
    const std::vector<double> sign = SecondsPerRun(
        [&] { return vel::crypto::SignMessage(content, true, signer, &ours) == 0 && !ours.empty(); }, [&] {
      BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
      // One SHA-1 signer, as ours makes.
      CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, in, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL);
      const bool ok = cms != nullptr && CMS_add1_signer(cms, x, key, EVP_sha1(), CMS_BINARY) != nullptr &&
                      CMS_final(cms, in, nullptr, CMS_DETACHED | CMS_BINARY) == 1;
      CMS_ContentInfo_free(cms);
      BIO_free(in);
      return ok;
    });
    const double sign_ours = sign[0], sign_ossl = sign[1];

    // Both sides verify our signature.
    const std::vector<double> verify = SecondsPerRun(
        [&] {
          return vel::crypto::VerifyDetached(content.data(), static_cast<uint32_t>(content.size()), ours.data(),
                                             static_cast<uint32_t>(ours.size()), 0) == 0;
        },
        [&] {
      const unsigned char* q = ours.data();
      CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(ours.size()));
      BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
      const bool ok = CMS_verify(cms, nullptr, nullptr, in, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
      CMS_ContentInfo_free(cms);
      BIO_free(in);
      ERR_clear_error();
      return ok;
    });
    const double verify_ours = verify[0], verify_ossl = verify[1];
    if (failures != 0) {
      std::fprintf(stderr, "%d calls failed\n", failures);
      return 1;
    }
    auto cell = [](double s) {
      char b[32];
      std::snprintf(b, sizeof b, "%.3f ms", s * 1000);
      return std::string(b);
    };
    std::printf("%10.2f %14s %14s %7s %14s %14s %7s\n", mb, cell(sign_ours).c_str(), cell(sign_ossl).c_str(),
                vel::bench::Ratio(sign_ossl, sign_ours).c_str(), cell(verify_ours).c_str(), cell(verify_ossl).c_str(),
                vel::bench::Ratio(verify_ossl, verify_ours).c_str());
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return with_signers ? SignerBench({}) : 0;
}
