// Processes of this machine: the snapshot behind the single-instance rule,
// starting and ending helper programs, and the program's own path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace vel::platform {

struct ProcessEntry {
  int pid = 0;
  std::string exe_name;  // file name of the executable, without its folder
  std::optional<uint32_t> uid;            // the real user id; nullopt when unknown
  std::optional<uint32_t> login_session;  // the kernel's login session, where it keeps one
  bool ending = false;  // on its way out: it has begun to exit and lets its files go
  std::optional<double> seconds_running = std::nullopt;  // since it started; nullopt when unknown
};

// All living processes that can be seen now, with the executable each runs;
// ended ones not yet collected, and those whose executable cannot be read,
// are left out. nullopt when /proc cannot be read.
std::optional<std::vector<ProcessEntry>> SnapshotProcesses();

// Copies of a program that start together decide one after another which
// of them runs: each waits for its turn, and the copy that runs holds a lock
// for its whole life. A copy takes part from the moment it opens the lock, so
// that its name alone need not count against the others. Where no lock file
// of this user can be had (a name taken by another user, a folder without
// room), every copy is told it may run and no process takes part.
class InstanceLock {
 public:
  // Opens the lock of `name` for this user and login session in the
  // temporary folder, and waits while another copy decides.
  explicit InstanceLock(const std::string& name);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of the copy that runs; false when another copy holds it.
  bool TakeRunning();
  // Whether process `pid` takes part (it holds the lock open).
  bool HeldOpenBy(int pid) const;
  // Ends this copy's turn; the lock of the running copy goes unless it runs.
  void Decide(bool runs);
  // Ends this copy's run: the running copy's lock goes, but the lock stays
  // open until the process has ended, so that a copy started while this one
  // closes neither counts it by its name nor waits for it.
  void LeaveUntilExit();

 private:
  int running_fd_ = -1;
  int turn_fd_ = -1;
};

// Whether a process runs for the same user as this one and, where both login
// sessions are known, in the same session. What is unknown does not separate.
bool SameUserAndSession(const ProcessEntry& process);

// Starts a program found on PATH (or by path) with the given arguments and
// leaves it to run on its own: the system collects it when it ends, and
// nothing of this process waits for it. Returns its process id, or 0 when it
// cannot be started.
int StartDetachedProgram(const std::string& program, const std::vector<std::string>& args = {});

// Starts a helper program, one that must not outlive
// this program: the kernel ends it (SIGTERM) when the thread that started it
// ends, however it ends (killed, crashed). So start it from the thread that
// lives as long as the program. Returns its process id, or 0 when it cannot
// be started.
int StartHelperProgram(const std::string& program, const std::vector<std::string>& args = {});

// Ends a helper program and collects it. Returns true when it ended.
bool TerminateProgram(int pid);

// What the processes that can be seen use, read from /proc once: the files
// they hold open and the folders they work in, by device and inode, so that a
// file counts under any of its paths (a temporary folder reached through a
// link, a path with a trailing '/').
class ProcessFileUse {
 public:
  static ProcessFileUse Scan();
  bool HasOpen(dev_t device, ino_t inode) const { return open_.contains({device, inode}); }
  bool WorksIn(dev_t device, ino_t inode) const { return working_.contains({device, inode}); }

 private:
  std::set<std::pair<dev_t, ino_t>> open_;
  std::set<std::pair<dev_t, ino_t>> working_;
};


// Full path of the running executable; empty when it cannot be read.
std::string OwnExecutablePath();

}  // namespace vel::platform
