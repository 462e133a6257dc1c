/*
 * Keeps certificate and CRL stores as folders of DER files named by content hashes, and decodes
 * each file into a shared CertContext or CrlContext. Folders are read through a process-wide
 * EntryCache per kind, which reuses parsed entries whose file stamps are unchanged. It rereads a
 * folder when the folder's stamps move, when those stamps are too recent to trust, or when this
 * process has written since (g_write_generation). CertStore loads the cached entries lazily into
 * per-store lists sorted by file name, writes through a temporary file renamed into place, and
 * bumps the generation so every reader looks again. Certificates and CRLs get a light DER shape
 * check before OpenSSL decodes them; costly parts (public keys, revoked lists) are deferred or
 * indexed here, and signature results are remembered per signer in SignatureMemo.
 */
#include "platform/cert_store.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/cert_name_str.h"
#include "platform/der_tlv.h"
#include "platform/temp_files.h"
#include "platform/win32_error.h"

namespace vel::platform {
namespace {

// Certificates are small; CRLs of large authorities run to megabytes. Files
// beyond this are not ours and are passed over.
constexpr off_t kMaxEntryFile = 64 * 1024 * 1024;

// Uppercase hex, two digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF". This is the
// form IsEntryName accepts for entry file names.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Returns the 20-byte digest, or an empty vector if hashing fails or gives another length; FromDer
// treats empty as failure.
std::vector<uint8_t> Sha1(std::span<const uint8_t> data) {
  std::vector<uint8_t> md(20);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha1(), nullptr) != 1 ||
      len != md.size())
    md.clear();
  return md;
}

// struct tm counts years from 1900 and months from 0, so both are shifted back to calendar values.
// Null or unparseable times give false and leave *out partly untouched.
bool ToCertTime(const ASN1_TIME* t, CertTime* out) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return true;
}

// The error for bytes that did not decode: cut short or malformed.
uint32_t DecodeError(std::span<const uint8_t> der) {
  // No bytes at all means the data ended before anything could be read.
  if (der.empty()) return kCryptEAsn1Eod;
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  // The 0x80 bit of the result marks an error, such as a header whose stated length runs past the
  // input; p is advanced past whatever header was read.
  const int ret = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
  const size_t header = static_cast<size_t>(p - der.data());
  // A stated length longer than what follows the header means the bytes were cut short. Example:
  // 30 05 01 02 has a 2-byte header, claims 5 bytes and has 2, so the result is end-of-data.
  if ((ret & 0x80) != 0 && header <= der.size() && len >= 0 &&
      static_cast<size_t>(len) > der.size() - header)
    return kCryptEAsn1Eod;
  // An error where the header alone used up every byte is also treated as truncation.
  if ((ret & 0x80) != 0 && header >= der.size()) return kCryptEAsn1Eod;
  // Everything else, including well-formed DER of the wrong shape, reports a bad tag.
  return kCryptEAsn1BadTag;
}

// Reads the next element, which must have the given universal tag.
bool Expect(std::span<const uint8_t>& in, int tag, bool constructed, Tlv& out) {
  // ReadTlv advances `in` past the element whether or not the tag matches, so a failed Expect
  // leaves the span moved.
  return ReadTlv(in, out) && out.Is(V_ASN1_UNIVERSAL, constructed, tag);
}

// An INTEGER's content as DER has it: not empty, no redundant leading octet.
bool MinimalInteger(std::span<const uint8_t> c) {
  if (c.empty()) return false;
  // Redundant means 0x00 before a byte below 0x80, or 0xFF before a byte of 0x80 or more. Example:
  // 00 7F is rejected and 00 80 is kept, because there the zero carries the sign.
  return c.size() == 1 || !((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80));
}

// The key of a SubjectPublicKeyInfo that is plainly RSA: rsaEncryption with
// NULL parameters, a whole number of bytes, and an RSAPublicKey of two
// positive DER integers. OpenSSL's decoders make the same key from the same
// numbers; anything else is left to them (null).
std::unique_ptr<EVP_PKEY, EvpPkeyDeleter> PlainRsaKey(std::span<const uint8_t> spki) {
  // Compared byte for byte with the whole AlgorithmIdentifier element, so any other encoding, even
  // an equivalent one, is left to OpenSSL.
  static constexpr uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                              0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  // Minimal and with the first octet's high bit clear, so the number is not negative and
  // BN_bin2bn's unsigned reading gives the same value.
  auto positive = [](const Tlv& t) { return MinimalInteger(t.content) && t.content[0] < 0x80; };
  Tlv outer, alg, bits, rsa, n, e;
  std::span<const uint8_t> in = spki;
  // The SubjectPublicKeyInfo must be one SEQUENCE that fills the span exactly.
  if (!Expect(in, V_ASN1_SEQUENCE, true, outer) || !in.empty()) return nullptr;
  in = outer.content;
  // The BIT STRING's first content octet counts unused bits; it must be 0 for the key to be whole
  // bytes.
  if (!Expect(in, V_ASN1_SEQUENCE, true, alg) || !std::ranges::equal(alg.whole, kRsaAlgorithm) ||
      !Expect(in, V_ASN1_BIT_STRING, false, bits) || !in.empty() || bits.content.empty() ||
      bits.content[0] != 0)
    return nullptr;
  in = bits.content.subspan(1);
  if (!Expect(in, V_ASN1_SEQUENCE, true, rsa) || !in.empty()) return nullptr;
  in = rsa.content;
  // Exactly two INTEGERs, modulus then exponent, with nothing after them.
  if (!Expect(in, V_ASN1_INTEGER, false, n) || !Expect(in, V_ASN1_INTEGER, false, e) ||
      !in.empty() || !positive(n) || !positive(e))
    return nullptr;

  EVP_PKEY* key = nullptr;
  // A leading 0x00 kept for the sign only adds a zero high byte, which BN_bin2bn ignores.
  BIGNUM* bn_n = BN_bin2bn(n.content.data(), static_cast<int>(n.content.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e.content.data(), static_cast<int>(e.content.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Each step must succeed in turn; on any failure `key` stays null and the caller falls back to
  // OpenSSL's own decoder. The frees below run on every path.
  if (bn_n != nullptr && bn_e != nullptr && build != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn_e);
  BN_free(bn_n);
  // Clears whatever this attempt left on OpenSSL's error queue so later error reports are not
  // mixed with it.
  ERR_clear_error();
  return std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>(key);
}

// A library context with OpenSSL's "null" provider alone. A certificate
// decoded there is read whole except for its public key, which OpenSSL 3's
// key decoders make most of the cost. Whether the bytes decode is the same
// in either context: a key that does not decode leaves the certificate
// readable. Null (the default context) should the provider not load.
OSSL_LIB_CTX* OutlineContext() {
  // Built once, on first call, as a function-local static; its destructor unloads the provider and
  // frees the context at exit.
  struct Context {
    OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
    // The provider is loaded only if the library context was created.
    OSSL_PROVIDER* none = libctx != nullptr ? OSSL_PROVIDER_load(libctx, "null") : nullptr;
    ~Context() {
      if (none) OSSL_PROVIDER_unload(none);
      OSSL_LIB_CTX_free(libctx);
    }
  };
  static const Context context;
  return context.none != nullptr ? context.libctx : nullptr;
}

// Uses XDG_DATA_HOME only when it is absolute, then HOME, then the passwd entry, then "/".
// Example: HOME=/home/u with no XDG_DATA_HOME gives /home/u/.local/share.
std::filesystem::path UserDataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    const struct passwd* pw = ::getpwuid(::getuid());
    home = pw != nullptr ? pw->pw_dir : "/";
  }
  return std::filesystem::path(home) / ".local" / "share";
}

// Store names are compared without case; anything that could reach outside
// the folder (separators, dots, control bytes) is written as %XX.
std::string FolderName(std::string_view name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Uppercase ASCII is lowered first, so "ROOT" and "Root" share a folder. Example: "My.Store"
  // becomes "my%2Estore". Bytes of 0x80 and above are escaped too, and '%' itself is always
  // escaped, so two different folded names never give the same folder.
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

bool IsEntryName(std::string_view file, std::string_view ext) {
  // Exactly 40 uppercase hex digits, the Hex form of a SHA-1, followed by `ext`. Lowercase digits
  // or any extra character reject the name.
  if (file.size() != 40 + ext.size() || file.substr(40) != ext) return false;
  return std::all_of(file.begin(), file.begin() + 40,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

void SyncFolder(const std::filesystem::path& folder) {
  // Syncing the folder makes the rename of a new entry durable. A folder that cannot be opened is
  // skipped without a report.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Decodes UTF-8 (well formed: it comes from the name text) and folds case.
std::u32string FoldCase(std::string_view s) {
  std::u32string out;
  // The lead byte gives the sequence length, and each following byte adds 6 bits. Example: C3 89
  // gives (0x03 << 6) | 0x09 = 0xC9.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b;
    size_t n = 1;
    if (b >= 0xF0) { cp = b & 0x07; n = 4; }
    else if (b >= 0xE0) { cp = b & 0x0F; n = 3; }
    else if (b >= 0xC0) { cp = b & 0x1F; n = 2; }
    // A sequence cut off at the end of the string keeps only the bits that were there.
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
    else if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) cp |= 1;
    else if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) cp += (cp & 1);
    out += cp;
  }
  return out;
}

// Identity of a file or folder as far as a reader can tell it changed.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};

  // Takes device, inode, size, and both times to the nanosecond from a stat result.
  static FileStamp Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  // All fields must match. ctime also changes on metadata updates, which catches a file rewritten
  // with its mtime set back.
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Reads a store file: only a regular file, never through a symbolic link,
// and without waiting on a FIFO or a device. *stamp gets what fstat saw.
bool ReadEntryFile(int dir_fd, const std::string& name, std::vector<uint8_t>* out,
                   FileStamp* stamp) {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link; O_NONBLOCK keeps a FIFO from
  // holding the open.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // A non-regular file, or one over kMaxEntryFile, is refused before any byte is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxEntryFile;
  if (ok) {
    *stamp = FileStamp::Of(st);
    // The buffer is sized from fstat, and exactly that many bytes are read.
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked, so it loops. EINTR retries; end of file before the
    // expected size, or an error, fails the whole read.
    while (ok && got < out->size()) {
      const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

// Writes by this process: a reader that saw an older count looks at the
// folder's listing again, whatever its time stamps say.
std::atomic<uint64_t> g_write_generation{0};

// What one folder held for one kind of entry, as read.
template <typename Ptr>
struct Snapshot {
  struct Entry {
    std::string name;
    FileStamp stamp;
    // The entry still carries its name and stamp, so Read can match it next time.
    Ptr value;  // null: not a valid entry (kept so it is not read again)
  };
  // False when the path was missing or not a directory; such a snapshot has no entries.
  bool folder_exists = false;
  // The folder's own stamp when it was read, compared on each Get.
  FileStamp folder;
  // Wall-clock time taken before the folder was stat'ed, used by Settled.
  struct timespec taken {};
  // g_write_generation as loaded before this snapshot was read.
  uint64_t generation = 0;
  // Kept in ascending order, which Read's lower_bound over the previous snapshot relies on.
  std::vector<Entry> entries;  // by name
};

// Time stamps come from a coarse clock: a folder changed less than this
// before it was read may change again with the same stamps.
constexpr long kRacyNanoseconds = 2'000'000'000L;

long long Nanoseconds(const struct timespec& t) {
  // Folds a timespec into one signed nanosecond count so that stamps and clock readings can be
  // subtracted.
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Maps a folder path to the latest immutable snapshot read from it. Snapshots are handed out as
// shared_ptr, so a caller keeps a consistent view while a newer one replaces it in the map.
template <typename Ptr>
class EntryCache {
 public:
  using Parse = Ptr (*)(const std::string& name, std::span<const uint8_t> bytes);

  // Returns the cached snapshot when nothing could have changed; otherwise reads a fresh one,
  // reusing unchanged entries from the old one, and stores it.
  std::shared_ptr<const Snapshot<Ptr>> Get(const std::filesystem::path& folder,
                                           std::string_view ext, Parse parse) {
    std::shared_ptr<const Snapshot<Ptr>> old;
    {
      std::lock_guard lock(mutex_);
      // Only the map lookup is under the lock. Reading the folder happens outside it, so two
      // threads may read the same folder at once, and whichever stores last stays in the map.
      if (auto it = cache_.find(folder.string()); it != cache_.end()) old = it->second;
    }
    // Loaded before the folder is examined, so a write that lands during the read raises the count
    // past this snapshot's and forces the next call to read again.
    const uint64_t generation = g_write_generation.load();
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat st {};
    const bool exists = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const FileStamp stamp = exists ? FileStamp::Of(st) : FileStamp{};
    // Reuse needs the same generation, the same existence and, for a folder, the same stamp while
    // settled. Example: a folder changed at 10.0 s and read at 11.0 s is not settled, so every
    // call reads it again until a read happens more than 2 s after the change.
    if (old && old->generation == generation && old->folder_exists == exists &&
        (!exists || (old->folder == stamp && Settled(*old))))
      return old;

    auto fresh = std::make_shared<Snapshot<Ptr>>();
    fresh->folder_exists = exists;
    fresh->folder = stamp;
    fresh->taken = now;
    fresh->generation = generation;
    // A missing folder gives an empty snapshot that is still cached.
    if (exists) Read(folder, ext, parse, old.get(), fresh.get());
    std::lock_guard lock(mutex_);
    cache_[folder.string()] = fresh;
    return fresh;
  }

 private:
  // The folder's stamps are old enough, when it was read, that any later
  // change shows in them.
  static bool Settled(const Snapshot<Ptr>& s) {
    // The later of mtime and ctime is the last change the stamps can show.
    const long long changed =
        std::max(Nanoseconds(s.folder.mtime), Nanoseconds(s.folder.ctime));
    return Nanoseconds(s.taken) - changed > kRacyNanoseconds;
  }

  static void Read(const std::filesystem::path& folder, std::string_view ext, Parse parse,
                   const Snapshot<Ptr>* old, Snapshot<Ptr>* out) {
    // Entries are examined relative to dir_fd, so every name resolves in the folder that was
    // opened, even if its path is moved meanwhile.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    // fdopendir takes over the descriptor it is given, so a duplicate is handed over and dir_fd
    // stays open for fstatat and openat; closedir closes only the duplicate. If dup fails,
    // fdopendir fails too and no names are read.
    DIR* dir = ::fdopendir(::dup(dir_fd));
    std::vector<std::string> names;
    if (dir != nullptr) {
      while (const struct dirent* e = ::readdir(dir))
        if (IsEntryName(e->d_name, ext)) names.emplace_back(e->d_name);
      ::closedir(dir);
    }
    // Sorting gives the entries in name order, which snapshots require.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      struct stat st {};
      // Anything but a regular file is passed over without being opened.
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      // The name is moved from `names`, which is not used after this loop.
      typename Snapshot<Ptr>::Entry entry{std::move(name), FileStamp::Of(st), nullptr};
      const typename Snapshot<Ptr>::Entry* before = nullptr;
      if (old != nullptr) {
        auto it = std::lower_bound(
            old->entries.begin(), old->entries.end(), entry.name,
            [](const auto& e, const std::string& n) { return e.name < n; });
        // A previous entry is reused only when both name and full stamp match, including a null
        // value, so a bad file is not parsed again until it changes.
        if (it != old->entries.end() && it->name == entry.name && it->stamp == entry.stamp)
          before = &*it;
      }
      if (before != nullptr) {
        entry.value = before->value;
      } else {
        std::vector<uint8_t> bytes;
        // The stamp is replaced with the one fstat gave for the opened file, so it describes the
        // bytes parsed. A file that cannot be read is left out of the snapshot and tried again on
        // the next read.
        if (!ReadEntryFile(dir_fd, entry.name, &bytes, &entry.stamp)) continue;
        // A null result is kept as an entry so the same bytes are not parsed twice.
        entry.value = parse(entry.name, bytes);
      }
      out->entries.push_back(std::move(entry));
    }
    ::close(dir_fd);
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Snapshot<Ptr>>> cache_;
};

// Created on first use and shared by every store in the process; CRLs have a separate cache.
EntryCache<CertPtr>& CertCache() {
  static EntryCache<CertPtr> cache;
  return cache;
}
EntryCache<CrlPtr>& CrlCache() {
  static EntryCache<CrlPtr> cache;
  return cache;
}

CertPtr ParseCertEntry(const std::string& name, std::span<const uint8_t> bytes) {
  // A decoding failure gives null, and the entry stays in the snapshot as invalid.
  CertPtr cert = CertContext::FromDer(bytes);
  // A file that is not the certificate its name says is not ours to offer.
  return cert && cert->sha1_hex() + ".cer" == name ? cert : nullptr;
}

// A CRL's file name also depends on the key that signed it, which the CRL
// does not hold: every CRL found is offered, and its users check signature
// and scope.
CrlPtr ParseCrlEntry(const std::string&, std::span<const uint8_t> bytes) {
  return CrlContext::FromDer(bytes);
}

}  // namespace

// timegm reads the fields as UTC and reverses the shifts made by ToCertTime.
std::time_t CertTime::ToTimeT() const {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

// ---------------------------------------------------------------- contexts

CertPtr CertContext::FromX509(X509* x509, uint32_t* error) {
  // Called with a null output pointer, i2d_X509 only returns the encoded length; zero or negative
  // means it cannot be encoded.
  const int n = x509 != nullptr ? i2d_X509(x509, nullptr) : 0;
  if (n <= 0) {
    if (error != nullptr) *error = kCryptEAsn1BadTag;
    return nullptr;
  }
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  // The second call writes into `der` and advances p by n.
  i2d_X509(x509, &p);
  // Re-encoded bytes are checked exactly like bytes from a file, so both paths build the context
  // the same way.
  return FromDer(der, error);
}

CertPtr CertContext::FromDer(std::span<const uint8_t> der, uint32_t* error) {
  uint32_t ignored = 0;
  uint32_t& err = error != nullptr ? *error : ignored;
  // The context owns a copy of the bytes, and every element below is read from that copy rather
  // than from the caller's buffer.
  auto c = std::make_shared<CertContext>(Key{});
  c->der_.assign(der.begin(), der.end());
  const std::span<const uint8_t> bytes = c->der_;

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
  // tbsCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
  //                               signature, issuer, validity, subject, ... }
  std::span<const uint8_t> rest = bytes;
  Tlv cert, tbs, first, serial, alg, issuer, validity, subject;
  // The certificate must be one SEQUENCE with no bytes after it.
  bool ok = Expect(rest, V_ASN1_SEQUENCE, true, cert) && rest.empty();
  std::span<const uint8_t> in_cert = ok ? cert.content : std::span<const uint8_t>{};
  ok = ok && Expect(in_cert, V_ASN1_SEQUENCE, true, tbs);
  std::span<const uint8_t> in_tbs = ok ? tbs.content : std::span<const uint8_t>{};
  ok = ok && ReadTlv(in_tbs, first);
  // A constructed [0] is the explicit version, and the serial INTEGER follows it; otherwise the
  // first element must itself be the serial.
  if (ok && first.Is(V_ASN1_CONTEXT_SPECIFIC, true, 0)) ok = Expect(in_tbs, V_ASN1_INTEGER, false, serial);
  else if (ok) {
    serial = first;
    ok = serial.Is(V_ASN1_UNIVERSAL, false, V_ASN1_INTEGER);
  }
  // An empty serial is refused. After it, the signature algorithm, issuer, validity and subject
  // must appear in that order; only their tags are checked here.
  ok = ok && !serial.content.empty() && Expect(in_tbs, V_ASN1_SEQUENCE, true, alg) &&
       Expect(in_tbs, V_ASN1_SEQUENCE, true, issuer) &&
       Expect(in_tbs, V_ASN1_SEQUENCE, true, validity) &&
       Expect(in_tbs, V_ASN1_SEQUENCE, true, subject);
  std::unique_ptr<X509, X509Deleter> outline;
  if (ok) {
    const unsigned char* p = bytes.data();
    // Full decode in OutlineContext, where the public key is not built. The decode must consume
    // every byte, so trailing data fails.
    outline.reset(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(bytes.size()),
                                                      ASN1_ITEM_rptr(X509), OutlineContext(), nullptr)));
    ok = outline != nullptr && p == bytes.data() + bytes.size();
  }
  if (ok) {
    c->issuer_ = issuer.whole;
    c->subject_ = subject.whole;
    c->serial_ = serial.content;
    // The SubjectPublicKeyInfo follows the subject; if it is not a SEQUENCE, spki_ stays unset and
    // public_key uses OpenSSL's key.
    if (Tlv spki; Expect(in_tbs, V_ASN1_SEQUENCE, true, spki)) c->spki_ = spki.whole;
    const long v = X509_get_version(outline.get());
    // OpenSSL reports the version field's value, 0 for a v1 certificate; a negative result is
    // stored as 0.
    c->version_ = v < 0 ? 0 : static_cast<uint32_t>(v);
    // The digest of the whole DER, whose Hex form is the entry's file name.
    c->sha1_ = Sha1(bytes);
    ok = ToCertTime(X509_get0_notBefore(outline.get()), &c->not_before_) &&
         ToCertTime(X509_get0_notAfter(outline.get()), &c->not_after_) && !c->sha1_.empty();
  }
  ERR_clear_error();
  if (!ok) {
    // Success or failure, the error comes from the caller's bytes, which equal the copy.
    err = DecodeError(der);
    return nullptr;
  }
  err = 0;
  return c;
}

// 40 uppercase hex digits, the same form ParseCertEntry and AddCertificate use for file names.
std::string CertContext::sha1_hex() const { return Hex(sha1_); }

X509* CertContext::x509() const {
  // Decoded once, on first use, in the default context so that the public key is built as well. A
  // failed decode leaves null cached.
  std::call_once(x509_once_, [this] {
    const unsigned char* p = der_.data();
    x509_.reset(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    ERR_clear_error();
  });
  return x509_.get();
}

EVP_PKEY* CertContext::public_key() const {
  // The direct RSA path is tried once. When it gives nothing, the key from the full decode is
  // returned instead.
  std::call_once(key_once_, [this] { key_ = PlainRsaKey(spki_); });
  return key_ ? key_.get() : X509_get0_pubkey(x509());
}

bool CertContext::FindExtension(std::string_view dotted_oid, std::vector<uint8_t>* value) const {
  // Each call to x509() after the first returns the cached decode.
  const int count = X509_get_ext_count(x509());
  for (int i = 0; i < count; ++i) {
    const X509_EXTENSION* ext = X509_get_ext(x509(), i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext));
    // With a null buffer OBJ_obj2txt returns the text length; the 1 asks for numeric form. Lengths
    // that differ skip the allocation.
    const int len = OBJ_obj2txt(nullptr, 0, obj, 1);
    if (len <= 0 || static_cast<size_t>(len) != dotted_oid.size()) continue;
    // One extra byte for the terminator OBJ_obj2txt writes; it is cut off after.
    std::string text(static_cast<size_t>(len) + 1, '\0');
    OBJ_obj2txt(text.data(), len + 1, obj, 1);
    text.resize(static_cast<size_t>(len));
    if (text != dotted_oid) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
    // A null `value` turns the call into a presence test. Otherwise it gets the extension's OCTET
    // STRING content from the first match.
    if (value != nullptr) {
      const unsigned char* d = ASN1_STRING_get0_data(data);
      value->assign(d, d + ASN1_STRING_length(data));
    }
    return true;
  }
  return false;
}

bool SignatureMemo::Find(std::span<const uint8_t> signer_sha1, uint32_t* error) const {
  std::lock_guard lock(mutex_);
  // Linear scan under the lock over at most kMaxResults entries. *error is written only on a hit.
  for (const auto& [signer, result] : results_) {
    if (std::ranges::equal(signer, signer_sha1)) {
      *error = result;
      return true;
    }
  }
  return false;
}

void SignatureMemo::Add(std::span<const uint8_t> signer_sha1, uint32_t error) const {
  // A few signers per object in practice; a hostile store offers many.
  constexpr size_t kMaxResults = 8;
  std::lock_guard lock(mutex_);
  // When full, the oldest result, at the front, is dropped to make room.
  if (results_.size() >= kMaxResults) results_.erase(results_.begin());
  results_.emplace_back(std::vector<uint8_t>(signer_sha1.begin(), signer_sha1.end()), error);
}

namespace {

// Verifies once per signer certificate; `verify` is X509_verify or
// X509_CRL_verify on the object's own handle.
template <typename Verify>
bool VerifyRemembered(const SignatureMemo& memo, const CertContext& signer, uint32_t* error,
                      Verify verify) {
  uint32_t ignored = 0;
  uint32_t& err = error != nullptr ? *error : ignored;
  // A remembered result is returned without verifying again.
  if (memo.Find(signer.sha1(), &err)) return err == 0;
  // The signer's key comes from its full decode, not from the direct RSA path.
  EVP_PKEY* key = X509_get0_pubkey(signer.x509());
  if (key == nullptr) {
    // A signer without a usable key is not remembered, so a later call tries again.
    err = kNteBadKey;
  } else {
    // Any result other than 1, whether 0 or a negative error, counts as a bad signature and is
    // remembered.
    err = verify(key) == 1 ? 0 : kNteBadSignature;
    memo.Add(signer.sha1(), err);
  }
  ERR_clear_error();
  return err == 0;
}

}  // namespace

bool CertContext::SignatureVerifiesWith(const CertContext& signer, uint32_t* error) const {
  // The certificate's own fully decoded handle is verified against the signer's key.
  return VerifyRemembered(memo_, signer, error,
                          [&](EVP_PKEY* key) { return X509_verify(x509(), key); });
}

namespace {

// A DER header (identifier 0x30 and length) for `length` content bytes.
void AppendSequenceHeader(std::vector<uint8_t>& out, size_t length) {
  out.push_back(0x30);
  // Short form for lengths below 128: one length byte.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  // Long form: 0x80 plus the byte count, then the length big-endian. Example: 300 (0x12C) gives 30
  // 82 01 2C.
  uint8_t digits[sizeof(size_t)];
  int n = 0;
  for (size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

// An OBJECT IDENTIFIER's content OpenSSL would take: whole subidentifiers,
// none with a redundant leading octet.
bool ValidOid(std::span<const uint8_t> c) {
  // The last octet must end a subidentifier, which means its high bit is clear.
  if (c.empty() || (c.back() & 0x80) != 0) return false;
  bool start = true;
  for (uint8_t b : c) {
    // A subidentifier whose first octet is 0x80 has a zero leading group. Example: 80 01 is
    // refused.
    if (start && b == 0x80) return false;
    start = (b & 0x80) == 0;
  }
  return true;
}

bool ValidTime(const Tlv& t) {
  // Only primitive universal UTCTime or GeneralizedTime of at most 64 bytes is accepted.
  if (t.cls != V_ASN1_UNIVERSAL || t.constructed ||
      (t.tag != V_ASN1_UTCTIME && t.tag != V_ASN1_GENERALIZEDTIME) || t.content.size() > 64)
    return false;
  // A stack ASN1_STRING that borrows the content, so the time can be parsed without copying it.
  ASN1_STRING s{};
  s.type = t.tag;
  s.length = static_cast<int>(t.content.size());
  s.data = const_cast<unsigned char*>(t.content.data());
  struct tm tm {};
  return ASN1_TIME_to_tm(&s, &tm) == 1;
}

// kBad rejects the whole CRL; kNamesIssuer turns off the serial index; kPlain permits it.
enum class Entry { kBad, kPlain, kNamesIssuer };

// One revokedCertificates entry, SEQUENCE { serial INTEGER, revocationDate
// Time, crlEntryExtensions Extensions OPTIONAL }, checked as strictly as
// OpenSSL decodes it. An entry naming a certificate issuer (2.5.29.29) makes
// the CRL one whose entries only OpenSSL's own lookup reads as it always has.
// Any other critical extension sets *critical.
Entry ReadEntry(std::span<const uint8_t>& in, std::span<const uint8_t>* serial, bool* critical) {
  // Compared with each extension's OBJECT IDENTIFIER content.
  static constexpr uint8_t kCertificateIssuer[] = {0x55, 0x1D, 0x1D};
  Tlv entry, number, date, extensions;
  if (!Expect(in, V_ASN1_SEQUENCE, true, entry)) return Entry::kBad;
  std::span<const uint8_t> fields = entry.content;
  // The serial must be minimal DER, so that in Lists equal numbers compare as equal bytes.
  if (!Expect(fields, V_ASN1_INTEGER, false, number) || !MinimalInteger(number.content)) return Entry::kBad;
  if (!ReadTlv(fields, date) || !ValidTime(date)) return Entry::kBad;
  *serial = number.content;
  if (fields.empty()) return Entry::kPlain;
  // The extensions SEQUENCE must be the entry's last field.
  if (!Expect(fields, V_ASN1_SEQUENCE, true, extensions) || !fields.empty()) return Entry::kBad;
  Entry kind = Entry::kPlain;
  for (std::span<const uint8_t> list = extensions.content; !list.empty();) {
    Tlv extension, oid, field;
    if (!Expect(list, V_ASN1_SEQUENCE, true, extension)) return Entry::kBad;
    std::span<const uint8_t> parts = extension.content;
    if (!Expect(parts, V_ASN1_OBJECT, false, oid) || !ValidOid(oid.content) || !ReadTlv(parts, field))
      return Entry::kBad;
    bool is_critical = false;
    // The optional BOOLEAN is critical; it must be one byte, and any nonzero value counts as true.
    if (field.Is(V_ASN1_UNIVERSAL, false, V_ASN1_BOOLEAN)) {
      if (field.content.size() != 1) return Entry::kBad;
      is_critical = field.content[0] != 0;
      if (!ReadTlv(parts, field)) return Entry::kBad;
    }
    // The value must be an OCTET STRING, and nothing may follow it in the extension.
    if (!field.Is(V_ASN1_UNIVERSAL, false, V_ASN1_OCTET_STRING) || !parts.empty()) return Entry::kBad;
    if (std::ranges::equal(oid.content, std::span(kCertificateIssuer)))
      kind = Entry::kNamesIssuer;
    else if (is_critical)
      *critical = true;
  }
  return kind;
}

bool SerialLess(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Shorter sorts first; equal lengths compare byte by byte. Example: {7F} sorts before {00 80}.
  // This total order is shared by the sort in FromDer and the search in Lists.
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

}  // namespace

CrlPtr CrlContext::FromDer(std::span<const uint8_t> der, uint32_t* error) {
  uint32_t ignored = 0;
  uint32_t& err = error != nullptr ? *error : ignored;
  auto c = std::make_shared<CrlContext>(Key{});
  c->der_.assign(der.begin(), der.end());
  const std::span<const uint8_t> bytes = c->der_;

  // CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signature }
  // tbsCertList ::= SEQUENCE { version INTEGER OPTIONAL, signature, issuer,
  //   thisUpdate, nextUpdate OPTIONAL, revokedCertificates OPTIONAL,
  //   crlExtensions [0] OPTIONAL }
  std::span<const uint8_t> rest = bytes;
  Tlv list, tbs, first, alg, issuer;
  bool ok = Expect(rest, V_ASN1_SEQUENCE, true, list) && rest.empty();
  std::span<const uint8_t> in_list = ok ? list.content : std::span<const uint8_t>{};
  ok = ok && Expect(in_list, V_ASN1_SEQUENCE, true, tbs);
  std::span<const uint8_t> in_tbs = ok ? tbs.content : std::span<const uint8_t>{};
  ok = ok && ReadTlv(in_tbs, first);
  // An INTEGER first is the version, and the signature algorithm comes next; otherwise the first
  // element must itself be that algorithm.
  if (ok && first.Is(V_ASN1_UNIVERSAL, false, V_ASN1_INTEGER)) ok = Expect(in_tbs, V_ASN1_SEQUENCE, true, alg);
  else if (ok) {
    alg = first;
    ok = alg.Is(V_ASN1_UNIVERSAL, true, V_ASN1_SEQUENCE);
  }
  ok = ok && Expect(in_tbs, V_ASN1_SEQUENCE, true, issuer);

  // The revoked entries, when they are where the layout puts them: indexed
  // here, and left out of what OpenSSL decodes.
  std::vector<uint8_t> stripped;
  if (ok) {
    // A copy of the position after the issuer, so the fields that follow can be probed.
    std::span<const uint8_t> after = in_tbs;
    Tlv field;
    // thisUpdate must be a valid time; the field after it is then read.
    bool found = ReadTlv(after, field) && ValidTime(field) && ReadTlv(after, field);  // thisUpdate
    // When that field is also a time it is nextUpdate, and one more field is read.
    if (found && ValidTime(field)) found = ReadTlv(after, field);                      // nextUpdate
    // revokedCertificates is the only universal SEQUENCE at this place; crlExtensions are tagged
    // [0], so a CRL without entries is decoded whole.
    found = found && field.Is(V_ASN1_UNIVERSAL, true, V_ASN1_SEQUENCE);
    if (found) {
      const Tlv revoked = field;
      std::vector<Serial> serials;
      bool names_issuer = false;
      // One bad entry fails the whole CRL. critical_entry_extension_ collects across all entries.
      for (std::span<const uint8_t> entries = revoked.content; ok && !entries.empty();) {
        std::span<const uint8_t> serial;
        const Entry kind = ReadEntry(entries, &serial, &c->critical_entry_extension_);
        ok = kind != Entry::kBad;
        names_issuer = names_issuer || kind == Entry::kNamesIssuer;
        // Serials are kept as 32-bit offset and length into the context's own bytes.
        if (ok)
          serials.push_back({static_cast<uint32_t>(serial.data() - bytes.data()),
                             static_cast<uint32_t>(serial.size())});
      }
      // When an entry names a certificate issuer, nothing is stripped and OpenSSL decodes every
      // entry itself.
      if (ok && !names_issuer && bytes.size() <= UINT32_MAX) {
        // Example: tbs content of 200 bytes with a 150-byte revoked element gives 50 bytes, so the
        // new header is 30 32.
        const size_t tbs_length = tbs.content.size() - revoked.whole.size();
        stripped.reserve(tbs_length + in_list.size() + 16);
        std::vector<uint8_t> tbs_out;
        tbs_out.reserve(tbs_length + 8);
        AppendSequenceHeader(tbs_out, tbs_length);
        const uint8_t* revoked_at = revoked.whole.data();
        // The bytes before and after the revoked element are copied in their original order.
        tbs_out.insert(tbs_out.end(), tbs.content.data(), revoked_at);
        tbs_out.insert(tbs_out.end(), revoked_at + revoked.whole.size(), tbs.content.data() + tbs.content.size());
        // What follows the tbs, the outer signature algorithm and signature, is appended unchanged
        // under a new outer header.
        AppendSequenceHeader(stripped, tbs_out.size() + in_list.size());
        stripped.insert(stripped.end(), tbs_out.begin(), tbs_out.end());
        stripped.insert(stripped.end(), in_list.begin(), in_list.end());
        // Sorted with SerialLess so Lists can search by halves.
        std::sort(serials.begin(), serials.end(), [&](Serial a, Serial b) {
          return SerialLess(bytes.subspan(a.offset, a.length), bytes.subspan(b.offset, b.length));
        });
        c->serials_ = std::move(serials);
        c->entries_indexed_ = true;
        // The original tbs, header included, holds the bytes the signature covers.
        c->tbs_ = tbs.whole;
        c->tbs_algorithm_ = alg.whole;
        Tlv outer_alg;
        std::span<const uint8_t> tail = in_list;
        // The outer algorithm must be the element right after the tbs; a missing one fails the
        // CRL.
        ok = Expect(tail, V_ASN1_SEQUENCE, true, outer_alg);
        c->algorithm_ = outer_alg.whole;
      }
    }
  }
  if (ok) {
    // When indexed, OpenSSL decodes the stripped copy and holds no revoked entries. Either way the
    // decode must consume every byte.
    const std::span<const uint8_t> decoded = c->entries_indexed_ ? std::span<const uint8_t>(stripped) : bytes;
    const unsigned char* p = decoded.data();
    c->crl_.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(decoded.size())));
    ok = c->crl_ != nullptr && p == decoded.data() + decoded.size();
  }
  if (ok) {
    c->issuer_ = issuer.whole;
    // OpenSSL's lastUpdate is the CRL's thisUpdate.
    ok = ToCertTime(X509_CRL_get0_lastUpdate(c->crl_.get()), &c->this_update_);
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(c->crl_.get());
    // nextUpdate is optional; has_next_update_ records whether it was present.
    c->has_next_update_ = next != nullptr;
    if (ok && next != nullptr) ok = ToCertTime(next, &c->next_update_);
  }
  ERR_clear_error();
  if (!ok) {
    err = DecodeError(der);
    return nullptr;
  }
  err = 0;
  return c;
}

bool CrlContext::SignatureVerifiesWith(const CertContext& issuer, uint32_t* error) const {
  return VerifyRemembered(memo_, issuer, error, [&](EVP_PKEY* key) {
    // Without the index, the decoded CRL still holds the signed bytes, so OpenSSL checks it
    // directly.
    if (!entries_indexed_) return X509_CRL_verify(crl_.get(), key);
    // The signature covers the bytes as they came, entries and all; the
    // algorithm named outside must be the one signed inside.
    if (!std::ranges::equal(tbs_algorithm_, algorithm_)) return 0;
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    // The outer signature and algorithm, which stripping left unchanged.
    X509_CRL_get0_signature(crl_.get(), &signature, &algorithm);
    std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> signed_part(ASN1_TYPE_new(), ASN1_TYPE_free);
    ASN1_STRING* sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    // Until ASN1_TYPE_set takes it, `sequence` must be freed here on failure.
    if (signed_part == nullptr || sequence == nullptr ||
        ASN1_STRING_set(sequence, tbs_.data(), static_cast<int>(tbs_.size())) != 1) {
      ASN1_STRING_free(sequence);
      return 0;
    }
    // A SEQUENCE held by ANY is written back exactly as it was read.
    ASN1_TYPE_set(signed_part.get(), V_ASN1_SEQUENCE, sequence);
    // Returns 1 only when the signature matches these bytes under the key.
    return ASN1_item_verify(ASN1_ITEM_rptr(ASN1_ANY), algorithm, signature, signed_part.get(), key);
  });
}

bool CrlContext::Lists(const CertContext& cert) const {
  if (entries_indexed_) {
    // Both sides minimal, so equal numbers have equal octets.
    std::span<const uint8_t> serial = cert.serial();
    // Leading octets the number does not need are dropped. Example: 00 00 7F becomes 7F.
    while (serial.size() > 1 && ((serial[0] == 0x00 && serial[1] < 0x80) || (serial[0] == 0xFF && serial[1] >= 0x80)))
      serial = serial.subspan(1);
    // lower_bound finds the first serial not below the target; it matches only if the bytes are
    // equal.
    const auto at =
        std::lower_bound(serials_.begin(), serials_.end(), serial,
                         [&](Serial a, std::span<const uint8_t> b) { return SerialLess(SerialBytes(a), b); });
    return at != serials_.end() && std::ranges::equal(SerialBytes(*at), serial);
  }
  // OpenSSL sorts the entries once (under the CRL's own lock) and then
  // searches them by halves.
  X509_REVOKED* entry = nullptr;
  // The certificate's serial is looked up in OpenSSL's own list of entries.
  const int found = X509_CRL_get0_by_serial(
      crl_.get(), &entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert.x509())));
  ERR_clear_error();
  return found != 0;
}

// Hashes three length-framed parts into the slot name: the issuer DER, a key identifier, and the
// issuing distribution point value. CRLs with the same issuer, key and scope share one file.
std::string CrlSlotFileName(const CrlContext& crl, const CertContext* signer) {
  std::vector<uint8_t> slot;
  const auto add = [&](std::span<const uint8_t> part) {
    // Each part framed by its length, so no two slots share bytes.
    const auto n = static_cast<uint32_t>(part.size());
    // Four-byte big-endian length. Example: a 3-byte part is written as 00 00 00 03 and then its
    // bytes.
    for (int shift = 24; shift >= 0; shift -= 8) slot.push_back(static_cast<uint8_t>(n >> shift));
    slot.insert(slot.end(), part.begin(), part.end());
  };
  add(crl.issuer_der());

  std::vector<uint8_t> key_id;
  if (signer != nullptr) {
    // The signer's subject key identifier if present; otherwise the SHA-1 of its public key, which
    // is empty if the digest fails.
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(signer->x509())) {
      const unsigned char* d = ASN1_STRING_get0_data(ski);
      key_id.assign(d, d + ASN1_STRING_length(ski));
    } else {
      key_id.resize(EVP_MAX_MD_SIZE);
      unsigned int len = 0;
      if (X509_pubkey_digest(signer->x509(), EVP_sha1(), key_id.data(), &len) != 1) len = 0;
      key_id.resize(len);
    }
  } else if (auto* akid = static_cast<AUTHORITY_KEYID*>(
                 X509_CRL_get_ext_d2i(crl.crl(), NID_authority_key_identifier, nullptr, nullptr))) {
    if (akid->keyid != nullptr) {
      const unsigned char* d = ASN1_STRING_get0_data(akid->keyid);
      key_id.assign(d, d + ASN1_STRING_length(akid->keyid));
    }
    AUTHORITY_KEYID_free(akid);
  }
  add(key_id);

  std::vector<uint8_t> scope;
  // Only the first issuing distribution point extension is used; without one, the scope part is
  // empty.
  const int at = X509_CRL_get_ext_by_NID(crl.crl(), NID_issuing_distribution_point, -1);
  if (at >= 0) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_CRL_get_ext(crl.crl(), at));
    const unsigned char* d = ASN1_STRING_get0_data(v);
    scope.assign(d, d + ASN1_STRING_length(v));
  }
  add(scope);
  ERR_clear_error();
  // Uppercase hex plus ".crl", the form IsEntryName accepts.
  return Hex(Sha1(slot)) + ".crl";
}

bool CompareCertificateName(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Exact byte equality of the DER names, with no normalization of strings or case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool CompareIntegerBlob(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  auto trim = [](std::span<const uint8_t> v) {
    // Example: 00 05 and 05 compare equal; 00 80 and 80 do not, since one is positive and the
    // other negative.
    while (v.size() > 1 && ((v[0] == 0x00 && v[1] < 0x80) || (v[0] == 0xFF && v[1] >= 0x80)))
      v = v.subspan(1);
    return v;
  };
  a = trim(a);
  b = trim(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool CompareCertificate(const CertContext& a, const CertContext& b) {
  // Two certificates are the same when both the issuer name and the serial number match.
  return CompareCertificateName(a.issuer_der(), b.issuer_der()) &&
         CompareIntegerBlob(a.serial(), b.serial());
}

// ------------------------------------------------------------------ stores

std::filesystem::path CertStore::FolderFor(uint32_t location_flags, std::string_view name) {
  // Only the location bits of the flags count here.
  const uint32_t location = location_flags & kStoreLocationMask;
  // An empty name, or any other location, gives an empty path, which Open reports as an invalid
  // parameter.
  if (name.empty() || (location != kStoreCurrentUser && location != kStoreLocalMachine))
    return {};
  const bool user = location == kStoreCurrentUser;
  std::filesystem::path root;
  // A nonempty environment override puts user and machine stores in separate subfolders of it.
  if (const char* dir = std::getenv("VELDOC_STORE_DIR"); dir != nullptr && dir[0] != '\0')
    root = std::filesystem::path(dir) / (user ? "user" : "machine");
  else if (user)
    root = UserDataHome() / "veldoc" / "certstores";
  else
    root = "/var/lib/veldoc/certstores";
  return root / FolderName(name);
}

uint32_t CertStore::Open(uint32_t location_flags, std::string_view name,
                         std::unique_ptr<CertStore>* out) {
  // Cleared first so that a failure leaves *out null.
  out->reset();
  std::filesystem::path folder = FolderFor(location_flags, name);
  if (folder.empty()) return kErrorInvalidParameter;
  *out = std::make_unique<CertStore>(Key{}, std::move(folder));
  return 0;
}

const std::vector<CertPtr>& CertStore::Certificates() {
  // Taken once per store object; afterwards only this store's add and delete calls change the
  // list.
  if (!certs_loaded_) {
    certs_loaded_ = true;
    certs_.clear();
    // Entries come in file-name order, which is SHA-1 hex order, the order AddCertificate keeps.
    // Invalid files are skipped.
    for (const auto& e : CertCache().Get(folder_, ".cer", ParseCertEntry)->entries)
      if (e.value) certs_.push_back(e.value);
  }
  return certs_;
}

const std::vector<CrlPtr>& CertStore::Crls() {
  if (!crls_loaded_) {
    crls_loaded_ = true;
    // crls_ and crl_files_ run in parallel, same index for one CRL, ordered by file name.
    crls_.clear();
    crl_files_.clear();
    for (const auto& e : CrlCache().Get(folder_, ".crl", ParseCrlEntry)->entries) {
      if (!e.value) continue;
      crls_.push_back(e.value);
      crl_files_.push_back(e.name);
    }
  }
  return crls_;
}

// Places `der` at folder_/file_name through a temporary file. Without `replace`, an existing file
// is left in place and reported through *existed, and 0 is returned.
uint32_t CertStore::WriteEntry(const std::string& file_name, std::span<const uint8_t> der,
                               bool replace, bool* existed) {
  *existed = false;
  const std::filesystem::path target = folder_ / file_name;
  // A quick check that needs no write; a file placed after this point is caught by the no-replace
  // rename below.
  if (!replace && ::access(target.c_str(), F_OK) == 0) {
    *existed = true;
    return 0;
  }
  std::error_code ec;
  // Creates the store folder, and its parents, on first write.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Win32FromErrno(ec.value());

  std::string temp;
  // The temporary file sits beside the target, on the same file system, so the rename below is
  // atomic.
  if (const uint32_t err = WriteTempFileBeside(target, der, 0644, &temp); err != 0) return err;

  int rc = 0;
  int werr = 0;
  if (replace) {
    // rename replaces any existing target in one step.
    rc = ::rename(temp.c_str(), target.c_str());
    if (rc != 0) werr = errno;
  } else {
    // Only the first of several writers may place the file; the others find it.
    rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // Where renameat2 or its flag is unavailable, link fails with EEXIST if the target exists; the
    // temporary name is removed either way.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      rc = ::link(temp.c_str(), target.c_str());
      const int link_errno = errno;
      ::unlink(temp.c_str());
      errno = link_errno;
    }
    if (rc != 0) {
      werr = errno;
      // Losing the race to another writer is not an error: the file is there, with the same name.
      if (werr == EEXIST) {
        *existed = true;
        werr = 0;
      }
    }
  }
  // After the link path the temporary name is already gone, so this unlink finds nothing.
  if (rc != 0) ::unlink(temp.c_str());
  if (werr != 0) return Win32FromErrno(werr);
  // Every cache in the process sees the new count and reads the folder again on its next Get.
  ++g_write_generation;
  SyncFolder(folder_);
  return 0;
}

uint32_t CertStore::AddCertificate(const CertPtr& cert, AddDisposition how, CertPtr* stored) {
  if (stored != nullptr) stored->reset();
  if (!cert) return kEInvalidArg;
  // Only these three dispositions are accepted.
  if (how != AddDisposition::kNew && how != AddDisposition::kUseExisting &&
      how != AddDisposition::kReplaceExisting)
    return kEInvalidArg;
  const bool replace = how == AddDisposition::kReplaceExisting;
  bool existed = false;
  // The file name is the certificate's digest, and only kReplaceExisting overwrites.
  const uint32_t err = WriteEntry(cert->sha1_hex() + ".cer", cert->der(), replace, &existed);
  if (err != 0) return err;
  // kNew fails on an existing file; kUseExisting succeeds with it.
  if (existed && how == AddDisposition::kNew) return kCryptEExists;
  // An existing file of that name holds the same bytes, so `cert` stands for it.
  if (certs_loaded_) {
    // Ordered by SHA-1 hex, matching the file-name order from Certificates. When the list is not
    // loaded yet, the next Certificates call reads the folder.
    auto pos = std::lower_bound(certs_.begin(), certs_.end(), cert,
                                [](const CertPtr& a, const CertPtr& b) {
                                  return a->sha1_hex() < b->sha1_hex();
                                });
    if (pos != certs_.end() && (*pos)->sha1() == cert->sha1()) {
      // An entry already in the list is kept unless replacing.
      if (replace) *pos = cert;
    } else {
      certs_.insert(pos, cert);
    }
  }
  if (stored != nullptr) *stored = cert;
  return 0;
}

CrlPtr CertStore::CrlInSlot(const CrlContext& crl, const CertContext* signer) {
  // The slot name for this CRL and signer, compared against the loaded file names.
  const std::string file_name = CrlSlotFileName(crl, signer);
  // Makes sure crls_ and crl_files_ are loaded.
  Crls();
  for (size_t i = 0; i < crl_files_.size(); ++i)
    if (crl_files_[i] == file_name) return crls_[i];
  return nullptr;
}

// Writes the CRL into its slot file. When the slot is taken and not replaced, the CRL read from
// that file is returned instead, falling back to `crl` if none is read.
uint32_t CertStore::AddCrl(const CrlPtr& crl, AddDisposition how, CrlPtr* stored,
                           const CertContext* signer) {
  if (stored != nullptr) stored->reset();
  if (!crl) return kEInvalidArg;
  if (how != AddDisposition::kNew && how != AddDisposition::kUseExisting &&
      how != AddDisposition::kReplaceExisting)
    return kEInvalidArg;
  const bool replace = how == AddDisposition::kReplaceExisting;
  // A CRL for the same issuer, key and scope lands in the same file.
  const std::string file_name = CrlSlotFileName(*crl, signer);
  bool existed = false;
  const uint32_t err = WriteEntry(file_name, crl->der(), replace, &existed);
  if (err != 0) return err;
  if (existed && how == AddDisposition::kNew) return kCryptEExists;
  CrlPtr result = crl;
  if (existed) {
    // The one there stays: read it (a moment's copy of the folder).
    crls_loaded_ = false;
    if (CrlPtr there = CrlInSlot(*crl, signer)) result = there;
  } else if (crls_loaded_) {
    // Keeps the parallel lists in file-name order, replacing in place when the slot is already
    // listed.
    auto pos = std::lower_bound(crl_files_.begin(), crl_files_.end(), file_name);
    const auto index = pos - crl_files_.begin();
    if (pos != crl_files_.end() && *pos == file_name) {
      crls_[static_cast<size_t>(index)] = result;
    } else {
      crl_files_.insert(pos, file_name);
      crls_.insert(crls_.begin() + index, result);
    }
  }
  if (stored != nullptr) *stored = result;
  return 0;
}

uint32_t CertStore::DeleteCertificate(const CertContext& cert) {
  const std::filesystem::path target = folder_ / (cert.sha1_hex() + ".cer");
  // A file already gone counts as deleted.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);
  ++g_write_generation;
  // Matched by digest, so any context holding the same bytes is removed from the list.
  std::erase_if(certs_, [&](const CertPtr& c) { return c->sha1() == cert.sha1(); });
  return 0;
}

uint32_t CertStore::DeleteCrl(const CrlContext& crl) {
  // Loads the lists so that files can be found by index.
  Crls();
  for (size_t i = 0; i < crls_.size();) {
    // Matches by identity or by identical DER, and removes every match; after an erase, i is not
    // advanced. The first unlink error returns with earlier removals kept.
    if (crls_[i].get() != &crl && !std::ranges::equal(crls_[i]->der(), crl.der())) {
      ++i;
      continue;
    }
    const std::filesystem::path target = folder_ / crl_files_[i];
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);
    ++g_write_generation;
    crls_.erase(crls_.begin() + static_cast<std::ptrdiff_t>(i));
    crl_files_.erase(crl_files_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return 0;
}

// Gives the index after `previous`, matched by pointer or digest. Null starts at 0; a certificate
// that is not found gives the end, so the search returns nothing.
size_t PositionAfter(const std::vector<CertPtr>& certs, const CertContext* previous) {
  if (previous == nullptr) return 0;
  for (size_t i = 0; i < certs.size(); ++i)
    if (certs[i].get() == previous || certs[i]->sha1() == previous->sha1()) return i + 1;
  return certs.size();
}

bool NameTextContains(std::span<const uint8_t> name_der, std::string_view text) {
  // Renders the name as simple text, folds both sides the same way and looks for a substring. A
  // name that cannot be rendered never matches.
  std::optional<std::string> name = CertNameToStr(name_der, kCertSimpleNameStr);
  return name && FoldCase(*name).find(FoldCase(text)) != std::u32string::npos;
}

CertPtr FindCertificateBySubjectText(CertStore& store, std::string_view text,
                                     const CertContext* previous) {
  const std::vector<CertPtr>& certs = store.Certificates();
  // Searching resumes after `previous`, so repeated calls that pass the last result walk every
  // match in store order.
  for (size_t i = PositionAfter(certs, previous); i < certs.size(); ++i)
    if (NameTextContains(certs[i]->subject_der(), text)) return certs[i];
  return nullptr;
}

}  // namespace vel::platform
