/*
 * Writes content into its own file inside a freshly locked work folder, and opens files with the
 * desktop's default application through GIO. SafeFileName turns the given name into a single path
 * component. WritePrivateCopy writes the bytes there without following or reusing anything at that
 * name. OpenWithDefaultApplication refuses whatever IsExecutableType judges runnable before it
 * asks GIO for the application that handles the file's content type.
 */
#include "platform/open_with.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/temp_files.h"
#include "platform/win32_error.h"

namespace vel::platform {
namespace {

constexpr uint32_t kNoAssociation = 31;
constexpr uint32_t kRefusedType = 1260;
// Room for the name within a path component, its extension kept.
constexpr size_t kMaxName = 200;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using GText = std::unique_ptr<char, GFree>;

// The extension runs from the last dot and keeps the dot, so "Report.TAR.GZ" gives ".gz". A name
// without a dot gives an empty string.
std::string LowerExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The content type GIO gives the file by its name and first bytes.
std::string ContentTypeOf(const std::string& path, std::span<const uint8_t> head) {
  gboolean uncertain = FALSE;
  GText type(g_content_type_guess(path.c_str(), head.data(), head.size(), &uncertain));
  return type ? std::string(type.get()) : std::string();
}

// Reads at most 4096 bytes. A file that cannot be opened gives an empty head, which leaves the
// content type to be guessed from the name alone.
std::vector<uint8_t> ReadHead(const std::string& path) {
  std::vector<uint8_t> head(4096);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

}  // namespace

// Only the part after the last '/' or '\\' is kept, and control characters and DEL are dropped. A
// name longer than kMaxName keeps an extension of up to 16 characters, dot included: 250
// characters ending ".pdf" become 196 plus ".pdf". A longer extension is cut off with the rest of
// the name.
std::string SafeFileName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  if (out.empty() || out == "." || out == "..") return "content";
  if (out.size() > kMaxName) {
    std::string ext = out.substr(out.rfind('.') == std::string::npos ? out.size() : out.rfind('.'));
    if (ext.size() > 16) ext.clear();
    out = out.substr(0, kMaxName - ext.size()) + ext;
  }
  return out;
}

std::string WritePrivateCopy(std::string_view folder_prefix, std::string_view name,
                             std::span<const uint8_t> bytes, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == nullptr) error = &ignored;
  // The folder stays locked while this program runs: the next start takes
  // it only once this run has ended.
  int lock_fd = -1;
  const std::string folder = MakeLockedWorkDir(std::string(folder_prefix), &lock_fd, error);
  if (folder.empty()) return {};
  const std::string path = folder + "/" + SafeFileName(name);
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
  // at that name.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Win32FromErrno(errno);
    rmdir(folder.c_str());
    close(lock_fd);
    return {};
  }
  size_t done = 0;
  // A short write continues from where it stopped, and EINTR is retried. A write of zero bytes is
  // reported as ENOSPC. Every failure removes the file and the folder and releases the lock.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Win32FromErrno(n < 0 ? errno : ENOSPC);
      close(fd);
      unlink(path.c_str());
      rmdir(folder.c_str());
      close(lock_fd);
      return {};
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    *error = Win32FromErrno(errno);
    unlink(path.c_str());
    rmdir(folder.c_str());
    close(lock_fd);
    return {};
  }
  // On success the lock descriptor is handed over and kept open for the rest of the run.
  HoldUntilExit(lock_fd);
  *error = 0;
  return path;
}

// Any one test is enough: ELF magic or a "#!" line at the start, a listed extension compared
// without case, or a content type that is one of the listed types or derives from one.
bool IsExecutableType(const std::string& path) {
  const std::vector<uint8_t> head = ReadHead(path);
  static constexpr uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
  if (head.size() >= 4 && std::equal(kElf, kElf + 4, head.begin())) return true;
  if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return true;
  static constexpr std::string_view kRunExtensions[] = {
      ".desktop", ".sh",  ".bash", ".csh", ".zsh", ".ksh",      ".py",  ".pl",  ".rb",
      ".run",     ".bin", ".appimage", ".jar", ".exe", ".com", ".bat", ".cmd", ".so",
      ".elf",     ".out", ".php", ".js",  ".vbs", ".ps1", ".msi", ".pyc", ".lua", ".tcl"};
  const std::string ext = LowerExtension(path);
  if (std::ranges::find(kRunExtensions, ext) != std::end(kRunExtensions)) return true;
  const std::string type = ContentTypeOf(path, head);
  static constexpr const char* kRunTypes[] = {
      "application/x-executable",   "application/x-sharedlib",  "application/x-pie-executable",
      "application/x-desktop",      "application/x-shellscript", "application/x-ms-dos-executable",
      "application/x-msdownload",   "application/x-java-archive", "text/x-python",
      "text/x-python3",             "application/x-perl",        "text/x-perl",
      "application/x-ruby",         "application/javascript",    "application/x-csh"};
  for (const char* t : kRunTypes)
    if (!type.empty() && g_content_type_is_a(type.c_str(), t)) return true;
  return false;
}

uint32_t OpenWithDefaultApplication(const std::string& path) {
  if (IsExecutableType(path)) return kRefusedType;
  const std::string type = ContentTypeOf(path, ReadHead(path));
  if (type.empty()) return kNoAssociation;
  // FALSE asks for the default application without requiring that it accept URIs.
  std::unique_ptr<GAppInfo, GUnref> app(g_app_info_get_default_for_type(type.c_str(), FALSE));
  if (!app) return kNoAssociation;
  std::unique_ptr<GFile, GUnref> file(g_file_new_for_path(path.c_str()));
  GList files{file.get(), nullptr, nullptr};
  GError* gerror = nullptr;
  if (!g_app_info_launch(app.get(), &files, nullptr, &gerror)) {
    // Only GIO's "not found" error is told apart; every other launch failure returns the same
    // code.
    const bool not_found = gerror != nullptr && gerror->domain == G_IO_ERROR &&
                           gerror->code == G_IO_ERROR_NOT_FOUND;
    if (gerror != nullptr) g_error_free(gerror);
    return not_found ? 2 : 1359;
  }
  return 0;
}

}  // namespace vel::platform
