// Helper programs that must not outlive the program that started them.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing/test_support.h"

namespace vel::platform {
namespace {

// Whether `pid` still runs (neither gone nor ended and waiting to be collected).
bool Runs(int pid) {
  const std::string stat = test::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

struct StartCase {
  const char* program;
  bool starts;
};
constexpr StartCase kStartCases[] = {
    {"true", true},                           // found on the search path
    {"/bin/true", true},                      // by its path
    {"vel-no-such-program-here", false},      // on no path
    {"/nonexistent/folder/VelSWait", false},  // no such file
    {"/etc/hostname", false},                 // not a program
};

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(StartHelperProgram, ReportsAProgramThatCannotStart) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.program);
    const int pid = StartHelperProgram(c.program);
    EXPECT_EQ(pid > 0, c.starts);
    if (pid > 0) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// The program that started a helper is killed: the helper ends with it,
// without anybody telling it to.
TEST(StartHelperProgram, TheHelperEndsWhenItsStarterIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(report[0]);
    const int helper = StartHelperProgram("sleep", {"60"});
    if (::write(report[1], &helper, sizeof helper) != sizeof helper) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  int helper = 0;
  ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report[0]);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(Runs(helper));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    gone = !Runs(helper);
    if (!gone) ::usleep(50000);
  }
  if (!gone) ::kill(helper, SIGKILL);
  EXPECT_TRUE(gone) << "the helper outlived its starter";
}

// A program left to run on its own: it is reported as the helper is, runs on
// after the call, and neither a child nor a thread of this process is left
// to wait for it.
TEST(StartDetachedProgram, LeavesNothingOfThisProcessToWaitForIt) {
  const size_t threads = ThreadCount();
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(StartDetachedProgram(c.program) > 0, c.starts);
  }
  const int pid = StartDetachedProgram("sleep", {"60"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Runs(pid));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(ThreadCount(), threads);
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vel::platform
