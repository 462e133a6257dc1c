#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/temp_files.h"

extern char** environ;

namespace vel::platform {

namespace fs = std::filesystem;

namespace {

// The executable's file name: the target of /proc/<pid>/exe; empty where it
// cannot be read (a process that ended, or one of another user). The kernel's
// short command name is no stand-in: any program may take any name there.
std::string ExeNameOf(const fs::path& proc_dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc_dir / "exe", ec);
  if (ec || exe.empty()) return {};
  std::string name = exe.filename().string();
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

// The text of a small /proc file; what was read before an error, or empty.
// Not through a file stream: a process that ends while it is read makes read()
// fail with ESRCH, which the stream's buffer throws on, and an exception there
// ended the whole program.
std::string ReadProcFile(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  constexpr size_t kMost = 1 << 16;  // the files read here are a few hundred bytes
  while (text.size() < kMost) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// What /proc/<pid>/stat says after the command name (which may hold any
// character, so the fields are found after its last ')').
struct StatFields {
  bool living = false;      // neither ended-but-not-collected (Z) nor dead (X)
  bool ending = false;      // the kernel's PF_EXITING: it has begun to exit
  std::optional<double> seconds_running;
};

StatFields StatOf(const fs::path& proc_dir) {
  StatFields out;
  const std::string stat = ReadProcFile(proc_dir / "stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size()) return out;
  std::istringstream fields(stat.substr(end + 2));
  char state = 0;
  fields >> state;
  out.living = state != 'Z' && state != 'X';
  // Fields 4 to 8 come before the flags (9); the start time is field 22, in
  // clock ticks since boot.
  std::string skip;
  for (int i = 4; i < 9; ++i) fields >> skip;
  unsigned long long flags = 0, start_ticks = 0;
  if (!(fields >> flags)) return out;
  constexpr unsigned long long kPfExiting = 0x4;
  out.ending = (flags & kPfExiting) != 0;
  for (int i = 10; i < 22; ++i) fields >> skip;
  std::istringstream uptime_file(ReadProcFile("/proc/uptime"));
  double uptime = 0;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (fields >> start_ticks && uptime_file >> uptime && ticks > 0)
    out.seconds_running = std::max(0.0, uptime - static_cast<double>(start_ticks) / static_cast<double>(ticks));
  return out;
}

// The first number on the "Uid:" line of /proc/<pid>/status: the real user id.
std::optional<uint32_t> RealUidOf(const fs::path& proc_dir) {
  std::istringstream status(ReadProcFile(proc_dir / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    uint32_t uid = 0;
    if (fields >> uid) return uid;
    return std::nullopt;
  }
  return std::nullopt;
}

// The audit login session; the kernel writes all ones when there is none.
std::optional<uint32_t> LoginSessionOf(const fs::path& proc_dir) {
  std::istringstream file(ReadProcFile(proc_dir / "sessionid"));
  uint64_t id = 0;
  if (!(file >> id) || id >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(id);
}

// A lock file in the temporary folder, refused unless it is this user's own
// plain file: another user may have taken the name first.
int OpenOwnLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int FlockRetrying(int fd, int operation) {
  int r;
  while ((r = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& name) {
  std::string base = TempFolder() + "/" + name + "-" + std::to_string(::getuid());
  if (const auto session = LoginSessionOf("/proc/self")) base += "-" + std::to_string(*session);
  // Open first: from here on this copy takes part, and is no stranger to a
  // copy deciding now.
  running_fd_ = OpenOwnLockFile(base + ".lock");
  turn_fd_ = running_fd_ < 0 ? -1 : OpenOwnLockFile(base + ".turn");
  if (turn_fd_ < 0 || FlockRetrying(turn_fd_, LOCK_EX) != 0) {
    if (turn_fd_ >= 0) ::close(turn_fd_);
    if (running_fd_ >= 0) ::close(running_fd_);
    turn_fd_ = running_fd_ = -1;
  }
}

InstanceLock::~InstanceLock() {
  if (turn_fd_ >= 0) ::close(turn_fd_);
  if (running_fd_ >= 0) ::close(running_fd_);
}

bool InstanceLock::TakeRunning() {
  if (running_fd_ < 0) return true;
  return FlockRetrying(running_fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

bool InstanceLock::HeldOpenBy(int pid) const {
  struct stat mine;
  if (running_fd_ < 0 || pid == ::getpid() || ::fstat(running_fd_, &mine) != 0) return false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st;
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == mine.st_dev && st.st_ino == mine.st_ino) return true;
  }
  return false;
}

void InstanceLock::Decide(bool runs) {
  if (!runs && running_fd_ >= 0) FlockRetrying(running_fd_, LOCK_UN);
  if (turn_fd_ >= 0) ::close(turn_fd_);
  turn_fd_ = -1;
}

void InstanceLock::LeaveUntilExit() {
  Decide(false);
  if (running_fd_ >= 0) HoldUntilExit(running_fd_);
  running_fd_ = -1;
}

bool SameUserAndSession(const ProcessEntry& process) {
  static const std::optional<uint32_t> own_session = LoginSessionOf("/proc/self");
  if (process.uid && *process.uid != ::getuid()) return false;
  return !process.login_session || !own_session || *process.login_session == *own_session;
}

std::optional<std::vector<ProcessEntry>> SnapshotProcesses() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<ProcessEntry> out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry p;
    p.pid = std::stoi(name);
    p.exe_name = ExeNameOf(entry.path());
    if (p.exe_name.empty()) continue;
    const StatFields stat = StatOf(entry.path());
    if (!stat.living) continue;
    p.ending = stat.ending;
    p.seconds_running = stat.seconds_running;
    p.uid = RealUidOf(entry.path());
    p.login_session = LoginSessionOf(entry.path());
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// What a child needs to start a program, made before the fork: between fork
// and exec a child of a threaded process may only make system calls.
struct ExecPlan {
  std::vector<std::string> candidates;  // the paths to try, in PATH's order
  std::vector<char*> argv;
};

ExecPlan PlanExec(const std::string& program, const std::vector<std::string>& args) {
  ExecPlan plan;
  if (program.find('/') != std::string::npos) {
    plan.candidates.push_back(program);
  } else {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
      plan.candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
  }
  plan.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  return plan;
}

// In the child: runs the program, or reports why it could not through
// `report` (close-on-exec, so a successful exec closes it) and ends.
[[noreturn]] void ExecOrReport(const ExecPlan& plan, int report) {
  int error = ENOENT;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), environ);
    if (errno != ENOENT) error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Reads what a child wrote into `fd` until it is closed; whole values only.
template <typename T>
bool ReadReport(int fd, T* value) {
  ssize_t got;
  while ((got = ::read(fd, value, sizeof *value)) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof *value);
}

void Collect(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int StartHelperProgram(const std::string& program, const std::vector<std::string>& args) {
  const ExecPlan plan = PlanExec(program, args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the line above took effect.
    if (::getppid() != parent) ::_exit(0);
    ExecOrReport(plan, report[1]);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return 0;
  }
  int error = 0;
  const bool failed = ReadReport(report[0], &error);
  ::close(report[0]);
  if (failed) {
    Collect(pid);
    return 0;
  }
  return pid;
}

int StartDetachedProgram(const std::string& program, const std::vector<std::string>& args) {
  // A go-between starts the program and ends at once: the program is then
  // the system's to collect, and no thread of this one waits for it (nor
  // outlives the process doing so).
  const ExecPlan plan = PlanExec(program, args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 0;
  const pid_t between = ::fork();
  if (between == 0) {
    ::close(report[0]);
    const pid_t pid = ::fork();
    if (pid == 0) ExecOrReport(plan, report[1]);
    while (pid > 0 && ::write(report[1], &pid, sizeof pid) < 0 && errno == EINTR) {
    }
    ::_exit(pid > 0 ? 0 : 1);
  }
  ::close(report[1]);
  if (between < 0) {
    ::close(report[0]);
    return 0;
  }
  Collect(between);
  pid_t pid = 0;
  int error = 0;
  // The program's id, then nothing when it runs, or the exec's error.
  const bool started = ReadReport(report[0], &pid) && !ReadReport(report[0], &error);
  ::close(report[0]);
  return started ? pid : 0;
}

bool TerminateProgram(int pid) {
  if (pid <= 0) return false;
  if (kill(pid, SIGTERM) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

ProcessFileUse ProcessFileUse::Scan() {
  ProcessFileUse use;
  auto add = [](const std::string& path, std::set<std::pair<dev_t, ino_t>>& to) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) to.emplace(st.st_dev, st.st_ino);
  };
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return use;
  while (const dirent* p = ::readdir(proc)) {
    const std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + pid;
    add(base + "/cwd", use.working_);
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = ::readdir(fds))
      if (f->d_name[0] != '.') add(base + "/fd/" + f->d_name, use.open_);
    ::closedir(fds);
  }
  ::closedir(proc);
  return use;
}

std::string OwnExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace vel::platform
