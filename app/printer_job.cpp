#include "app/printer_job.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/file_io.h"
#include "app/kdoc_document.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"
#include "app/viewer_app.h"
#include "platform/file_replace.h"
#include "platform/temp_files.h"
#include "platform/win32_error.h"

namespace vel::app {

namespace fs = std::filesystem;
using platform::Win32FromErrno;

namespace {

constexpr int kFirstWaitMs = 10000;  // the printer gets a head start
constexpr int kLockRetryMs = 500;
constexpr int kJobRetryMs = 1000;
constexpr int kJobTries = 1000;
constexpr int kPageWaitMs = 30;  // the window's turn while the job's pages are drawn

// The account's name, or its number when it has none.
std::string AccountName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// Opens `name` in the folder `dir` (creating it when asked), never through a
// link, and locks it exclusively without waiting.
int OpenLocked(int dir, const std::string& name, int flags, uint32_t* error) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Win32FromErrno(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? platform::kErrorSharingViolation : Win32FromErrno(errno);
    ::close(fd);
    return -1;
  }
  *error = 0;
  return fd;
}

bool IsOwnPlainFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Opens the file `name` of the user's folder `dir` for writing, made when
// missing, and locks it as OpenLocked does. Only a plain file of this user's
// with no other name is used: what else has that name (a FIFO, which would
// hold the open for ever, or a file another account linked in while the
// folder was open to others) is taken away and a new file made in its place.
// The folder is the user's alone: nobody else can put it back in between.
int OpenOwnLocked(int dir, const char* name, uint32_t* error) {
  for (int tries = 0; tries < 2; ++tries) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsOwnPlainFile(st) &&
        ::unlinkat(dir, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      *error = Win32FromErrno(errno);
      return -1;
    }
    const int fd = OpenLocked(dir, name, O_WRONLY | O_CREAT | O_NONBLOCK, error);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) == 0 && IsOwnPlainFile(st)) return fd;
    ::close(fd);  // another process of this user's was quicker: look again
  }
  *error = platform::kErrorAccessDenied;
  return -1;
}

// The printer's root: where the machine keeps its state.
std::string PrinterRoot() {
  const char* moved = std::getenv(kPrinterDirVariable);
  return moved && *moved ? moved : "/var/lib";
}

// A path as a shell command line takes it.
std::string ShellWord(const std::string& path) {
  if (!path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                           std::string::npos)
    return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The catalog's text `id` (its Polish default given) filled in as printf does.
template <typename... Args>
std::string CatalogText(const CMessageTable& catalog, int id, const char* polish, Args... args) {
  std::string format;
  catalog.Get(format, id, polish);
  return FormatText(format.c_str(), args...);
}

// What is wrong with the printer's folder, naming it, and the one command
// that mends it where there is one.
std::string FolderFaultText(const platform::FolderCheck& c, const CMessageTable& catalog) {
  using F = platform::FolderFault;
  const char* folder = c.folder.c_str();
  const unsigned mode = c.mode;
  std::string text, command;
  bool by_administrator = true;
  const std::string install = "sudo install -d -m 1777 " + ShellWord(PrinterRoot() + "/Vellorum/Temp");
  switch (c.fault) {
    case F::kNone: break;
    case F::kMissing:
      text = CatalogText(catalog, 510, "Folder drukarki %s nie istnieje.", folder);
      command = install;
      break;
    case F::kCannotMake:
      text = CatalogText(catalog, 511, "Nie można utworzyć folderu drukarki %s: %s", folder,
                         catalog.ErrorText(c.error).c_str());
      if (c.error == platform::kErrorAccessDenied) command = install;
      break;
    case F::kCannotOpen:
      text = CatalogText(catalog, 512, "Nie można otworzyć folderu drukarki %s: %s", folder,
                         catalog.ErrorText(c.error).c_str());
      break;
    case F::kLink:
      text = CatalogText(catalog, 513, "Folder drukarki %s jest dowiązaniem symbolicznym; program za nim nie podąża.",
                         folder);
      break;
    case F::kNotFolder:
      text = CatalogText(catalog, 514, "Folder drukarki %s nie jest folderem.", folder);
      break;
    case F::kOtherOwner:
      if (c.shared) {
        text = CatalogText(catalog, 515,
                           "Folder drukarki %s należy do innego konta (%s). Może należeć tylko do root lub do "
                           "Ciebie: jego właściciel mógłby podmienić foldery w nim i przejąć wydrukowane dokumenty.",
                           folder, AccountName(c.owner).c_str());
        // Not following a link: its owner may put one in its place before root runs this.
        command = "sudo chown -h root:root " + ShellWord(c.folder);
      } else {
        text = CatalogText(catalog, 516, "Folder drukarki %s należy do innego konta (%s); musi być Twój.", folder,
                           AccountName(c.owner).c_str());
      }
      break;
    case F::kWritableByOthers:
      text = CatalogText(catalog, 517,
                         "Do folderu drukarki %s mogą pisać inni użytkownicy (uprawnienia %04o), a nie ma on bitu "
                         "sticky: każdy z nich mógłby podmienić foldery w nim.",
                         folder, mode);
      command = "sudo chmod +t " + ShellWord(c.folder);
      break;
    case F::kOpenToOthers:
      text = CatalogText(catalog, 518,
                         "Folder drukarki %s jest dostępny dla innych użytkowników (uprawnienia %04o); musi być "
                         "tylko Twój.",
                         folder, mode);
      command = "chmod 700 " + ShellWord(c.folder);
      by_administrator = false;
      break;
  }
  if (!command.empty())
    text += by_administrator
                ? CatalogText(catalog, 519, "\nAdministrator naprawi to poleceniem:\n%s", command.c_str())
                : CatalogText(catalog, 520, "\nMożesz to naprawić poleceniem:\n%s", command.c_str());
  return text;
}

}  // namespace

std::string PrinterJobName(const uint8_t u[16]) {
  char name[40];
  std::snprintf(name, sizeof name, "%02X%02X%02X%02X%02X%02X%02x%02x%02X%02X%02X%02X%02X%02X%02X%02X", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return name;
}

CPrinterHandoff::~CPrinterHandoff() {
  ReleaseLock();
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

uint32_t CPrinterHandoff::ReadPrinterTempFolder() {
  // The printer's folders under its root are made when a first job finds
  // them missing (a fresh machine): "Temp" is shared by every user of the
  // printer as /tmp is (each may add a folder, none remove another's). The
  // user's own is made here, and must be the user's alone: the job passes
  // through it.
  static constexpr platform::SharedLevel kShared[] = {{"Vellorum", 0755}, {"Temp", 01777}};
  if (folder_fd_ >= 0) ::close(folder_fd_);
  folder_fd_ = platform::OpenOwnFolder(PrinterRoot(), kShared, AccountName(::geteuid()), &folder_check_);
  folder_ = folder_check_.folder;
  return Keep(folder_fd_ >= 0 ? 0 : folder_check_.error, folder_);
}

uint32_t CPrinterHandoff::SetLock(PrinterJobView& view) {
  for (;;) {
    uint32_t error = 0;
    lock_fd_ = OpenOwnLocked(folder_fd_, kPrinterLockFile, &error);
    if (lock_fd_ >= 0) {
      (void)!::ftruncate(lock_fd_, 0);
      return Keep(0);
    }
    if (error != platform::kErrorSharingViolation) return Keep(error, folder_ + "/" + kPrinterLockFile);
    // Another job is being handed over: wait as long as the person lets us.
    if (!view.Wait(kLockRetryMs, "lock")) return Keep(platform::kErrorCancelled);
  }
}

uint32_t CPrinterHandoff::SetTempFile() {
  if (uint32_t error = ReadPrinterTempFolder(); error != 0) return error;
  uint8_t uuid[16];
  platform::NewUuid(uuid);
  job_name_ = PrinterJobName(uuid);
  job_path_ = folder_ + "/" + job_name_;
  const std::string handoff = folder_ + "/" + kPrinterHandoffFile;
  uint32_t error = 0;
  const int fd = OpenOwnLocked(folder_fd_, kPrinterHandoffFile, &error);
  if (fd < 0) return Keep(error, handoff);
  if (::ftruncate(fd, 0) != 0) error = Win32FromErrno(errno);
  if (error == 0)
    error = WriteAll(fd, {reinterpret_cast<const uint8_t*>(job_path_.data()), job_path_.size()});
  if (::close(fd) != 0 && error == 0) error = Win32FromErrno(errno);
  return Keep(error, handoff);
}

uint32_t CPrinterHandoff::WaitForKDoc(int tries, PrinterJobView& view) {
  for (int i = 0; i < tries; ++i) {
    // Only a plain file is a job: a FIFO or a device is not even opened (it
    // may wait, or read without end), a link or a folder never becomes one.
    struct stat st;
    if (::fstatat(folder_fd_, job_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return Keep(platform::kErrorInvalidData, job_path_);
    uint32_t error = 0;
    const int fd = OpenLocked(folder_fd_, job_name_, O_RDONLY | O_NONBLOCK, &error);
    if (fd >= 0) {
      ::close(fd);
      return Keep(0);
    }
    if (!view.Wait(kJobRetryMs, "job")) return Keep(platform::kErrorCancelled);
    view.StepProgress();
  }
  return Keep(platform::kErrorTimeout, job_path_);
}

uint32_t CPrinterHandoff::MoveTempToDest(const std::string& destination, std::string* copy) {
  // The job is copied whole under a hidden name beside the destination, then
  // given the destination's name in one step that never takes the name of an
  // existing file: a file of that name is the user's, neither overwritten nor
  // read in the job's place, and the copy then keeps its hidden name.
  const UniqueFd in(::openat(folder_fd_, job_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Keep(Win32FromErrno(errno), job_path_);
  const std::string target_folder = fs::path(destination).parent_path().string();
  uint32_t error = 0;
  int out = -1;
  const std::string hidden = platform::MakeSiblingFile(destination, kSiblingPrefix, &out, &error);
  if (hidden.empty()) return Keep(error, target_folder);
  const UniqueFd out_owner(out);
  // The page stream's length word says how much of the job is pages; what
  // follows is no part of it and is not copied: a sparse job of terabytes
  // costs nothing to make, a copy of it would fill the disk. A job too short
  // to say is copied as it is, and refused when it is read.
  uint64_t limit = UINT64_MAX;
  if (uint8_t word[4]; ::pread(in.get(), word, sizeof word, 0) == sizeof word)
    limit = 4 + (uint64_t{word[0]} | uint64_t{word[1]} << 8 | uint64_t{word[2]} << 16 | uint64_t{word[3]} << 24);
  error = CopyAll(in.get(), out, limit);
  if (error == 0 && ::fsync(out) != 0) error = Win32FromErrno(errno);
  std::string placed = hidden;
  if (error == 0) {
    error = platform::RenameNoReplace(hidden, destination);
    if (error == 0) placed = destination;
    if (error == platform::kErrorFileExists) error = 0;
  }
  if (error != 0) {
    ::unlink(hidden.c_str());
    return Keep(error, target_folder);
  }
  *copy = placed;
  return Keep(0);
}

uint32_t CPrinterHandoff::ReleaseLock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return Keep(0);
}

void CPrinterHandoff::RemoveJob() {
  if (folder_fd_ >= 0 && !job_name_.empty()) ::unlinkat(folder_fd_, job_name_.c_str(), 0);
}

std::optional<std::string> RunPrinterJob(const std::string& job_base, const CMessageTable& catalog, Prompt& prompt,
                                         PrinterJobView& view) {
  // The failure message: what went wrong where, when known, then the failed
  // step with its status.
  auto fail = [&](uint32_t status, const char* step, const std::string& reason) -> std::optional<std::string> {
    const std::string text = CatalogText(
        catalog, 409, "Wystąpił błąd 0x%08X podczas generowania dokumentu.\n(%s).\nAplikacja zostanie zamknięta.",
        status, step);
    prompt.ShowMessage(409, reason.empty() ? text : reason + "\n\n" + text, kAppCaption,
                       MB_ICONHAND | MB_SYSTEMMODAL);
    return std::nullopt;
  };
  CPrinterHandoff handoff;
  auto pages_stay = [&] {
    return CatalogText(catalog, 521, "Wydrukowane strony pozostają w pliku %s.", handoff.job_path().c_str());
  };
  auto unwritable = [&] {
    return CatalogText(catalog, 522, "Nie można zapisać pliku %s: %s", handoff.failed_at().c_str(),
                       catalog.ErrorText(handoff.status()).c_str());
  };

  if (uint32_t s = handoff.ReadPrinterTempFolder(); s != 0)
    return fail(s, "CSplashDialog-InitHelper-ReadPrinterTempFolder", FolderFaultText(handoff.folder_check(), catalog));
  if (uint32_t s = handoff.SetLock(view); s != 0)
    return s == platform::kErrorCancelled ? std::nullopt : fail(s, "CSplashDialog-InitHelper-SetLock", unwritable());
  if (uint32_t s = handoff.SetTempFile(); s != 0) {
    const std::string reason =
        handoff.folder_check().fault != platform::FolderFault::kNone ? FolderFaultText(handoff.folder_check(), catalog)
                                                                     : unwritable();
    return fail(s, "CSplashDialog-InitHelper-SetTempFile", reason);
  }

  if (!view.Wait(kFirstWaitMs, "start")) return std::nullopt;
  view.StepProgress();
  if (uint32_t s = handoff.WaitForKDoc(kJobTries, view); s != 0) {
    if (s == platform::kErrorCancelled) return std::nullopt;
    const std::string reason =
        s == platform::kErrorInvalidData
            ? CatalogText(catalog, 523, "Wydrukowane zadanie %s nie jest plikiem.", handoff.job_path().c_str())
            : CatalogText(catalog, 524, "Drukarka nie zapisała zadania %s w ciągu %d sekund.",
                          handoff.job_path().c_str(), kJobTries * kJobRetryMs / 1000);
    return fail(s, "CSplashDialog-OnTimer-WaitForKDoc", reason);
  }

  // Where the container goes: asked, or the job's base path.
  std::string destination = job_base + ".kdsc";
  std::optional<std::string> chosen;
  const uint32_t ask = CRegDword(std::string(kUserKey) + "\\" + kValueKdocAskSave, kRegDefaultKdocAskSave, true,
                                 platform::RegHive::kCurrentUser)
                           .Get();
  if (ask != 0) {
    std::string filter;
    catalog.Get(filter, 361, "Dokument VellorumSign");
    const FileDialogRequest request{"kdoc", job_base + ".kdoc", filter + " (*.kdoc)|*.kdoc||", OFN_EXTENSIONDIFFERENT};
    chosen = AskSaveTarget(prompt, catalog, request, "");
    if (!chosen) {
      handoff.RemoveJob();  // the printed job would stay behind otherwise
      return std::nullopt;
    }
    destination = chosen->size() >= 4 ? chosen->substr(0, chosen->size() - 4) + "kdsc" : *chosen + "kdsc";
  }

  std::string copy;
  if (uint32_t s = handoff.MoveTempToDest(destination, &copy); s != 0) {
    // The job stays in the printer's folder: its pages are not lost.
    const char* at = handoff.failed_at().c_str();
    std::string reason;
    if (handoff.failed_at() == handoff.job_path())
      reason = CatalogText(catalog, 525, "Nie można odczytać wydrukowanego zadania %s: %s", at,
                           catalog.ErrorText(s).c_str());
    else if (s == platform::kErrorFileNotFound || s == platform::kErrorPathNotFound)
      reason = CatalogText(catalog, 526, "Folder %s nie istnieje.", at);
    else
      reason = CatalogText(catalog, 527, "Nie można zapisać pliku w folderze %s: %s", at, catalog.ErrorText(s).c_str());
    return fail(s, "CSplashDialog-OnTimer-MoveTempToDest", reason + "\n" + pages_stay());
  }
  view.StepProgress();
  handoff.ReleaseLock();
  view.StepProgress();

  // The file chosen, not one named from the job: a name differing from it
  // only in the case of its extension is another file here.
  const std::string container = chosen ? *chosen : ContainerPathForJob(destination);
  uint32_t status = 0;
  {
    CSignedDocObj document(catalog, prompt);
    document.SetPagePump([&view](size_t done, size_t total) {
      view.ShowPageProgress(done, total);
      return view.Wait(kPageWaitMs, "pages");
    });
    status = document.OpenJob(copy, container);
    if (status != 0 && !document.error_text().empty())
      prompt.ShowMessage(274, document.error_text(), kAppCaption, MB_ICONHAND | MB_SYSTEMMODAL);
  }
  ::unlink(copy.c_str());
  view.StepProgress();
  if (status == platform::kErrorCancelled) {
    handoff.RemoveJob();  // as when the person cancels the choice of a name
    return std::nullopt;
  }
  if (status != 0) return fail(status, "CSplashDialog-OnTimer-new CSignedDocObj", pages_stay());
  handoff.RemoveJob();
  return container;
}

}  // namespace vel::app
