// Helper programs that must not outlive the program that started them.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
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

TEST(StartHelperProgram, ReportsAProgramThatCannotStart) {
  struct Case {
    const char* program;
    bool starts;
  } cases[] = {
      {"true", true},                                // found on the search path
      {"/bin/true", true},                           // by its path
      {"vel-no-such-program-here", false},           // on no path
      {"/nonexistent/folder/VelSWait", false},       // no such file
      {"/etc/hostname", false},                      // not a program
  };
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace vel::platform
