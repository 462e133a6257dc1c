#include "platform/own_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32_error.h"

namespace vel::platform {

namespace {

int Refuse(FolderCheck* check, const std::string& folder, bool shared, FolderFault fault, uint32_t error,
           const struct stat* st = nullptr) {
  *check = FolderCheck{folder, fault, error, st ? st->st_uid : 0, st ? st->st_mode & 07777 : 0, shared};
  return -1;
}

// Judges the opened folder `fd` named `folder`; a level made here (`made`)
// first gets `mode`, set on the descriptor and never by name. -1 with
// *check filled when it is refused.
int Judge(int fd, const std::string& folder, bool shared, bool made, mode_t mode, FolderCheck* check) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Refuse(check, folder, shared, FolderFault::kCannotOpen, Win32FromErrno(errno));
  const uid_t me = ::geteuid();
  if (st.st_uid != me && !(shared && st.st_uid == 0))
    return Refuse(check, folder, shared, FolderFault::kOtherOwner, kErrorAccessDenied, &st);
  if (made) {
    if (::fchmod(fd, mode) != 0) return Refuse(check, folder, shared, FolderFault::kCannotMake, Win32FromErrno(errno), &st);
    st.st_mode = S_IFDIR | mode;
  }
  if (shared && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Refuse(check, folder, shared, FolderFault::kWritableByOthers, kErrorAccessDenied, &st);
  if (!shared && (st.st_mode & 077) != 0)
    return Refuse(check, folder, shared, FolderFault::kOpenToOthers, kErrorAccessDenied, &st);
  return 0;
}

// The level `name` in the open folder `parent`: made when missing, opened
// without following a link, judged. Its descriptor, or -1.
int OpenLevel(int parent, const std::string& folder, const char* name, bool shared, mode_t mode,
              FolderCheck* check) {
  const bool made = ::mkdirat(parent, name, mode & 0777) == 0;
  if (!made && errno != EEXIST) return Refuse(check, folder, shared, FolderFault::kCannotMake, Win32FromErrno(errno));
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link gives ELOOP or ENOTDIR: what it is tells which, for the message.
    const int err = errno;
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      return Refuse(check, folder, shared, S_ISLNK(st.st_mode) ? FolderFault::kLink : FolderFault::kNotFolder,
                    kErrorAccessDenied, &st);
    return Refuse(check, folder, shared, FolderFault::kCannotOpen, Win32FromErrno(err));
  }
  if (Judge(fd, folder, shared, made, mode, check) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

int OpenOwnFolder(const std::string& top, std::span<const SharedLevel> shared, const std::string& own,
                  FolderCheck* check) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const FolderFault fault = err == ENOENT ? FolderFault::kMissing
                              : err == ENOTDIR ? FolderFault::kNotFolder
                                               : FolderFault::kCannotOpen;
    return Refuse(check, top, true, fault, Win32FromErrno(err));
  }
  std::string folder = top;
  bool judged = Judge(fd, top, true, false, 0, check) == 0;
  // Each level is opened in the one above, which is let go after.
  for (size_t i = 0; judged && i <= shared.size(); ++i) {
    const bool own_level = i == shared.size();
    const char* name = own_level ? own.c_str() : shared[i].name;
    folder += "/" + std::string(name);
    const int next = OpenLevel(fd, folder, name, !own_level, own_level ? 0700 : shared[i].mode, check);
    ::close(fd);
    fd = next;
    judged = fd >= 0;
  }
  if (!judged) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *check = FolderCheck{folder};
  return fd;
}

}  // namespace vel::platform
