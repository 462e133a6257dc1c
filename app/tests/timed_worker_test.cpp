// The one timed worker behind the certificate checks: the result of work that
// ends in time, none after the limit while the abandoned work ends safely on
// its own and is joined, a failure for work that throws, a wait cut in slices that all
// run, pumping between, and threads kept for the next works.
#include "app/timed_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vel::app {
namespace {

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TimedWorker, ResultInTimeNoneAfterTheLimitFailureWhenTheWorkThrows) {
  struct Case {
    const char* what;
    std::function<uint32_t()> work;
    std::optional<uint32_t> limit_ms;
    std::optional<uint32_t> want;
  };
  // The work past the limit waits for a release that comes only after the
  // wait gave up, so no timing decides the outcome.
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> released = release->get_future().share();
  const Case cases[] = {
      {"ends in time", [] { return 7u; }, 10000, 7u},
      {"no limit", [] { return 0u; }, std::nullopt, 0u},
      {"throws", []() -> uint32_t { throw std::runtime_error("x"); }, 10000, kWorkerFailed},
      {"past the limit",
       [released, ended] {
         released.wait();
         *ended = true;
         return 5u;
       },
       50, std::nullopt},
  };
  const size_t threads = ThreadCount();
  for (const Case& c : cases) {
    WorkerWait wait;
    wait.limit_ms = c.limit_ms;
    EXPECT_EQ(RunTimedWorker(c.work, wait), c.want) << c.what;
  }
  release->set_value();
  // The abandoned thread is waited for, not left running: once joined, its
  // work has ended and no thread of it is left.
  JoinAbandonedWorkers();
  EXPECT_TRUE(*ended) << "the abandoned work ends on its own";
  // A joined thread may still be listed while the kernel finishes its exit.
  for (int i = 0; i < 200 && ThreadCount() != threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ThreadCount(), threads);
}

TEST(TimedWorker, EverySliceRunsAndTheWaitPumps) {
  int pumps = 0, slices = 0;
  WorkerWait wait;
  wait.limit_ms = 40;
  wait.slice_ms = 10;
  wait.pump = [&] { ++pumps; };
  wait.slice_done = [&] { ++slices; };
  EXPECT_EQ(RunTimedWorker([] { return 3u; }, wait), 3u);
  EXPECT_EQ(slices, 4) << "the slices after the end run too";
  EXPECT_GE(pumps, 4);
  // Without a limit the slices are not counted, only pumped.
  slices = 0;
  wait.limit_ms.reset();
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  wait.pump = [&] {
    if (++pumps == 10) go.set_value();
  };
  pumps = 0;
  EXPECT_EQ(RunTimedWorker([started] { started.wait(); return 4u; }, wait), 4u);
  EXPECT_GE(pumps, 10);
  EXPECT_EQ(slices, 0);
}

// A document of many signers asks for two works per signer: they run on
// threads kept from the works before, one new thread only while every kept
// one is busy (here: with work abandoned past its limit). Each work's own
// result comes back.
TEST(TimedWorker, WorksReuseTheThreadsOfEndedWorks) {
  JoinAbandonedWorkers();
  const size_t threads = ThreadCount();
  WorkerWait wait;
  wait.limit_ms = 10000;
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(RunTimedWorker([i] { return i; }, wait), i);
  EXPECT_EQ(ThreadCount(), threads + 1);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WorkerWait short_wait;
  short_wait.limit_ms = 20;
  EXPECT_EQ(RunTimedWorker([released] { released.wait(); return 1u; }, short_wait), std::nullopt);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(RunTimedWorker([i] { return i + 100; }, wait), i + 100);
  EXPECT_EQ(ThreadCount(), threads + 2);
  release.set_value();
  JoinAbandonedWorkers();
  for (int i = 0; i < 200 && ThreadCount() != threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace vel::app
