// Opening and verifying a detached signature over a large file, one signer,
// chain and revocation from stored CRLs: this program's reader and checks
// against `openssl cms -verify` on the same files, each as a whole process,
// with their wall time (medians) and peak memory in one run; the ratio is
// openssl / ours (above 1 we are faster).
//
//   signed_file_bench [megabytes]        (default 10)
//   signed_file_bench --verify <dir>     (the measured child: exit 0 when correct)
#include <openssl/cms.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/signature_verifier.h"
#include "app/signed_file.h"
#include "bench/bench_pki.h"
#include "bench/measure.h"
#include "cryptolib/certificate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void Prepare(const fs::path& dir, double megabytes) {
  fs::create_directories(dir);
  const vel::bench::BenchPki pki(dir);
  Bytes content(static_cast<size_t>(megabytes * 1024 * 1024));
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  vel::bench::WriteBytes(dir / "data.bin", content.data(), content.size());
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  CMS_ContentInfo* cms = CMS_sign(pki.signer().cert, pki.signer().key, nullptr, in, CMS_BINARY | CMS_DETACHED);
  const Bytes sig = vel::bench::Der(cms, i2d_CMS_ContentInfo);
  vel::bench::WriteBytes(dir / "data.bin.p7", sig.data(), sig.size());
  CMS_ContentInfo_free(cms);
  BIO_free(in);
}

// What the program does for the file: read the signature, check it over the
// content digested straight from its file, then the signer's certificate with
// the stored CRLs.
int VerifyHere(const fs::path& dir) {
  setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1);
  vel::app::CSignedFile signature;
  if (!signature.Load((dir / "data.bin.p7").string(), false)) return 3;
  auto content = std::make_shared<vel::app::CFileContentFeed>();
  if (!content->Open((dir / "data.bin").string())) return 4;
  const auto sig = signature.signature();
  vel::app::SignedSource source(sig.data(), static_cast<uint32_t>(sig.size()), content);
  const auto root = source.CreateSignerRef();
  if (!root || root->Verify() != 0) return 5;
  const auto cert = root->GetCertificate();
  if (!cert || cert->Verify(vel::crypto::CERT_SYSTEM_STORE_CURRENT_USER, 1) != 0) return 6;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--verify") return VerifyHere(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
  const double mb = argc > 1 ? std::atof(argv[1]) : 10;
  char tmpl[] = "/tmp/signed_file_bench_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  Prepare(dir, mb);
  const std::string d = dir.string();
  const std::string self = vel::bench::ShellQuote(fs::read_symlink("/proc/self/exe").string());
  const std::string ours_command = self + " --verify " + vel::bench::ShellQuote(d) + " >/dev/null";
  const std::string peer_command = "openssl cms -verify -binary -inform DER -in " +
                                   vel::bench::ShellQuote(d + "/data.bin.p7") + " -content " +
                                   vel::bench::ShellQuote(d + "/data.bin") + " -CAfile " +
                                   vel::bench::ShellQuote(d + "/trust.pem") + " -crl_check_all -out /dev/null 2>/dev/null";
  // Both sides' verdicts once: a failure ends the measure with seconds -1.
  const int rounds = 5;
  const auto m = vel::bench::MeasureCommands({ours_command, peer_command, self + " --start-only"}, rounds);
  const vel::bench::Measure &ours = m[0], &peer = m[1], &start = m[2];
  if (ours.seconds < 0 || peer.seconds < 0) {
    std::fprintf(stderr, "verification failed: ours %s, openssl %s\n", ours.seconds < 0 ? "failed" : "correct",
                 peer.seconds < 0 ? "failed" : "correct");
    return 1;
  }
  std::printf("%.1f MB detached, 1 signer, stored CRLs (medians of %d, whole process)\n", mb, rounds);
  std::printf("  ours:    %7.1f ms  peak %6ld KB\n", ours.seconds * 1e3, ours.max_rss_kb);
  std::printf("  openssl: %7.1f ms  peak %6ld KB\n", peer.seconds * 1e3, peer.max_rss_kb);
  std::printf("  our process doing nothing: %5.1f ms  peak %6ld KB (the libraries it loads)\n", start.seconds * 1e3,
              start.max_rss_kb);
  std::printf("  ratio %s; our peak over the file's size %.2f (above the idle process %.2f)\n",
              vel::bench::Ratio(peer.seconds, ours.seconds).c_str(), ours.max_rss_kb * 1024.0 / (mb * 1024 * 1024),
              (ours.max_rss_kb - start.max_rss_kb) * 1024.0 / (mb * 1024 * 1024));
  if (std::getenv("SIGNED_FILE_BENCH_KEEP") != nullptr)
    std::printf("  inputs kept in %s\n", d.c_str());
  else
    fs::remove_all(dir);
  return 0;
}
