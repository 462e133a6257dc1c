// Cabinets built and read byte by byte, for the reader's tests and the
// benchmarks: no test framework, so that a benchmark can link them.
#include "cabinet/testing/cab_bytes.h"

#include <algorithm>
#include <stdexcept>

#include "cabinet/codec.h"

namespace vel::cabtest {
namespace {

// Appends v low byte first, the order every cabinet field uses here: 0x1234 becomes 0x34 then
// 0x12.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Appends four bytes low byte first, so 0x01020304 is written as 04 03 02 01.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place without a bounds check, so at + 4 must not pass b.size(); it
// patches fields whose values are known only once the layout is finished.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads through at(), so an offset past the end throws std::out_of_range rather than reading
// outside the vector.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16; }
void PutText(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

}  // namespace

// Lays the cabinet out in one pass: fixed header, optional reserve and neighbour fields, zeroed
// folder records, file records, then the data blocks. The folder records, cbCabinet and coffFiles
// are filled in afterwards, once the offsets they hold are known.
Bytes BuildCabinet(const CabSpec& spec) {
  // Any nonzero reserve size sets flag 0x0004, and then all three sizes are written, zeros
  // included; spec.flags may add flags that neither the strings nor the reserves would set.
  bool reserve = spec.headerReserve || spec.folderReserve || spec.dataReserve;
  uint16_t flags = spec.flags;
  if (reserve) flags |= 0x0004;
  if (!spec.prevCab.empty()) flags |= 0x0001;
  if (!spec.nextCab.empty()) flags |= 0x0002;

  // The header runs to byte 36: signature at 0, cbCabinet at 8, coffFiles at 16, version at 24,
  // cFolders at 26, cFiles at 28, flags at 30, setID at 32, iCabinet at 34; the other 4-byte
  // fields stay zero.
  Bytes head;
  Put32(head, spec.signature);
  Put32(head, 0);
  Put32(head, 0);  // cbCabinet, set below
  Put32(head, 0);
  Put32(head, 0);  // coffFiles, set below
  Put32(head, 0);
  head.push_back(static_cast<uint8_t>(spec.version));
  head.push_back(static_cast<uint8_t>(spec.version >> 8));
  Put16(head, static_cast<uint16_t>(spec.folders.size()));
  Put16(head, static_cast<uint16_t>(spec.files.size()));
  Put16(head, flags);
  Put16(head, spec.setID);
  Put16(head, spec.iCabinet);
  if (reserve) {
    Put16(head, spec.headerReserve);
    head.push_back(spec.folderReserve);
    head.push_back(spec.dataReserve);
    head.insert(head.end(), spec.headerReserve, 0);
  }
  // Tests the flag, not the strings, so 0x0001 or 0x0002 given in spec.flags with empty names
  // writes two lone zero bytes.
  if (flags & 0x0001) {
    PutText(head, spec.prevCab);
    PutText(head, spec.prevDisk);
  }
  if (flags & 0x0002) {
    PutText(head, spec.nextCab);
    PutText(head, spec.nextDisk);
  }
  size_t folderRecords = head.size();
  // A folder record is coffCabStart (4 bytes), cCFData (2), typeCompress (2), then folderReserve
  // zero bytes: with folderReserve 3 the records are 11 bytes apart.
  size_t folderSize = 8 + spec.folderReserve;
  head.resize(head.size() + folderSize * spec.folders.size(), 0);
  size_t coffFiles = head.size();
  for (const FileSpec& f : spec.files) {
    Put32(head, f.cbFile);
    Put32(head, f.uoffFolderStart);
    Put16(head, f.iFolder);
    Put16(head, f.date);
    Put16(head, f.time);
    Put16(head, f.attribs);
    head.insert(head.end(), f.name.begin(), f.name.end());
    // Without the terminator the name runs straight into whatever follows it.
    if (!f.noTerminator) head.push_back(0);
  }
  Bytes data;
  for (size_t i = 0; i < spec.folders.size(); ++i) {
    const FolderSpec& fo = spec.folders[i];
    // head is final by now, so a folder's first block sits at head.size() plus the data already
    // gathered.
    uint32_t start = static_cast<uint32_t>(head.size() + data.size());
    for (const DataBlock& b : fo.blocks) {
      Bytes rec;
      Put16(rec, static_cast<uint16_t>(b.data.size()));
      Put16(rec, b.cbUncomp);
      rec.insert(rec.end(), spec.dataReserve, 0);
      // The checksum covers the payload first, then cbData, cbUncomp and the data reserve, seeded
      // with the payload's checksum.
      uint32_t csum = CabChecksum(rec.data(), static_cast<uint32_t>(rec.size()),
                                  CabChecksum(b.data.data(), static_cast<uint32_t>(b.data.size()), 0));
      // An explicit checksum, zero included, replaces the computed one.
      Put32(data, b.checksum.value_or(csum));
      data.insert(data.end(), rec.begin(), rec.end());
      data.insert(data.end(), b.data.begin(), b.data.end());
    }
    size_t at = folderRecords + i * folderSize;
    Set32(head, at, fo.coffCabStart.value_or(start));
    uint16_t n = fo.cCFData.value_or(static_cast<uint16_t>(fo.blocks.size()));
    head[at + 4] = static_cast<uint8_t>(n);
    head[at + 5] = static_cast<uint8_t>(n >> 8);
    head[at + 6] = static_cast<uint8_t>(fo.typeCompress);
    head[at + 7] = static_cast<uint8_t>(fo.typeCompress >> 8);
  }
  head.insert(head.end(), data.begin(), data.end());
  // cbCabinet and coffFiles are patched last, when head holds every byte.
  Set32(head, 8, static_cast<uint32_t>(head.size()));
  Set32(head, 16, static_cast<uint32_t>(coffFiles));
  return head;
}

Bytes StoredMsZip(const Bytes& data) {
  // Read low bit first, 0x01 is BFINAL 1 and block type 0 (stored); the other five bits pad to the
  // byte boundary, after which LEN and its complement NLEN follow.
  Bytes b = {'C', 'K', 0x01};
  uint16_t len = static_cast<uint16_t>(data.size());
  Put16(b, len);
  Put16(b, static_cast<uint16_t>(~len));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

FolderSpec StoredFolder(const Bytes& data) {
  FolderSpec f;
  f.typeCompress = 1;
  // 70,000 bytes give stored blocks of 32,768, 32,768 and 4,464 bytes; empty data gives a folder
  // with no blocks.
  for (size_t off = 0; off < data.size(); off += 32768) {
    size_t n = std::min<size_t>(32768, data.size() - off);
    Bytes part(data.begin() + off, data.begin() + off + n);
    f.blocks.push_back({StoredMsZip(part), static_cast<uint16_t>(n), std::nullopt});
  }
  return f;
}

Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* kWords[] = {"podpis ", "dokument ", "elektroniczny ", "certyfikat ", "the ", "signature ",
                                 "of ", "page ", "kwalifikowany ", "\n", "2024-05-17 ", "Vellorum "};
  Bytes out;
  out.reserve(n);
  // A linear congruential generator picks each word from its bits 16 and up, so equal seeds give
  // equal bytes; the last word is cut off at n.
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<uint8_t>(*p));
  }
  return out;
}

Bytes NoiseBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  // A 64-bit xorshift generator (shifts 13, 7, 17); each byte takes bits 24 to 31 of the state.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

Bytes SparseRepeatBytes(size_t n, uint32_t seed) {
  Bytes out = NoiseBytes(n, seed);
  uint32_t x = seed * 2654435761u + 1;
  // next() yields 0 to 899: copies of 4 to 33 bytes come from 1 to 900 bytes back and land 300 to
  // 1,199 bytes apart from 1,000 on; at + 40 < n keeps a 33-byte copy inside, and starting at
  // 1,000 keeps from at least 100.
  auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 8) % 900; };
  for (size_t at = 1000; at + 40 < n; at += 300 + next()) {
    const size_t from = at - 1 - next();
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(from), 4 + next() % 30,
                out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// Rejects any flags, so the header ends at 36 and the 8-byte folder records start there.
ParsedCabinet ParseCabinet(const Bytes& cab) {
  ParsedCabinet p;
  p.cbCabinet = Get32(cab, 8);
  p.coffFiles = Get32(cab, 16);
  p.cFolders = Get16(cab, 26);
  p.cFiles = Get16(cab, 28);
  p.flags = Get16(cab, 30);
  p.setID = Get16(cab, 32);
  p.iCabinet = Get16(cab, 34);
  if (p.flags != 0) throw std::runtime_error("ParseCabinet handles plain cabinets only");
  for (size_t i = 0; i < p.cFolders; ++i) {
    size_t at = 36 + 8 * i;
    p.coffCabStart.push_back(Get32(cab, at));
    p.cCFData.push_back(Get16(cab, at + 4));
    p.typeCompress.push_back(Get16(cab, at + 6));
    std::vector<ParsedBlock> blocks;
    size_t off = p.coffCabStart.back();
    for (size_t k = 0; k < p.cCFData.back(); ++k) {
      // A CFDATA record is csum at 0, cbData at 4, cbUncomp at 6, payload from 8.
      ParsedBlock b{Get16(cab, off + 4), Get16(cab, off + 6), Get32(cab, off), false};
      if (off + 8 + b.cbData > cab.size()) throw std::runtime_error("block past the end");
      // Chained as in BuildCabinet: payload first, then the four bytes of cbData and cbUncomp; a
      // wrong stored checksum shows as csumOk false while the block is still returned.
      uint32_t c = CabChecksum(&cab[off + 4], 4, CabChecksum(&cab[off + 8], b.cbData, 0));
      b.csumOk = c == b.csum;
      blocks.push_back(b);
      off += 8 + b.cbData;
    }
    p.blocks.push_back(std::move(blocks));
  }
  size_t off = p.coffFiles;
  for (size_t i = 0; i < p.cFiles; ++i) {
    FileSpec f;
    f.cbFile = Get32(cab, off);
    f.uoffFolderStart = Get32(cab, off + 4);
    f.iFolder = Get16(cab, off + 8);
    f.date = Get16(cab, off + 10);
    f.time = Get16(cab, off + 12);
    f.attribs = Get16(cab, off + 14);
    off += 16;
    while (cab.at(off) != 0) f.name.push_back(static_cast<char>(cab[off++]));
    // Steps over the terminator; a name with none before the end makes at() throw in the loop
    // above.
    ++off;
    p.files.push_back(f);
  }
  return p;
}

}  // namespace vel::cabtest
