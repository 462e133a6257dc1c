/*
 * Maps the runtime's low-level file calls onto POSIX. Runtime open flags and permission bits
 * become open() arguments, reads and writes retry on EINTR, and writes keep going until everything
 * is written. A temporary name is reserved with mkstemp and then released, so the caller can claim
 * it with an exclusive open. DOS dates pack a local time into two 16-bit words: in the date, the
 * year since 1980 sits in bits 9-15, the month in 5-8 and the day in 0-4; the time word holds
 * hour, minute and two-second units. Converting back goes through mktime.
 */
#include "platform/crt_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/temp_files.h"

namespace vel::platform {
namespace {

constexpr int kKnownFlags = kCrtWrOnly | kCrtRdWr | kCrtAppend | kCrtRandom | kCrtSequential |
                            kCrtTemporary | kCrtNoInherit | kCrtCreat | kCrtTrunc | kCrtExcl |
                            kCrtText | kCrtBinary;

// -1 when the flags ask for something this platform cannot give.
int PosixOpenFlags(int crt) {
  // Unknown bits, text mode and temporary files are refused; the access hints and kCrtBinary pass
  // and have no effect.
  if ((crt & ~kKnownFlags) != 0 || (crt & (kCrtText | kCrtTemporary)) != 0) return -1;
  // Both access bits together (3) match no case below and give -1.
  int access = crt & (kCrtWrOnly | kCrtRdWr);
  // Every descriptor is close-on-exec, which is why kCrtNoInherit needs no mapping.
  int flags = O_CLOEXEC;
  if (access == kCrtRdOnly) flags |= O_RDONLY;
  else if (access == kCrtWrOnly) flags |= O_WRONLY;
  else if (access == kCrtRdWr) flags |= O_RDWR;
  else return -1;
  if (crt & kCrtAppend) flags |= O_APPEND;
  if (crt & kCrtCreat) flags |= O_CREAT;
  if (crt & kCrtTrunc) flags |= O_TRUNC;
  if (crt & kCrtExcl) flags |= O_EXCL;
  return flags;
}

// The runtime's permissions have no owner/group split: they stand for everyone,
// narrowed by the umask as usual, or for the owner alone when asked.
mode_t PosixMode(int crtMode, bool ownerOnly) {
  mode_t m = 0;
  // Example: read plus write gives 0666, narrowed by the umask; with ownerOnly it gives 0600.
  if (crtMode & kCrtPermRead) m |= ownerOnly ? S_IRUSR : (S_IRUSR | S_IRGRP | S_IROTH);
  if (crtMode & kCrtPermWrite) m |= ownerOnly ? S_IWUSR : (S_IWUSR | S_IWGRP | S_IWOTH);
  return m;
}

// The DOS year is a 7-bit offset from 1980, so 1980 + 127 = 2107 is the last year it can hold.
constexpr int kDosFirstYear = 1980;
constexpr int kDosLastYear = 2107;

}  // namespace

intptr_t CrtOpen(const char* path, int crtFlags, int crtMode, int extra) {
  int flags = PosixOpenFlags(crtFlags);
  if (flags < 0 || path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (extra & kCrtNoFollow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path, flags, PosixMode(crtMode, (extra & kCrtPrivate) != 0));
  } while (fd < 0 && errno == EINTR);
  // A non-blocking shared lock fails with EWOULDBLOCK while another holder has an exclusive lock;
  // errno is saved across close so the caller still sees that reason.
  if (fd >= 0 && (extra & kCrtShareRead)) {
    int rc;
    while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

int CrtRead(intptr_t handle, void* buffer, unsigned count) {
  // Clamped so the count fits the int result.
  if (count > INT_MAX) count = INT_MAX;
  ssize_t n;
  do {
    n = ::read(static_cast<int>(handle), buffer, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int CrtWrite(intptr_t handle, const void* buffer, unsigned count) {
  if (count > INT_MAX) count = INT_MAX;
  // The runtime writes everything or fails; POSIX may write part of it.
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(static_cast<int>(handle), p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once some bytes are written, a failure reports that partial count; -1 only when nothing
      // went out.
      return done > 0 ? static_cast<int>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int CrtClose(intptr_t handle) { return ::close(static_cast<int>(handle)) == 0 ? 0 : -1; }

long CrtSeek(intptr_t handle, long offset, int origin) {
  int whence;
  switch (origin) {
    case kCrtSeekSet: whence = SEEK_SET; break;
    case kCrtSeekCur: whence = SEEK_CUR; break;
    case kCrtSeekEnd: whence = SEEK_END; break;
    default: errno = EINVAL; return -1;
  }
  off_t r = ::lseek(static_cast<int>(handle), offset, whence);
  // A position that a long cannot hold is reported as -1.
  if (r < 0 || r > LONG_MAX) return -1;
  return static_cast<long>(r);
}

int CrtRemove(const char* path) { return ::unlink(path) == 0 ? 0 : -1; }

bool CrtTempName(const char* prefix, std::string& name, const std::string& folder) {
  std::string tmpl = (folder.empty() ? TempFolder() : folder) + "/" + prefix + "XXXXXX";
  // mkstemp rewrites the XXXXXX in place and creates the file; closing and unlinking it leaves
  // only the unique name.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::close(fd);
  // The caller creates the file again with an exclusive open, which catches a
  // name taken in between.
  ::unlink(tmpl.c_str());
  name = tmpl;
  return true;
}

DosDateTime DosDateTimeFromUnix(std::time_t t) {
  std::tm tm{};
  DosDateTime r;
  // When localtime_r fails, the result is 1980-01-01 at 00:00:00, because time keeps its default
  // of 0.
  if (localtime_r(&t, &tm) == nullptr) {
    r.date = (1 << 5) | 1;  // 1980-01-01
    return r;
  }
  int year = tm.tm_year + 1900;
  if (year < kDosFirstYear) {
    r.date = (1 << 5) | 1;
    r.time = 0;
    return r;
  }
  if (year > kDosLastYear) {
    // Clamps to 2107-12-31 23:59:58, the seconds field holding 29 two-second units.
    r.date = static_cast<uint16_t>(((kDosLastYear - kDosFirstYear) << 9) | (12 << 5) | 31);
    r.time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return r;
  }
  // Example: 2024-03-15 14:30:45 gives date (44<<9)|(3<<5)|15 = 22639 and time (14<<11)|(30<<5)|22
  // = 29654; odd seconds round down.
  r.date = static_cast<uint16_t>(((year - kDosFirstYear) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  r.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return r;
}

bool UnixFromDosDateTime(uint16_t date, uint16_t time, std::time_t& out) {
  int day = date & 0x1F, month = (date >> 5) & 0x0F, year = (date >> 9) + kDosFirstYear;
  int sec = (time & 0x1F) * 2, min = (time >> 5) & 0x3F, hour = time >> 11;
  // Day 0, month 0 or 13-15, hour 24-31, minute 60-63 and seconds 60-62 are rejected.
  if (day < 1 || month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // -1 lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  out = t;
  return true;
}

bool GetFileDosInfo(const char* path, DosDateTime& when, uint16_t& attributes) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  when = DosDateTimeFromUnix(st.st_mtim.tv_sec);
  attributes = kDosAttrArchive;
  // Read-only only when the owner's write bit is clear.
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kDosAttrReadOnly;
  return true;
}

bool SetFileDosTime(const char* path, uint16_t date, uint16_t time) {
  std::time_t t;
  if (!UnixFromDosDateTime(date, time, t)) return false;
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT keeps the access time; AT_SYMLINK_NOFOLLOW stamps a link itself, not its target.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = t;
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetFileDosAttributes(const char* path, uint16_t attributes) {
  // Without the read-only bit nothing changes: write permission is never given back.
  if ((attributes & kDosAttrReadOnly) == 0) return true;
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Takes write away from owner, group and others, and keeps the other permission bits, including
  // setuid, setgid and sticky.
  return ::chmod(path, st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777) == 0;
}

}  // namespace vel::platform
