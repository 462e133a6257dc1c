/*
 * Makes temporary folders and files under $TMPDIR or /tmp, replaces files through a synced
 * temporary renamed over them, and makes random UUIDs; failures come back as Win32 codes
 * translated from errno. Working folders are locked with flock on a descriptor of the folder
 * itself, so RemoveAbandoned can tell a live run's folder from a leftover. WorkFolder ties one
 * locked folder to an object: made in the constructor, emptied, removed and unlocked in the
 * destructor. HoldUntilExit parks a descriptor in a static list that is never closed, keeping its
 * lock for the process's life.
 */
#include "platform/temp_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/statvfs.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "platform/file_replace.h"
#include "platform/process.h"
#include "platform/win32_error.h"

namespace vel::platform {

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

std::string MakeWorkDir(const std::string& prefix, uint32_t* error) {
  // mkdtemp replaces the six X's in place, so prefix "kdoc" gives a path like /tmp/kdocAb12Cd.
  std::string tmpl = TempFolder() + "/" + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    if (error) *error = Win32FromErrno(errno);
    return {};
  }
  if (error) *error = 0;
  return tmpl;
}

std::string MakeLockedWorkDir(const std::string& prefix, int* fd, uint32_t* error) {
  // At most 16 folders are tried before giving up with kErrorSharingViolation.
  for (int i = 0; i < 16; ++i) {
    std::string tmpl = TempFolder() + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      *error = Win32FromErrno(errno);
      return {};
    }
    // A start-up clearing leftovers may take the folder before it is locked;
    // then the name no longer holds it, and another is made.
    const int f = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    FileIdentity mine;
    // Success needs a directory opened without following links, a non-blocking exclusive lock, and
    // the name still naming the very folder locked, checked by identity.
    if (f >= 0 && ::flock(f, LOCK_EX | LOCK_NB) == 0 && IdentityOf(f, &mine) == 0 && NamesFile(tmpl, mine)) {
      *fd = f;
      *error = 0;
      return tmpl;
    }
    // Only the descriptor is closed; the folder made on this pass is not removed here.
    if (f >= 0) ::close(f);
  }
  *error = kErrorSharingViolation;
  return {};
}

void HoldUntilExit(int fd) {
  static std::mutex mutex;
  static std::vector<int> held;
  // The list only grows and its descriptors are never closed; the mutex guards concurrent callers.
  std::lock_guard lock(mutex);
  held.push_back(fd);
}

WorkFolder::WorkFolder(const std::string& prefix) { path_ = MakeLockedWorkDir(prefix, &lock_fd_, &error_); }

WorkFolder::~WorkFolder() {
  std::error_code ec;
  // The folder is removed while the lock is still held, and the error_code form keeps the
  // destructor from throwing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int RemoveAbandonedWorkFolders(const std::string& prefix) { return RemoveAbandoned(TempFolder(), prefix, true); }

int RemoveAbandonedPrivateCopies(const std::string& prefix) {
  // Only what a private copy leaves goes: one plain file named with the
  // prefix and nothing else, and no process (a viewer, or a copy of this
  // program showing it) with it open or working in its folder. The processes
  // are read once, and only when there is a candidate.
  std::optional<ProcessFileUse> use;
  return RemoveAbandoned(TempFolder(), prefix, true, [&](int folder_fd, const std::string&) {
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is listed
    // and folder_fd stays open for the fstat below.
    const int listing = ::dup(folder_fd);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return false;
    }
    int files = 0;
    bool ours = true;
    struct stat file;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Because of short-circuiting, counting stops once ours turns false, which still rejects the
      // folder; an empty folder leaves files at 0 and is rejected too.
      ours = ours && ++files == 1 && name.starts_with(prefix) &&
             ::fstatat(::dirfd(dir), e->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode);
    }
    ::closedir(dir);
    struct stat folder;
    if (!ours || files != 1 || ::fstat(folder_fd, &folder) != 0) return false;
    // The process scan runs at most once per call, on the first candidate that passes, and is
    // shared by the rest.
    if (!use) use = ProcessFileUse::Scan();
    // Removed only when no process is recorded working in the folder and none has the file open,
    // both matched by device and inode.
    return !use->WorksIn(folder.st_dev, folder.st_ino) && !use->HasOpen(file.st_dev, file.st_ino);
  });
}

bool IsPrivateCopy(const std::string& path, const std::string& prefix) {
  const std::filesystem::path file(path);
  const std::filesystem::path folder = file.parent_path();
  if (!file.filename().string().starts_with(prefix) || !MatchesTempName(folder.filename().string(), prefix))
    return false;
  struct stat temp, above;
  // Device and inode of the temporary folder and the folder's parent are compared, so a path
  // reaching the temporary folder under another name still matches.
  return ::stat(TempFolder().c_str(), &temp) == 0 && ::stat(folder.parent_path().c_str(), &above) == 0 &&
         temp.st_dev == above.st_dev && temp.st_ino == above.st_ino;
}

uint32_t FreeSpace(const std::string& folder, uint64_t* bytes) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return Win32FromErrno(errno);
  *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return 0;
}

std::string MakeTempFile(const std::string& prefix, const std::string& folder, uint32_t* error) {
  std::string tmpl = (folder.empty() ? TempFolder() : folder) + "/" + prefix + "XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    if (error) *error = Win32FromErrno(errno);
    return {};
  }
  // Only the name is returned; the empty file stays in place for the caller.
  close(fd);
  if (error) *error = 0;
  return tmpl;
}

uint32_t WriteTempFileBeside(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                             mode_t mode, std::string* temp) {
  *temp = (target.parent_path() / ".tmp-XXXXXX").string();
  const int fd = ::mkstemp(temp->data());
  if (fd < 0) return Win32FromErrno(errno);
  size_t done = 0;
  int werr = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes is treated as EIO so the loop cannot spin forever.
      werr = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (werr == 0 && ::fchmod(fd, mode) != 0) werr = errno;
  if (werr == 0 && ::fsync(fd) != 0) werr = errno;
  // fsync comes before close so the data is on disk before any rename; close's error is kept only
  // when nothing failed earlier.
  if (::close(fd) != 0 && werr == 0) werr = errno;
  if (werr != 0) {
    ::unlink(temp->c_str());
    return Win32FromErrno(werr);
  }
  return 0;
}

uint32_t WriteFileReplacing(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                            mode_t mode) {
  std::string temp;
  if (const uint32_t err = WriteTempFileBeside(target, bytes, mode, &temp); err != 0) return err;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // errno is saved before unlink, which may overwrite it.
    const int werr = errno;
    ::unlink(temp.c_str());
    return Win32FromErrno(werr);
  }
  return 0;
}

void NewUuid(uint8_t out[16]) { uuid_generate_random(out); }

std::string NewUuidHex() {
  uint8_t u[16];
  NewUuid(u);
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : u) {
    // High nibble first, two digits per byte: 0x3C becomes "3C", giving 32 characters in all.
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace vel::platform
