// A folder of this user's own below folders that other accounts share (as
// /tmp is shared): each level is made relative to its open parent, opened
// without following a link, and judged on what was opened, so that nobody
// can put a link or another folder in its place between the check and the
// use. Everything done in the user's folder afterwards goes through its
// descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace vel::platform {

// What is wrong with a folder on the way.
enum class FolderFault {
  kNone,
  kMissing,           // the top folder does not exist
  kCannotMake,        // making the folder failed (error says why)
  kCannotOpen,        // opening it failed (error says why)
  kLink,              // a symbolic link
  kNotFolder,         // a file or another thing that is no folder
  kOtherOwner,        // another account owns it (a shared level: one other than root)
  kWritableByOthers,  // others may write to a shared level that has no sticky bit
  kOpenToOthers,      // the user's own folder lets group or others in
};

struct FolderCheck {
  std::string folder;              // the folder refused; the user's folder when all is well
  FolderFault fault = FolderFault::kNone;
  uint32_t error = 0;              // 0, or the Win32 code of the refusal
  uid_t owner = 0;                 // who owns the refused folder
  mode_t mode = 0;                 // its permission bits
  bool shared = false;             // the refused folder is the top or a shared level
};

// A shared level below the top and the mode it gets when this user makes it.
struct SharedLevel {
  const char* name;
  mode_t mode;
};

// Opens `top` (following links: where the machine keeps its state is the
// administrator's choice), then each of `shared` below it, then `own`; the
// levels are made when missing. `top` and the shared levels must belong to
// root or to this user and, when others may write to them, carry the sticky
// bit: the owner of a shared level may rename what is in it, and put a
// folder of his in place of this user's. `own` must be a folder (not a
// link) of this user, that nobody else may enter; when made here it gets mode
// 0700, a shared level its own mode, each set on the opened folder. The
// descriptor of `own` (O_DIRECTORY), or -1 with *check saying which folder
// is wrong and how.
int OpenOwnFolder(const std::string& top, std::span<const SharedLevel> shared, const std::string& own,
                  FolderCheck* check);

}  // namespace vel::platform
