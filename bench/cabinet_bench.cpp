// CreateCabinet against `gcab -c -z` and ExtractCabinet against `cabextract`,
// on the same inputs in one run: text, executables and bitmaps.
//
//   cabinet_bench            speed and size on about 30 MB of each kind
//   cabinet_bench --big      peak memory of both calls for a 1 GB input
//   cabinet_bench --codecs   ExtractCabinet against cabextract on LZX cabinets of
//                            the same sets (written by our LZX compressor, 2 MB
//                            window) and Quantum ones (made by the test writer,
//                            as no common tool writes Quantum), and peak memory
//                            of both readers on a 256 MB LZX cabinet
//
// Both sides run as whole processes (ours is this program started again with
// --create or --extract), their runs taking turns; times are medians of seven
// runs, ratios the peer's time over ours (above 1 we are faster). The sets are
// text, executables, bitmaps and already-compressed files (.gz, .png, .jpg,
// .zip), about 30 MB each.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "cabinet/cabinet.h"
#include "cabinet/codec.h"
#include "cabinet/fci.h"
#include "cabinet/testing/codec_streams.h"
#include "cabinet/testing/fci_files.h"

namespace fs = std::filesystem;

namespace {

// Each gathered set stops taking files once it holds 30 MiB; the file that crosses the limit is
// still kept.
constexpr uint64_t kSetBytes = 30ull << 20;
constexpr int kRuns = 7;

using vel::bench::Ratio;
// The shared shell-quoting helper, used for every path placed in a command line below.
const auto& Quote = vel::bench::ShellQuote;

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Sums the sizes of all regular files under dir, recursively; it is the base for MB/s figures and
// cabinet size percentages.
uint64_t TreeBytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// True when each file directly in a has a same-named file in b with equal size and bytes, compared
// in 64 KiB blocks; entries are looked up from a to b only.
bool SameTree(const fs::path& a, const fs::path& b) {
  for (const auto& e : fs::directory_iterator(a)) {
    fs::path other = b / e.path().filename();
    if (!fs::exists(other) || fs::file_size(other) != e.file_size()) return false;
    std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
    std::vector<char> bx(1 << 16), by(1 << 16);
    while (x && y) {
      x.read(bx.data(), bx.size());
      y.read(by.data(), by.size());
      // Sizes already match, so equal files give equal read counts; the loop ends when a read
      // comes up short.
      if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
  }
  return true;
}

// Copies regular files matching the filter from the roots until the set holds `limit` bytes.
void GatherFiles(const std::vector<std::string>& roots, bool (*want)(const fs::path&), const fs::path& dest,
                 uint64_t limit) {
  fs::create_directories(dest);
  uint64_t have = 0;
  int index = 0;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && have < limit; it.increment(ec)) {
      // An iteration error ends this root, and gathering goes on with the next one.
      if (ec) break;
      // is_regular_file follows links, so the is_symlink test is what keeps links to files out.
      if (!it->is_regular_file(ec) || it->is_symlink(ec) || !want(it->path())) continue;
      uint64_t size = it->file_size(ec);
      // Empty files and files over 8 MiB are skipped, so the last file can take a set at most 8
      // MiB past the limit.
      if (ec || size == 0 || size > (8u << 20)) continue;
      char name[32];
      // Copies are numbered in order, as in 00001.h, with at most eight characters of extension;
      // the number keeps names unique across roots and sets the order Files sorts them in.
      std::snprintf(name, sizeof name, "%05d%s", ++index, it->path().extension().string().substr(0, 8).c_str());
      fs::copy_file(it->path(), dest / name, ec);
      // Only copies that succeed count toward the limit.
      if (!ec) have += size;
    }
  }
}

bool IsText(const fs::path& p) {
  auto e = p.extension().string();
  return e == ".h" || e == ".hpp" || e == ".txt" || e == ".html" || e == ".xml" || e == ".c";
}

bool IsCompressed(const fs::path& p) {
  auto e = p.extension().string();
  return e == ".gz" || e == ".png" || e == ".jpg" || e == ".zip";
}

// Looks for the four-byte ELF magic; a file shorter than four bytes fails the stream test.
bool IsElf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char m[4] = {};
  in.read(m, 4);
  return in && std::memcmp(m, "\x7f" "ELF", 4) == 0;
}

// A scanned page at 200 dpi: white paper, lines of dark glyph-like marks, a coloured letterhead.
void WriteBitmap(const fs::path& p, uint32_t seed) {
  // Rows of 24-bit pixels are padded to a multiple of four bytes: 1654 * 3 = 4962, rounded up to a
  // stride of 4964.
  const int w = 1654, h = 2339, stride = (w * 3 + 3) & ~3;
  std::vector<uint8_t> img(static_cast<size_t>(stride) * h, 0xFF);
  // The seed fixes the generator's start, so each page is the same on every run.
  uint32_t x = seed * 2654435761u + 7;
  // Each call steps a linear congruential generator and returns bits 16 to 30 of its state, 0 to
  // 32767.
  auto rnd = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
  // BMP rows are stored bottom-up, hence h - 1 - y; the top 200 rows get a colour gradient as the
  // letterhead.
  for (int y = 0; y < 200; ++y)
    for (int c = 0; c < w; ++c) {
      uint8_t* px = &img[static_cast<size_t>(h - 1 - y) * stride + c * 3];
      px[0] = static_cast<uint8_t>(120 + c * 100 / w);
      px[1] = static_cast<uint8_t>(60 + y / 2);
      px[2] = 30;
    }
  // Text lines start at row 260, 48 rows apart, and end 150 rows above the bottom; marks 10 to 27
  // pixels wide follow each other 4 pixels apart, and about one draw in seven leaves a 20-pixel
  // gap instead.
  for (int line = 260; line + 30 < h - 150; line += 48) {
    int c = 150;
    while (c < w - 150) {
      int glyph = 10 + rnd() % 18;
      if (rnd() % 7 == 0) {
        c += 20;
        continue;
      }
      for (int y = 0; y < 28; ++y)
        for (int k = 0; k < glyph; ++k)
          if ((rnd() & 3) == 0) {
            uint8_t* px = &img[static_cast<size_t>(h - 1 - (line + y)) * stride + (c + k) * 3];
            px[0] = px[1] = px[2] = static_cast<uint8_t>(20 + rnd() % 60);
          }
      c += glyph + 4;
    }
  }
  std::ofstream out(p, std::ios::binary);
  // The 14-byte file header holds the total size and pixel offset 54; the 40-byte info header that
  // follows holds width, height, one plane and 24 bits per pixel, and every other field stays
  // zero.
  uint8_t hdr[54] = {'B', 'M'};
  auto put32 = [&](int at, uint32_t v) { std::memcpy(hdr + at, &v, 4); };
  put32(2, 54 + static_cast<uint32_t>(img.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  hdr[26] = 1;
  hdr[28] = 24;
  put32(34, static_cast<uint32_t>(img.size()));
  out.write(reinterpret_cast<char*>(hdr), 54);
  out.write(reinterpret_cast<char*>(img.data()), static_cast<std::streamsize>(img.size()));
}

// Full paths of the entries in dir, sorted; this order is the file order in every cabinet made
// here.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Calls CreateCabinet in this process on all files of dir in name order; callers take a return of
// 1 as success.
int OurCreate(const fs::path& dir, const fs::path& cab) {
  auto files = Files(dir);
  std::vector<const char*> argv;
  for (const auto& f : files) argv.push_back(f.c_str());
  return vel::cabinet::CreateCabinet(static_cast<int>(argv.size()), argv.data(), cab.c_str());
}

std::string g_self;  // this program, which is also our side of every comparison

// Command line for this program's --create mode, so our side is timed as a whole process, like
// gcab.
std::string OursCreate(const fs::path& src, const fs::path& cab) {
  return Quote(g_self) + " --create " + Quote(src.string()) + " " + Quote(cab.string());
}

// Extraction into an emptied folder; the emptying is part of both sides' runs.
std::string Extract(const fs::path& cab, const fs::path& out, bool ours) {
  const std::string fresh = "rm -rf " + Quote(out.string()) + " && mkdir -p " + Quote(out.string()) + " && ";
  return fresh + (ours ? Quote(g_self) + " --extract " + Quote(cab.string()) + " " + Quote(out.string())
                       : "cabextract -q -d " + Quote(out.string()) + " " + Quote(cab.string()));
}

// Measures one set: ours and gcab create cabinets, ours and cabextract both extract our cabinet,
// and both extracted trees are compared with the source before printing.
void RunSet(const char* label, const fs::path& src, const fs::path& work) {
  uint64_t bytes = TreeBytes(src);
  double mb = bytes / 1048576.0;
  fs::path ours = work / (std::string(label) + "-ours.cab");
  fs::path theirs = work / (std::string(label) + "-gcab.cab");
  fs::path outOurs = work / (std::string(label) + "-x-ours"), outTheirs = work / (std::string(label) + "-x-cabextract");

  // gcab runs inside the source folder and gets bare file names, so the names it is given carry no
  // folder part.
  std::string gcab = "cd " + Quote(src.string()) + " && gcab -c -z " + Quote(theirs.string());
  for (const auto& f : Files(src)) gcab += " " + Quote(fs::path(f).filename().string());
  const auto create = vel::bench::MeasureCommands({OursCreate(src, ours), gcab}, kRuns);
  // Both read the cabinet we wrote.
  const auto extract = vel::bench::MeasureCommands({Extract(ours, outOurs, true), Extract(ours, outTheirs, false)}, kRuns);
  const double tOurs = create[0].seconds, tGcab = create[1].seconds, xOurs = extract[0].seconds,
               xCab = extract[1].seconds;
  bool same = SameTree(src, outOurs) && SameTree(src, outTheirs);

  std::error_code ec;
  const auto oursSize = static_cast<unsigned long long>(fs::file_size(ours, ec));
  const auto theirSize = static_cast<unsigned long long>(fs::file_size(theirs, ec));
  std::printf("%-12s %8.1f MB in %4zu files\n", label, mb, Files(src).size());
  std::printf("  create   ours      %7.3f s %8.1f MB/s  cabinet %11llu bytes (%.1f%%)\n", tOurs, mb / tOurs, oursSize,
              100.0 * oursSize / bytes);
  std::printf("  create   gcab -z   %7.3f s %8.1f MB/s  cabinet %11llu bytes (%.1f%%)\n", tGcab, mb / tGcab, theirSize,
              100.0 * theirSize / bytes);
  std::printf("  extract  ours      %7.3f s %8.1f MB/s\n", xOurs, mb / xOurs);
  std::printf("  extract  cabextract%7.3f s %8.1f MB/s   ratio cabextract/ours %s\n", xCab, mb / xCab,
              Ratio(xCab, xOurs).c_str());
  // A size ratio ours/gcab below 1 means our cabinet is the smaller one.
  std::printf("  create ratio gcab/ours %s, size ours/gcab %.3f, extracted trees identical: %s\n\n",
              Ratio(tGcab, tOurs).c_str(), static_cast<double>(oursSize) / theirSize, same ? "yes" : "NO");
}

int NoNextCabinet(CCAB*, uint32_t, void*) { return 1; }
// A zero-byte request is sent to malloc as one byte.
void* Alloc(uint32_t cb) { return std::malloc(cb ? cb : 1); }
void Free(void* p) { std::free(p); }

// One LZX folder (2 MB window) holding every file of the set, in name order,
// written by FCIAddFile as a producer of such cabinets writes them.
bool LzxCabinetOf(const fs::path& src, const fs::path& cab) {
  using namespace vel::cabtest;
  CCAB ccab;
  // With the folder threshold at its maximum, every file of the set goes into a single folder.
  ccab.cbFolderThresh = 0x7FFFFFFF;
  ccab.szDisk = "disk1";
  ccab.szCab = cab.filename().string();
  ccab.szCabPath = cab.parent_path().string() + "/";
  ERF erf;
  HFCI h = FCICreate(&erf, nullptr, Alloc, Free, FciTestOpen, FciTestRead, FciTestWrite, FciTestClose, FciTestSeek,
                     FciTestDelete, FciTestTempFile, &ccab, nullptr);
  if (h == nullptr) return false;
  bool ok = true;
  for (const auto& f : Files(src))
    ok = ok && FCIAddFile(h, f.c_str(), fs::path(f).filename().c_str(), false, NoNextCabinet, nullptr,
                          FciTestOpenInfo, tcompTYPE_LZX | 21 << 8);
  // The flush runs only if every add succeeded.
  ok = ok && FCIFlushCabinet(h, false, NoNextCabinet, nullptr);
  // FCIDestroy runs in every case, and its result is folded into the outcome.
  return FCIDestroy(h) && ok;
}

// One Quantum folder holding every file of the set, in name order, from the
// test writer.
bool QuantumCabinetOf(const fs::path& src, const fs::path& cab) {
  // Each file is read whole; the copies keep their names for CodecCabinet, and their concatenation
  // in name order is the input to QuantumFrames.
  std::vector<std::pair<std::string, vel::cabtest::Bytes>> files;
  vel::cabtest::Bytes all;
  for (const auto& f : Files(src)) {
    std::ifstream in(f, std::ios::binary);
    vel::cabtest::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    all.insert(all.end(), b.begin(), b.end());
    files.push_back({fs::path(f).filename().string(), std::move(b)});
  }
  const vel::cabtest::Bytes bytes =
      vel::cabtest::CodecCabinet(tcompTYPE_QUANTUM | 16 << 8, vel::cabtest::QuantumFrames(all, 16), files);
  std::ofstream out(cab, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Writes the LZX or Quantum cabinet of src to cab and returns cab; a failure ends the program with
// status 1 at once, before main removes the work folder.
fs::path CodecCabinetOf(const fs::path& src, const fs::path& cab, bool lzx) {
  if (!(lzx ? LzxCabinetOf(src, cab) : QuantumCabinetOf(src, cab))) {
    std::fprintf(stderr, "cannot write %s\n", cab.c_str());
    std::exit(1);
  }
  return cab;
}

// For each codec, builds one cabinet of the set and times ours against cabextract extracting it;
// each percentage is the cabinet's size over the source bytes.
void RunCodecSet(const char* label, const fs::path& src, const fs::path& work) {
  const double mb = TreeBytes(src) / 1048576.0;
  for (bool lzx : {true, false}) {
    const char* method = lzx ? "lzx" : "quantum";
    const fs::path cab = CodecCabinetOf(src, work / (std::string(label) + "-" + method + ".cab"), lzx);
    const fs::path outOurs = work / (std::string(label) + "-" + method + "-ours");
    const fs::path outTheirs = work / (std::string(label) + "-" + method + "-cabextract");
    const auto extract = vel::bench::MeasureCommands({Extract(cab, outOurs, true), Extract(cab, outTheirs, false)}, kRuns);
    const double xOurs = extract[0].seconds, xCab = extract[1].seconds;
    const bool same = SameTree(src, outOurs) && SameTree(src, outTheirs);
    std::printf("%-12s %-8s %7.1f MB, cabinet %5.1f%%: ours %7.3f s %7.1f MB/s, cabextract %7.3f s %7.1f MB/s, "
                "ratio cabextract/ours %s, both trees identical to the input: %s\n",
                label, method, mb, 100.0 * fs::file_size(cab) / TreeBytes(src), xOurs, mb / xOurs, xCab, mb / xCab,
                Ratio(xCab, xOurs).c_str(), same ? "yes" : "NO");
  }
}

// Runs f in a child process and reports its peak resident memory in MB.
template <typename F>
double PeakMb(F f, bool& ok) {
  pid_t pid = fork();
  // The child leaves through _exit with 0 when f succeeds and 1 otherwise, so it runs no exit
  // handlers it inherited from the parent.
  if (pid == 0) _exit(f() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  // wait4 both reaps the child and returns its resource usage.
  wait4(pid, &status, 0, &ru);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MB.
  return ru.ru_maxrss / 1024.0;
}

// In --big mode, writes a 1 GiB text file, runs CreateCabinet and then ExtractCabinet each in a
// forked child to get each one's peak RSS, and checks the extracted tree.
int Big(const fs::path& work) {
  fs::path src = work / "big-src";
  fs::create_directories(src);
  fs::path file = src / "big.txt";
  {
    // Page-stream-like text, repetitive enough that 1 GB fits the 100,000,000-byte
    // cabinet the program writes (a larger one would need a second cabinet, which it refuses).
    std::ofstream out(file, std::ios::binary);
    std::string chunk;
    uint32_t x = 1;
    const char* words[] = {"podpis ", "dokument ", "strona ", "certyfikat ", "0x1F ", "EMR_POLYLINE ", "\n",
                           "1250 ", "Vellorum ", "kwalifikowany "};
    // Fills one chunk with words picked by the generator, now and then followed by a number, and
    // then cuts it to exactly 4096 bytes.
    while (chunk.size() < (4u << 10)) {
      x = x * 1103515245u + 12345u;
      chunk += words[(x >> 16) % 10];
      if ((x >> 8) % 13 == 0) chunk += std::to_string(x % 100000) + " ";
    }
    chunk.resize(4u << 10);
    std::string block;
    while (block.size() < (1u << 20)) block += chunk;
    chunk = block.substr(0, 1u << 20);
    for (int i = 0; i < 1024; ++i) {
      chunk[(i * 7919) % chunk.size()] = static_cast<char>('A' + i % 26);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::printf("input %llu bytes\n", static_cast<unsigned long long>(fs::file_size(file)));
  fs::path cab = work / "big.cab";
  bool ok = false;
  auto t = std::chrono::steady_clock::now();
  // The time printed covers the fork and the wait as well as the call.
  double create = PeakMb([&] { return OurCreate(src, cab) == 1; }, ok);
  std::printf("CreateCabinet: %s, %.1f s, peak RSS %.1f MB, cabinet %llu bytes\n", ok ? "ok" : "FAILED", Seconds(t),
              create, ok ? static_cast<unsigned long long>(fs::file_size(cab)) : 0ull);
  // Extraction needs the cabinet, so a failed create ends this mode with status 1.
  if (!ok) return 1;
  fs::path out = work / "big-out";
  fs::create_directories(out);
  t = std::chrono::steady_clock::now();
  double extract =
      PeakMb([&] { return vel::cabinet::ExtractCabinet(cab.c_str(), (out.string() + "/").c_str()) == 1; }, ok);
  std::printf("ExtractCabinet: %s, %.1f s, peak RSS %.1f MB, identical: %s\n", ok ? "ok" : "FAILED", Seconds(t),
              extract, ok && SameTree(src, out) ? "yes" : "NO");
  return ok ? 0 : 1;
}

// The four sets: text, executables, bitmaps and already-compressed files.
void GatherSets(const fs::path& work) {
  // Each of the three gathered sets stops at kSetBytes; the bitmap set is three generated pages of
  // about 11 MB each (4964 * 2339 bytes of pixels).
  GatherFiles({"/usr/include", "/usr/share/doc"}, IsText, work / "text", kSetBytes);
  GatherFiles({"/usr/bin", "/usr/lib/x86_64-linux-gnu"}, IsElf, work / "exe", kSetBytes);
  GatherFiles({"/usr/share", "/usr/lib"}, IsCompressed, work / "compressed", kSetBytes);
  fs::create_directories(work / "bmp");
  for (int i = 1; i <= 3; ++i) WriteBitmap(work / "bmp" / ("0000" + std::to_string(i) + ".bmp"), i);
}

// Peak memory of both readers on a 1 MB and a 256 MB LZX cabinet: the same for both sizes.
int BigCodec(const fs::path& work) {
  std::vector<std::pair<std::string, fs::path>> cabs;
  for (uint32_t mb : {1u, 256u}) {
    const fs::path src = work / ("lzx-src-" + std::to_string(mb));
    fs::create_directories(src);
    {
      // Each cabinet holds one generated text file, 1 MiB or 256 MiB in size.
      const vel::cabtest::Bytes text = vel::cabtest::TextBytes(size_t{mb} << 20, 5);
      std::ofstream(src / "big.txt", std::ios::binary)
          .write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
    }
    cabs.push_back({std::to_string(mb) + " MB", CodecCabinetOf(src, work / ("lzx-" + std::to_string(mb) + ".cab"), true)});
  }
  malloc_trim(0);  // the children below start from this process's memory
  int rc = 0;
  for (const auto& [label, cab] : cabs) {
    const fs::path out = work / (label + "-ours"), outTheirs = work / (label + "-cabextract");
    fs::create_directories(out);
    fs::create_directories(outTheirs);
    bool ok = false, okTheirs = false;
    // Each reader runs in its own forked child, so the two peaks are taken separately.
    const double ours =
        PeakMb([&] { return vel::cabinet::ExtractCabinet(cab.c_str(), (out.string() + "/").c_str()) == 1; }, ok);
    const double theirs = PeakMb(
        [&] {
          return std::system(("cabextract -q -d " + Quote(outTheirs.string()) + " " + Quote(cab.string())).c_str()) == 0;
        },
        okTheirs);
    std::printf("LZX %-7s: ours %s, peak RSS %.1f MB; cabextract %s, peak RSS %.1f MB; same bytes: %s\n", label.c_str(),
                ok ? "ok" : "FAILED", ours, okTheirs ? "ok" : "FAILED", theirs, SameTree(outTheirs, out) ? "yes" : "NO");
    // Only a failure of our reader sets the return status.
    if (!ok) rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Our side of a comparison, started by the runs below.
  if (argc == 4 && std::strcmp(argv[1], "--create") == 0) return OurCreate(argv[2], argv[3]) == 1 ? 0 : 1;
  if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) {
    return vel::cabinet::ExtractCabinet(argv[2], (std::string(argv[3]) + "/").c_str()) == 1 ? 0 : 1;
  }
  // The program's own path, resolved once, is what every timed command runs for our side.
  g_self = fs::canonical("/proc/self/exe").string();
  const char* tmp = std::getenv("TMPDIR");
  // The work folder lives under TMPDIR, or under /tmp when TMPDIR is unset or empty; mkdtemp
  // replaces the X's in place.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cabbench_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path work = tmpl;
  int rc = 0;
  // The first argument picks the mode: --big, --codecs, or, for anything else, speed and size on
  // the four sets.
  if (argc > 1 && std::strcmp(argv[1], "--big") == 0) {
    rc = Big(work);
  } else if (argc > 1 && std::strcmp(argv[1], "--codecs") == 0) {
    GatherSets(work);
    RunCodecSet("text", work / "text", work);
    RunCodecSet("executables", work / "exe", work);
    RunCodecSet("bitmaps", work / "bmp", work);
    RunCodecSet("compressed", work / "compressed", work);
    rc = BigCodec(work);
  } else {
    GatherSets(work);
    RunSet("text", work / "text", work);
    RunSet("executables", work / "exe", work);
    RunSet("bitmaps", work / "bmp", work);
    RunSet("compressed", work / "compressed", work);
  }
  // The work folder is removed on every return from main; exits taken inside CodecCabinetOf leave
  // it in place.
  fs::remove_all(work);
  return rc;
}
