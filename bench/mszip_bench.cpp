// MSZIP codec against zlib on the same inputs in one run, and `gcab -c -z` as
// the peer for whole cabinets: speed (MB/s of uncompressed data) and sizes.
// The cabinet rows are whole processes on both sides (ours is this program
// started again with --create or --extract), their runs taking turns.
//
//   mszip_bench [file...]
//   mszip_bench --write-inputs DIR   (saves the default inputs, for profiling)
// Without arguments: text (documentation files of the system), an executable
// (/usr/bin/cmake), a generated page bitmap, and input that does not compress:
// already-compressed files of the system (.gz, .png, .jpg, .zip) and random
// bytes. zlib works block by block without history, as gcab does; our
// compressor keeps the previous block. Both decoders append their output to
// one buffer, which is then compared with the input.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "cabinet/cabinet.h"
#include "cabinet/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Real prose and licence text, up to `limit` bytes.
Bytes SystemText(size_t limit) {
  Bytes text;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share/doc", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().filename() == "copyright") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const Bytes b = ReadFile(f);
    text.insert(text.end(), b.begin(), b.end());
    if (text.size() >= limit) break;
  }
  text.resize(std::min(text.size(), limit));
  return text;
}

// Members a cabinet often carries that are compressed already, up to `limit` bytes.
Bytes CompressedFiles(size_t limit) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string e = it->path().extension().string();
    if ((e == ".gz" || e == ".png" || e == ".jpg" || e == ".zip") && it->is_regular_file(ec) && !it->is_symlink(ec)) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  // Picked across the sorted list, so a short limit still holds every kind.
  Bytes out;
  for (size_t i = 0; out.size() < limit && i < files.size(); ++i) {
    const fs::path& f = files[(i * 7919) % files.size()];
    const Bytes b = ReadFile(f);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.resize(std::min(out.size(), limit));
  return out;
}

Bytes RandomBytes(size_t n) {
  std::mt19937_64 rng(11);
  Bytes out(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

// A 24-bit BMP of a document page at 150 dpi: white paper, lines of dark
// "words", a coloured stamp with a gradient, a little scanner noise.
Bytes PageBitmap() {
  const int w = 1240, h = 1754;
  const int stride = (w * 3 + 3) & ~3;
  Bytes bmp(54 + size_t(stride) * h, 0);
  auto put16 = [&](size_t o, uint32_t v) { bmp[o] = uint8_t(v), bmp[o + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t o, uint32_t v) { put16(o, v), put16(o + 2, v >> 16); };
  bmp[0] = 'B', bmp[1] = 'M';
  put32(2, uint32_t(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  put16(26, 1);
  put16(28, 24);
  put32(34, uint32_t(stride) * h);
  std::mt19937 rng(7);
  std::vector<int> wordEnds;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &bmp[54 + size_t(h - 1 - y) * stride];
    const int line = (y - 150) / 36, inLine = (y - 150) % 36;
    const bool textRow = y >= 150 && y < h - 200 && inLine >= 8 && inLine < 26;
    if (inLine == 8) {
      wordEnds.clear();
      std::mt19937 lr(static_cast<unsigned>(line));
      for (int x = 120; x < w - 120;) {
        x += 20 + int(lr() % 90);
        wordEnds.push_back(std::min(x, w - 120));
        x += 12;
      }
    }
    for (int x = 0; x < w; ++x) {
      uint8_t r = 255, g = 255, b = 255;
      if (textRow && x >= 120 && x < w - 120) {
        int start = 120;
        for (int end : wordEnds) {
          if (x >= start && x < end) {
            const bool ink = ((x * 7 + y * 3 + (x / 9) * (y / 5)) % 11) < 6;
            if (ink) r = g = b = uint8_t(20 + (x + y) % 30);
            break;
          }
          start = end + 12;
        }
      }
      const int dx = x - 950, dy = y - 1500;
      if (dx * dx + dy * dy < 120 * 120 && dx * dx + dy * dy > 100 * 100) {
        r = uint8_t(200 - dy / 2), g = 30, b = uint8_t(60 + dx / 3);
      }
      if (rng() % 97 == 0) r = g = b = uint8_t(r - rng() % 40);
      row[x * 3] = b, row[x * 3 + 1] = g, row[x * 3 + 2] = r;
    }
  }
  return bmp;
}

void* Alloc(uint32_t cb) { return std::malloc(cb); }
void Free(void* p) { std::free(p); }

template <class F>
double Seconds(F&& f) {
  return vel::bench::MedianSeconds(1, f);
}

struct Result {
  size_t size = 0;
  double compressSeconds = 0, decompressSeconds = 0;
};

void CheckRoundTrip(const Bytes& back, const Bytes& data, const char* who) {
  if (back != data) {
    std::fprintf(stderr, "%s: round trip mismatch\n", who);
    std::exit(1);
  }
}

// One timed compression and decompression. The decoder appends to `back`,
// which the caller keeps between runs so that no run pays for first touching
// its pages.
Result Ours(const Bytes& data, Bytes& back) {
  Result r;
  std::vector<Bytes> blocks;
  r.compressSeconds = Seconds([&] {
    uint32_t block = 0, dstMin = 0;
    MsZipCompressor* c = nullptr;
    MciCreateCompression(&block, Alloc, Free, &dstMin, &c);
    Bytes out(dstMin);
    for (size_t off = 0; off < data.size(); off += block) {
      const uint32_t n = uint32_t(std::min<size_t>(block, data.size() - off));
      uint32_t cb = 0;
      if (MciCompress(c, data.data() + off, n, out.data(), dstMin, &cb) != CODEC_OK) std::abort();
      blocks.emplace_back(out.begin(), out.begin() + cb);
    }
    MciDestroyCompression(c);
  });
  for (const Bytes& b : blocks) r.size += b.size() + 8;  // with the CFDATA header
  back.clear();
  r.decompressSeconds = Seconds([&] {
    uint32_t block = 0, srcMin = 0;
    MsZipDecompressor* d = nullptr;
    MdiCreateDecompression(&block, Alloc, Free, &srcMin, &d);
    Bytes out(block);
    for (const Bytes& b : blocks) {
      uint32_t cb = 0;
      if (MdiDecompress(d, b.data(), uint32_t(b.size()), out.data(), &cb) != CODEC_OK) std::abort();
      back.insert(back.end(), out.begin(), out.begin() + cb);
    }
    MdiDestroyDecompression(d);
  });
  CheckRoundTrip(back, data, "ours");
  return r;
}

// zlib raw deflate, one stream per 32 KiB block (what gcab -z writes).
Result Zlib(const Bytes& data, int level, Bytes& back) {
  Result r;
  std::vector<Bytes> blocks;
  r.compressSeconds = Seconds([&] {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, 32768));
    for (size_t off = 0; off < data.size(); off += 32768) {
      deflateReset(&z);
      z.next_in = const_cast<Bytef*>(data.data() + off);
      z.avail_in = uInt(std::min<size_t>(32768, data.size() - off));
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, Z_FINISH);
      blocks.emplace_back(out.begin(), out.begin() + (out.size() - z.avail_out));
    }
    deflateEnd(&z);
  });
  for (const Bytes& b : blocks) r.size += b.size() + 2 + 8;
  back.clear();
  r.decompressSeconds = Seconds([&] {
    z_stream z{};
    inflateInit2(&z, -15);
    Bytes out(32768);
    for (const Bytes& b : blocks) {
      inflateReset(&z);
      z.next_in = const_cast<Bytef*>(b.data());
      z.avail_in = uInt(b.size());
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
      back.insert(back.end(), out.begin(), out.end() - z.avail_out);
    }
    inflateEnd(&z);
  });
  CheckRoundTrip(back, data, "zlib");
  return r;
}

// The runs of the codecs take turns (in alternating order, so that none
// always runs first), so a change in the machine's load falls on each alike;
// medians per codec.
std::vector<Result> InProcess(const Bytes& data, int runs) {
  std::vector<std::vector<Result>> all(3);
  std::vector<Bytes> backs(3);
  for (Bytes& b : backs) b.reserve(data.size());
  for (int round = 0; round < runs; ++round) {
    for (size_t k = 0; k < all.size(); ++k) {
      const size_t i = round % 2 == 0 ? k : all.size() - 1 - k;
      all[i].push_back(i == 0 ? Ours(data, backs[i]) : Zlib(data, i == 1 ? 6 : 9, backs[i]));
    }
  }
  std::vector<Result> medians;
  for (const std::vector<Result>& rs : all) {
    std::vector<double> c, d;
    for (const Result& r : rs) c.push_back(r.compressSeconds), d.push_back(r.decompressSeconds);
    medians.push_back({rs[0].size, vel::bench::Median(c), vel::bench::Median(d)});
  }
  return medians;
}

// A cabinet of one file written and read back by us and by gcab, whole
// processes both; each side reads the cabinet it wrote and must give back the file.
std::vector<Result> Cabinets(const fs::path& file, int runs) {
  const fs::path dir = fs::temp_directory_path() / "mszip_bench_cab";
  fs::create_directories(dir);
  using vel::bench::ShellQuote;
  const std::string self = ShellQuote(fs::canonical("/proc/self/exe").string());
  const fs::path cabs[] = {dir / "ours.cab", dir / "gcab.cab"}, outs[] = {dir / "x-ours", dir / "x-gcab"};
  const auto create = vel::bench::MeasureCommands(
      {self + " --create " + ShellQuote(file.string()) + " " + ShellQuote(cabs[0].string()),
       "cd " + ShellQuote(file.parent_path().string()) + " && gcab -c -z " + ShellQuote(cabs[1].string()) + " " +
           ShellQuote(file.filename().string()) + " >/dev/null"},
      runs);
  std::vector<std::string> extract;
  for (int i = 0; i < 2; ++i) {
    const std::string out = ShellQuote(outs[i].string());
    extract.push_back("rm -rf " + out + " && mkdir -p " + out + " && " +
                      (i == 0 ? self + " --extract " + ShellQuote(cabs[i].string()) + " " + out
                              : "cd " + out + " && gcab -x " + ShellQuote(cabs[i].string()) + " >/dev/null"));
  }
  const auto extracted = vel::bench::MeasureCommands(extract, runs);
  const Bytes data = ReadFile(file);
  std::vector<Result> r(2);
  for (int i = 0; i < 2; ++i) {
    std::error_code ec;
    r[i] = {fs::file_size(cabs[i], ec), create[i].seconds, extracted[i].seconds};
    if (ReadFile(outs[i] / file.filename()) != data) r[i].decompressSeconds = -1;
  }
  fs::remove_all(dir);
  return r;
}

double MBs(size_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; }

}  // namespace

int main(int argc, char** argv) {
  // Our side of the cabinet rows.
  if (argc == 4 && std::string(argv[1]) == "--create") {
    const char* paths[] = {argv[2]};
    return vel::cabinet::CreateCabinet(1, paths, argv[3]) == 1 ? 0 : 1;
  }
  if (argc == 4 && std::string(argv[1]) == "--extract") {
    return vel::cabinet::ExtractCabinet(argv[2], (std::string(argv[3]) + "/").c_str()) == 1 ? 0 : 1;
  }
  struct Input {
    std::string name;
    Bytes data;
  };
  std::vector<Input> inputs;
  if (argc > 1 && std::string(argv[1]) != "--write-inputs") {
    for (int i = 1; i < argc; ++i) inputs.push_back({argv[i], ReadFile(argv[i])});
  } else {
    inputs.push_back({"text (/usr/share/doc copyright files)", SystemText(12u << 20)});
    inputs.push_back({"executable (/usr/bin/cmake)", ReadFile("/usr/bin/cmake")});
    inputs.push_back({"bitmap (generated A4 page, 150 dpi, 24-bit)", PageBitmap()});
    inputs.push_back({"already compressed (.gz .png .jpg .zip files under /usr)", CompressedFiles(12u << 20)});
    inputs.push_back({"random bytes", RandomBytes(12u << 20)});
  }
  if (argc > 2 && std::string(argv[1]) == "--write-inputs") {
    const char* names[] = {"text.txt", "executable.bin", "page.bmp", "compressed.bin", "random.bin"};
    for (size_t i = 0; i < inputs.size(); ++i) WriteFile(fs::path(argv[2]) / names[i], inputs[i].data);
    return 0;
  }
  const int runs = 5;
  const fs::path tmp = fs::temp_directory_path() / "mszip_bench_input";
  std::printf("%-12s %12s %8s %12s %12s %8s %8s\n", "codec", "size", "of input", "comp MB/s", "decomp MB/s", "comp x",
              "decomp x");
  for (const Input& in : inputs) {
    std::printf("\n== %s: %zu bytes\n", in.name.c_str(), in.data.size());
    const std::vector<Result> codecs = InProcess(in.data, runs);
    const Result& ours = codecs[0];
    auto row = [&](const char* name, const Result& r) {
      std::printf("%-12s %12zu %7.2f%% %12.1f %12.1f %8s %8s\n", name, r.size,
                  100.0 * double(r.size) / double(in.data.size()), MBs(in.data.size(), r.compressSeconds),
                  MBs(in.data.size(), r.decompressSeconds),
                  vel::bench::Ratio(r.compressSeconds, ours.compressSeconds).c_str(),
                  vel::bench::Ratio(r.decompressSeconds, ours.decompressSeconds).c_str());
    };
    row("ours", ours);
    row("zlib -6", codecs[1]);
    row("zlib -9", codecs[2]);
    fs::create_directories(tmp);
    const fs::path f = tmp / "input.bin";
    WriteFile(f, in.data);
    const std::vector<Result> cabs = Cabinets(f, runs);
    std::printf("%-12s %12zu %7.2f%% %12.1f %12.1f\n", "ours (cab)", cabs[0].size,
                100.0 * double(cabs[0].size) / double(in.data.size()), MBs(in.data.size(), cabs[0].compressSeconds),
                MBs(in.data.size(), cabs[0].decompressSeconds));
    std::printf("%-12s %12zu %7.2f%% %12.1f %12.1f %8s %8s\n", "gcab -c -z", cabs[1].size,
                100.0 * double(cabs[1].size) / double(in.data.size()), MBs(in.data.size(), cabs[1].compressSeconds),
                MBs(in.data.size(), cabs[1].decompressSeconds),
                vel::bench::Ratio(cabs[1].compressSeconds, cabs[0].compressSeconds).c_str(),
                vel::bench::Ratio(cabs[1].decompressSeconds, cabs[0].decompressSeconds).c_str());
    fs::remove_all(tmp);
  }
  std::printf("\nsizes count 8 bytes of CFDATA header per block (gcab: the whole cabinet file);\n"
              "zlib rows reset per block like gcab; the cabinet rows (ours (cab), gcab) are whole\n"
              "processes with file I/O, gcab's x against ours (cab); speeds from medians of %d runs, each\n"
              "comparison's runs taking turns; 0 MB/s: the run failed or did not give back the input;\n"
              "x: that row's time over ours (above 1 we are faster).\n", runs);
  return 0;
}
