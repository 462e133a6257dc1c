// What presentation copies left by ended runs add to a start: the start's
// clearing with none, and with 100 of them, in one run.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/content_opener.h"
#include "bench/measure.h"
#include "platform/open_with.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

// Copies as runs that have ended leave them: made by a child that exits.
void LeaveCopies(int count) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::vector<uint8_t> bytes{'%', 'P', 'D', 'F'};
    uint32_t error = 0;
    for (int i = 0; i < count; ++i) platform::WritePrivateCopy(app::kContentPrefix, "tmpvr_umowa.pdf", bytes, &error);
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/startup_benchXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("TMPDIR", tmpl, 1);
  std::vector<double> empty, hundred;
  for (int round = 0; round < 7; ++round) {
    auto start = bench::Clock::now();
    app::RemoveAbandonedContentCopies();
    empty.push_back(bench::SecondsSince(start));
    LeaveCopies(100);
    start = bench::Clock::now();
    app::RemoveAbandonedContentCopies();
    hundred.push_back(bench::SecondsSince(start));
  }
  const size_t left = std::distance(fs::directory_iterator(tmpl), fs::directory_iterator());
  std::printf("start-up clearing of presentation copies (median of 7)\n");
  std::printf("  none left:             %8.4f s\n", bench::Median(empty));
  std::printf("  100 left by ended runs: %8.4f s (%zu left afterwards)\n", bench::Median(hundred), left);
  fs::remove_all(tmpl);
  return 0;
}
