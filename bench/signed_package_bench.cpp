// Opening and verifying a signed package (an S/MIME multipart/signed message
// of one text part, one signer, chain and revocation from stored CRLs) as the
// main window opens it, against `openssl smime -verify` on the same file,
// each as a whole process, with their wall time (medians) and peak memory in
// one run; the ratio is openssl / ours (above 1 we are faster).
//
//   signed_package_bench [megabytes...]      (default 1 10 50)
//   signed_package_bench --verify <package>  (the measured child: exit 0 when correct)
#include <openssl/cms.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/message_catalog.h"
#include "app/prompt.h"
#include "app/signature_verifier.h"
#include "app/signed_mime_doc.h"
#include "app/signed_source.h"
#include "bench/bench_pki.h"
#include "bench/measure.h"
#include "cryptolib/certificate.h"

namespace {

namespace fs = std::filesystem;

// A package of about `megabytes`, signed as mail signs it: a text part in
// lines of 72 characters, or a document attached in base64 (76 characters a
// line), the two shapes packages come in.
void MakePackage(const vel::bench::BenchPki& pki, double megabytes, bool attached, const fs::path& path) {
  std::string entity;
  const size_t size = static_cast<size_t>(megabytes * 1024 * 1024);
  entity.reserve(size + 160);
  if (attached) {
    entity = "Content-Type: application/pdf; name=\"umowa.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; entity.size() < size; ++i) {
      entity += kAlphabet[(i * 2654435761u >> 7) % 64];
      if (i % 76 == 75) entity += "\r\n";
    }
    while ((entity.size() - entity.rfind('\n') - 1) % 4 != 0) entity += 'A';
    entity += "\r\n";
  } else {
    for (size_t line = 0; entity.size() < size; ++line) {
      char row[80];
      std::snprintf(row, sizeof row, "%08zu Umowa zawarta pomiedzy stronami, paragraf %06zu, ustep pierwszy.\n", line,
                    line % 997);
      entity += row;
    }
  }
  const int flags = CMS_DETACHED | CMS_STREAM | (attached ? 0 : CMS_TEXT);
  BIO* in = BIO_new_mem_buf(entity.data(), static_cast<int>(entity.size()));
  CMS_ContentInfo* cms = CMS_sign(pki.signer().cert, pki.signer().key, nullptr, in, flags);
  BIO* out = BIO_new_file(path.c_str(), "wb");
  BIO_free(in);
  in = BIO_new_mem_buf(entity.data(), static_cast<int>(entity.size()));
  SMIME_write_CMS(out, cms, in, flags);
  BIO_free(out);
  BIO_free(in);
  CMS_ContentInfo_free(cms);
}

// What the program does for the package: read it, check the signature over
// the signed part, then the signer's certificate with the stored CRLs.
int VerifyHere(const std::string& path) {
  const vel::app::CMessageTable catalog(1045);
  vel::app::ScriptedPrompt prompt;
  const vel::app::CSignedMimeDoc package(path, catalog, prompt);
  if (!package.path() || package.kind() != vel::app::CSignedMimeDoc::kMultipartSigned) return 3;
  const auto source = vel::app::SourceForPackage(package);
  const auto root = source->CreateSignerRef();
  if (!root || root->Verify() != 0) return 5;
  const auto cert = root->GetCertificate();
  if (!cert || cert->Verify(vel::crypto::CERT_SYSTEM_STORE_CURRENT_USER, 1) != 0) return 6;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--verify") {
    setenv("VELDOC_STORE_DIR", argv[3], 1);
    return VerifyHere(argv[2]);
  }
  if (argc == 2 && std::string(argv[1]) == "--start-only") return 0;
  std::vector<double> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
  if (sizes.empty()) sizes = {1, 10, 50};
  char tmpl[] = "/tmp/signed_package_bench_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const vel::bench::BenchPki pki(dir);
  const std::string self = vel::bench::ShellQuote(fs::read_symlink("/proc/self/exe").string());
  const std::string stores = vel::bench::ShellQuote((dir / "stores").string());
  const std::string trust = vel::bench::ShellQuote((dir / "trust.pem").string());
  const int rounds = 5;
  std::printf("signed package (multipart/signed, 1 signer, stored CRLs), medians of %d, whole process\n", rounds);
  std::printf("%8s %8s %10s %10s %7s %12s %12s %9s\n", "MB", "part", "ours ms", "openssl ms", "ratio", "ours peak KB",
              "openssl KB", "ours/file");
  int failed = 0;
  for (const double mb : sizes) {
    for (const bool attached : {false, true}) {
      const fs::path package = dir / "umowa.vestPro";
      MakePackage(pki, mb, attached, package);
      const double file_kb = static_cast<double>(fs::file_size(package)) / 1024;
      const std::string p = vel::bench::ShellQuote(package.string());
      const auto m = vel::bench::MeasureCommands(
          {self + " --verify " + p + " " + stores,
           "openssl smime -verify -in " + p + " -CAfile " + trust + " -crl_check_all -out /dev/null 2>/dev/null",
           self + " --start-only"},
          rounds);
      const vel::bench::Measure &ours = m[0], &peer = m[1], &idle = m[2];
      if (ours.seconds < 0 || peer.seconds < 0) {
        std::fprintf(stderr, "%.1f MB: verification failed: ours %s, openssl %s\n", mb,
                     ours.seconds < 0 ? "failed" : "correct", peer.seconds < 0 ? "failed" : "correct");
        ++failed;
        continue;
      }
      std::printf("%8.1f %8s %10.1f %10.1f %7s %12ld %12ld %9.2f\n", mb, attached ? "base64" : "text",
                  ours.seconds * 1e3, peer.seconds * 1e3, vel::bench::Ratio(peer.seconds, ours.seconds).c_str(),
                  ours.max_rss_kb, peer.max_rss_kb, (ours.max_rss_kb - idle.max_rss_kb) / file_kb);
    }
  }
  std::printf("ours/file: our peak above the idle process, over the package's size\n");
  if (std::getenv("SIGNED_PACKAGE_BENCH_KEEP") != nullptr)
    std::printf("inputs kept in %s\n", dir.c_str());
  else
    fs::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
