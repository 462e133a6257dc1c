// KDOC containers: opening a 20-page EMF container to its first drawn page,
// and signing it (a PKCS#12 key, no time stamp) step by step, with the
// members of the container packed by our cabinet writer and by `gcab -c -z`,
// both as whole processes (ours is this program started again with --pack),
// their runs taking turns.
//
//   kdoc_bench [pages]   (default 20)
#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/kdoc_document.h"
#include "app/page_bitmap.h"
#include "bench/measure.h"
#include "bench/text_pages.h"
#include "cabinet/cabinet.h"
#include "cryptolib/cert_windows.h"
#include "platform/cert_store.h"
#include "platform/key_binding.h"
#include "platform/signer.h"

namespace {

namespace fs = std::filesystem;
using vel::bench::Bytes;
using vel::bench::Clock;
using vel::bench::Ms;
using vel::bench::WriteBytes;

// A document that notes when the signing flow reaches each step.
class StepTimedDoc : public vel::app::CSignedDocObj {
 public:
  using CSignedDocObj::CSignedDocObj;
  // Each step name with the moment it was reached, in the order reached; the signing loop prints
  // the gap from the previous mark (or from just before Sign) to each one.
  std::vector<std::pair<std::string, Clock::time_point>> marks;

 private:
  // The time is taken when the step is reported, so the gap to the next mark also covers the work
  // done after this call returns.
  void StepReached(const char* step) override { marks.emplace_back(step, Clock::now()); }
};

// The peak resident set so far; on Linux ru_maxrss is in kilobytes. Being a peak, it can only stay
// or grow across the open rounds, so an unchanged value from round to round means memory stayed
// flat.
long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// std::system's raw status; callers only test it against zero, and in a && chain any failing
// command makes it nonzero.
int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Reads the whole file; a file that cannot be opened gives an empty vector.
Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}


// Must be set before signing starts, because Pick compares every candidate with it.
vel::platform::CertPtr g_cert;
// Picks the candidate whose SHA-1 equals g_cert's, records it as the chosen certificate and clears
// last_error; with no match it sets last_error to 1223 and returns null.
vel::crypto::CertPtr Pick(vel::crypto::X509Context* c) {
  for (const auto& x : c->candidates)
    if (x->sha1() == g_cert->sha1()) {
      c->certificate = x;
      c->last_error = 0;
      return x;
    }
  c->last_error = 1223;
  return nullptr;
}

// Answers every prompt without a user: message 408 gets IDNO and all others IDYES, both file
// dialogs return no answer, and RunWindow runs its work at once on the calling thread.
class Answers : public vel::app::Prompt {
 public:
  int ShowMessage(int id, const std::string&, const std::string&, uint32_t) override {
    return id == 408 ? vel::app::IDNO : vel::app::IDYES;
  }
  std::optional<vel::app::FileDialogAnswer> AskSavePath(const vel::app::FileDialogRequest&) override { return {}; }
  std::optional<vel::app::FileDialogAnswer> AskOpenPath(const vel::app::FileDialogRequest&) override { return {}; }
  void RunWindow(const std::string&, const std::function<void()>& run) override { run(); }
};

// Our side of the packing comparison: every file of `dir` into `cab`.
int Pack(const fs::path& dir, const char* cab) {
  // Directory order is unspecified, so the paths are sorted to give each run the same member
  // order.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::vector<const char*> paths;
  for (const auto& f : files) paths.push_back(f.c_str());
  // CreateCabinet reports success as 1; it is mapped to exit status 0 for MeasureCommands and the
  // shell.
  return vel::cabinet::CreateCabinet(static_cast<int>(paths.size()), paths.data(), cab) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The --pack mode is this program started again as our packer; it returns before Qt or the
  // temporary directory are set up.
  if (argc == 4 && std::string(argv[1]) == "--pack") return Pack(argv[2], argv[3]);
  // Pages are drawn off screen: the bench needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication qt(argc, argv);
  const int pages = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/kdoc_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  // The registry and the certificate stores are pointed into the temporary directory, so
  // everything the bench writes is removed with it at the end.
  setenv("VELDOC_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  setenv("VELDOC_STORE_DIR", (dir / "stores").c_str(), 1);
  fs::create_directories(dir / "reg");

  // The page stream of the job.
  Bytes stream(4, 0);
  // Layout: a 4-byte little-endian total length, then per page a 4-byte little-endian size and its
  // bytes. Two pages of 100 and 200 bytes give 4 + 104 + 204 = 312 bytes.
  for (int i = 1; i <= pages; ++i) {
    const Bytes p = vel::bench::TextPage(i);
    const uint32_t s = static_cast<uint32_t>(p.size());
    for (int k = 0; k < 4; ++k) stream.push_back(static_cast<uint8_t>(s >> (8 * k)));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  // The total leaves out its own 4 bytes: 312 - 4 = 308 in that example.
  const uint32_t n = static_cast<uint32_t>(stream.size() - 4);
  for (int k = 0; k < 4; ++k) stream[k] = static_cast<uint8_t>(n >> (8 * k));
  WriteBytes(dir / "doc.kdsc", stream);

  vel::app::CMessageTable catalog(1033);
  Answers prompt;
  {
    vel::app::CSignedDocObj job(catalog, prompt);
    // The block closes the job before doc.kdoc, which this open is expected to leave in dir, is
    // sized and opened below.
    if (job.Open((dir / "doc.kdsc").string(), 0) != 0) return std::printf("job failed: %s\n", job.error_text().c_str()), 1;
  }
  const std::string container = (dir / "doc.kdoc").string();
  std::printf("container: %d EMF pages, %zu bytes of pages, %ju bytes packed\n", pages, stream.size(),
              static_cast<uintmax_t>(fs::file_size(container)));

  // Opening to the first drawn page, a few times: memory must stay flat.
  for (int round = 0; round < 5; ++round) {
    // t0 to t1 times the container open alone, and t1 to t2 times the first page bitmap.
    const auto t0 = Clock::now();
    vel::app::CSignedDocObj doc(catalog, prompt);
    if (doc.Open(container, 1) != 0) return 1;
    const auto t1 = Clock::now();
    uint32_t status = 0;
    vel::app::CPageBitmap first(doc.page_list()->GetAt(0).bytes(), &status);
    const auto t2 = Clock::now();
    std::printf("open %d: container %.1f ms, first page drawn %.1f ms, total %.1f ms, max RSS %ld KiB\n", round,
                Ms(t0, t1), Ms(t1, t2), Ms(t0, t2), MaxRssKb());
  }

  // A PKCS#12 key in the "My" store.
  const std::string d = dir.string();
  // Makes a self-signed RSA key and certificate valid two days, a PKCS#12 file protected by 1234,
  // and a DER copy for FromDer.
  if (Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Bench -days 2 -keyout " + d + "/k.pem -out " + d +
          "/c.pem 2>/dev/null && openssl pkcs12 -export -passout pass:1234 -inkey " + d + "/k.pem -in " + d +
          "/c.pem -out " + d + "/k.p12 && openssl x509 -in " + d + "/c.pem -outform DER -out " + d + "/c.der") != 0)
    return 1;
  g_cert = vel::platform::CertContext::FromDer(ReadBytes(dir / "c.der"));
  std::unique_ptr<vel::platform::CertStore> store;
  vel::platform::CertStore::Open(vel::platform::kStoreCurrentUser, "My", &store);
  store->AddCertificate(g_cert, vel::platform::AddDisposition::kUseExisting);
  // Ties the certificate to the PKCS#12 file, so signing can find its private key.
  vel::platform::WriteKeyBinding(vel::platform::kStoreCurrentUser, *g_cert,
                                 {vel::platform::KeyReference::Kind::kPkcs12File, d + "/k.p12"});
  // Answers every PIN request with the PKCS#12 export password set above.
  vel::platform::SetPinCallback([](const vel::platform::PinRequest&, std::string* pin) {
    *pin = "1234";
    return true;
  });
  vel::crypto::CertificateWindowHandlers h;
  h.select_certificate = &Pick;
  vel::crypto::SetCertificateWindowHandlers(h);

  for (int round = 0; round < 3; ++round) {
    StepTimedDoc doc(catalog, prompt);
    if (doc.Open(container, 1) != 0) return 1;
    int wait = 0;
    // t0 is taken after Open, so only Sign is timed; the interval from the last mark to t1 is
    // printed as reopen+verify.
    const auto t0 = Clock::now();
    if (doc.Sign(&wait) != 0) return std::printf("signing failed\n"), 1;
    const auto t1 = Clock::now();
    std::printf("sign %d: total %.1f ms;", round, Ms(t0, t1));
    auto prev = t0;
    for (const auto& [step, at] : doc.marks) {
      std::printf(" ->%s %.1f ms", step.c_str(), Ms(prev, at));
      prev = at;
    }
    std::printf(" ->reopen+verify %.1f ms\n", Ms(prev, t1));
  }

  // The same members packed by us and by gcab, whole processes both.
  fs::create_directories(dir / "members");
  // The container is unpacked as a cabinet into members/, which both packers then read.
  Run("cd " + d + "/members && cabextract -q " + container);
  // The running binary's own path, quoted for the shell, so the first command starts this program
  // in --pack mode.
  const std::string self = vel::bench::ShellQuote(fs::canonical("/proc/self/exe").string());
  // The results keep the order of the commands: packed[0] is ours and packed[1] is gcab.
  const auto packed = vel::bench::MeasureCommands(
      {self + " --pack " + d + "/members " + d + "/ours.cab",
       "cd " + d + "/members && gcab -c -z " + d + "/gcab.cab *"},
      7);
  // Both cabinets must give back the members.
  for (const char* cab : {"ours.cab", "gcab.cab"}) {
    const std::string x = d + "/x-" + cab;
    // Each cabinet is unpacked into its own directory and compared with diff -r; on any difference
    // the bench returns 1 and the temporary directory is left in place.
    if (Run("mkdir -p " + x + " && cabextract -q -d " + x + " " + d + "/" + cab + " && diff -r " + x + " " + d +
            "/members") != 0)
      return std::printf("%s does not give back the members\n", cab), 1;
  }
  std::printf("packing the members: ours %.1f ms, %ju bytes; gcab -c -z %.1f ms, %ju bytes; ratio gcab/ours %s\n",
              packed[0].seconds * 1e3, static_cast<uintmax_t>(fs::file_size(dir / "ours.cab")),
              packed[1].seconds * 1e3, static_cast<uintmax_t>(fs::file_size(dir / "gcab.cab")),
              vel::bench::Ratio(packed[1].seconds, packed[0].seconds).c_str());
  // Also removes the key, the certificate and the PKCS#12 file.
  fs::remove_all(dir);
  return 0;
}
