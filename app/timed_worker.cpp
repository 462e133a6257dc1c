#include "app/timed_worker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vel::app {
namespace {

constexpr auto kPumpEvery = std::chrono::milliseconds(50);

// What the worker and the waiter share; the worker keeps it alive after an
// abandoned wait.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  uint32_t result = kWorkerFailed;
};

// The threads that run the works, kept for the next work once theirs has
// ended: starting a thread costs more than checking a signature, and a
// document of many signers asks for two works per signer. A thread is
// started only when none is idle, so there are never more than the works
// that ran at once, an abandoned one among them until it ends. All are
// joined before the process ends, so that none runs on while the process
// tears down what it uses.
class WorkerThreads {
 public:
  static WorkerThreads& Get() { return *Pool(); }
  ~WorkerThreads() { JoinAll(); }

  // Runs `work` and then `then` on a thread of the pool; the thread is free
  // for the next work before `then` runs, so that a caller told by `then`
  // that its work ended finds it idle. Throws std::system_error when a
  // thread is needed and cannot be started.
  void Run(std::function<void()> work, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    // Every queued work has a thread of its own: an idle one, or a new one.
    if (idle_ > 0)
      --idle_;
    else
      threads_.emplace_back([this] { Loop(); });
    jobs_.push_back({std::move(work), std::move(then)});
    wake_.notify_one();
  }

  // Lets every queued and running work end, then ends and joins every thread.
  void JoinAll() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      all.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : all) t.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    idle_ = 0;
  }

 private:
  struct Job {
    std::function<void()> work, then;
  };

  // A new thread is started for a work (not idle); after each it is.
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, with nothing left to run
      Job job = std::move(jobs_.front());
      jobs_.erase(jobs_.begin());
      lock.unlock();
      job.work();
      lock.lock();
      ++idle_;
      lock.unlock();
      job.then();
      lock.lock();
    }
  }

  // The pool of this process. A child forked while the pool had threads
  // inherits its lock and condition in whatever state those threads left them,
  // and none of the threads: waking one there never returns. The child gets
  // a pool of its own and leaves the copy untouched.
  static std::unique_ptr<WorkerThreads>& Pool() {
    static std::unique_ptr<WorkerThreads> pool = [] {
      ::pthread_atfork(nullptr, nullptr, [] {
        (void)Pool().release();
        Pool() = std::make_unique<WorkerThreads>();
      });
      return std::make_unique<WorkerThreads>();
    }();
    return pool;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::optional<uint32_t> RunTimedWorker(std::function<uint32_t()> work, const WorkerWait& wait) {
  auto state = std::make_shared<WorkerState>();
  try {
    auto result = std::make_shared<uint32_t>(kWorkerFailed);
    WorkerThreads::Get().Run(
        [result, work = std::move(work)] {
          try {
            *result = work();
          } catch (...) {
            *result = kWorkerFailed;
          }
        },
        [state, result] {
          std::lock_guard lock(state->mutex);
          state->result = *result;
          state->done = true;
          state->done_cv.notify_all();
        });
  } catch (const std::system_error&) {
    return kWorkerFailed;  // no thread: nothing was done
  }
  const std::optional<uint32_t> limit = wait.limit_ms;
  const uint32_t slice = limit ? std::max<uint32_t>(wait.slice_ms == 0 ? *limit : wait.slice_ms, 1) : 0;
  const uint32_t slices = limit ? std::max<uint32_t>(*limit / slice, 1) : 0;
  for (uint32_t i = 0; !limit || i < slices; ++i) {
    const auto now = std::chrono::steady_clock::now();
    // Without a limit the slice is only the pump's beat.
    const auto slice_end = limit ? now + std::chrono::milliseconds(slice) : now + kPumpEvery;
    for (;;) {
      if (wait.pump) wait.pump();
      std::unique_lock lock(state->mutex);
      const auto at = std::chrono::steady_clock::now();
      if (state->done || at >= slice_end) break;
      const auto until = wait.pump ? std::min(slice_end, at + kPumpEvery) : slice_end;
      state->done_cv.wait_until(lock, until, [&] { return state->done; });
    }
    if (limit && wait.slice_done) wait.slice_done();
    if (!limit) {
      std::lock_guard lock(state->mutex);
      if (state->done) break;
    }
  }
  std::optional<uint32_t> result;
  {
    std::lock_guard lock(state->mutex);
    if (state->done) result = state->result;
  }
  // Abandoned, the work runs on to its end on its thread, which the state
  // it shares keeps safe.
  return result;
}

void JoinAbandonedWorkers() { WorkerThreads::Get().JoinAll(); }

}  // namespace vel::app
