#include "shell/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#endif

#include "tests/support/naming.hpp"
#include "tests/support/waiting.hpp"

namespace vardel::shell {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Holds the jobs that pass it until it opens. Declared before the pool, so that it
// outlives the pool's last job.
// A gate that jobs wait at until the test opens it. A mutex and a condition variable
// rather than std::latch: the MinGW build's atomic waits can miss a wake-up, and the
// waiting job then never ends.
class Gate {
 public:
  void open() {
    {
      std::lock_guard hold(lock_);
      opened_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [this] { return opened_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool opened_ = false;
};

void raise_to(std::atomic<std::size_t>& most, std::size_t value) {
  std::size_t seen = most.load();
  while (seen < value && !most.compare_exchange_weak(seen, value)) {
  }
}

#if defined(__linux__)
// The threads of this process as the system counts them.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    count += entry.is_directory() ? 1 : 0;
  }
  return count;
}
#endif

TEST(WorkerPool, OffersSixtyFourThreadsUnlessToldOtherwise) {
  EXPECT_EQ(WorkerPool{}.max_threads(), 64u);
  EXPECT_EQ(WorkerPool{WorkerPool::Options{.max_threads = 0}}.max_threads(), 1u);
}

TEST(WorkerPool, WithOneThreadJobsRunInTheOrderTheyCame) {
  Gate gate;
  std::vector<int> order;  // touched by the one worker only, until it is joined
  {
    WorkerPool pool{WorkerPool::Options{.max_threads = 1}};
    pool.submit([&] { gate.pass(); });  // the rest queue behind this one
    for (int i = 0; i < 500; ++i) pool.submit([&order, i] { order.push_back(i); });
    gate.open();
  }
  std::vector<int> expected(500);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

struct BoundCase {
  const char* label;
  std::size_t max_threads;
};

class WorkerPoolBound : public ::testing::TestWithParam<BoundCase> {};

// As many jobs as threads hold their threads; three times as many more wait in the
// queue instead of getting threads of their own, and all run once the first ones end.
TEST_P(WorkerPoolBound, NoMoreThreadsThanTheBoundAndTheRestWaitTheirTurn) {
  const std::size_t bound = GetParam().max_threads;
#if defined(__linux__)
  const std::size_t threads_before = threads_of_this_process();
#endif
  Gate gate;
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> most_running{0};
  std::atomic<std::size_t> finished{0};
  WorkerPool pool{WorkerPool::Options{.max_threads = bound}};
  auto job = [&] {
    raise_to(most_running, ++running);
    gate.pass();
    --running;
    ++finished;
  };
  for (std::size_t i = 0; i < bound; ++i) pool.submit(job);
  ASSERT_TRUE(eventually([&] { return running.load() == bound; })) << running.load() << " of " << bound;
  for (std::size_t i = 0; i < 3 * bound; ++i) pool.submit(job);

  EXPECT_EQ(pool.threads(), bound);
#if defined(__linux__)
  EXPECT_LE(threads_of_this_process(), threads_before + bound);
#endif
  EXPECT_EQ(finished.load(), 0u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished.load() == 4 * bound; })) << finished.load();
  EXPECT_EQ(most_running.load(), bound);
  EXPECT_EQ(pool.threads(), bound);
}

INSTANTIATE_TEST_SUITE_P(Bounds, WorkerPoolBound,
                         ::testing::Values(BoundCase{"one thread", 1}, BoundCase{"four threads", 4},
                                           BoundCase{"sixty four threads", 64}),
                         test_support::CaseLabel{});

TEST(WorkerPool, ASlowJobHoldsUpNoOtherWhileThreadsAreFree) {
  Gate slow;
  std::atomic<bool> quick_done{false};
  WorkerPool pool;
  pool.submit([&] { slow.pass(); });
  pool.submit([&] { quick_done = true; });
  EXPECT_TRUE(eventually([&] { return quick_done.load(); }));
  slow.open();
}

// Eight threads hand in 2 000 jobs each, as fast as they can: every job runs exactly
// once, and never on more threads than the bound.
TEST(WorkerPool, NoJobIsLostInABurstFromManyThreads) {
  constexpr std::size_t kSubmitters = 8;
  constexpr std::size_t kEach = 2000;
  std::vector<std::atomic<int>> runs(kSubmitters * kEach);
  std::atomic<std::size_t> most_threads{0};
  {
    WorkerPool pool;
    std::vector<std::thread> submitters;
    for (std::size_t s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (std::size_t i = 0; i < kEach; ++i) {
          pool.submit([&, job = s * kEach + i] {
            ++runs[job];
            raise_to(most_threads, pool.threads());
          });
        }
      });
    }
    for (auto& submitter : submitters) submitter.join();
  }
  EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& count) { return count.load() == 1; }));
  EXPECT_GE(most_threads.load(), 1u);
  EXPECT_LE(most_threads.load(), 64u);
}

// Two jobs hold the pool's two threads while fifty more wait; the pool goes as soon as
// the gate opens, and runs every waiting job before it is gone.
TEST(WorkerPool, DestructionRunsEveryQueuedJobThenJoinsItsThreads) {
#if defined(__linux__)
  const std::size_t threads_before = threads_of_this_process();
#endif
  Gate gate;
  std::atomic<int> ran{0};
  auto pool = std::make_unique<WorkerPool>(WorkerPool::Options{.max_threads = 2});
  for (int i = 0; i < 2; ++i) {
    pool->submit([&] {
      gate.pass();
      ++ran;
    });
  }
  for (int i = 0; i < 50; ++i) pool->submit([&] { ++ran; });
  EXPECT_EQ(pool->threads(), 2u);
  gate.open();
  pool.reset();
  EXPECT_EQ(ran.load(), 52);
#if defined(__linux__)
  // Joined threads may stay listed until the system has taken them down.
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= threads_before; }));
#endif
}

TEST(WorkerPool, ThreadsLeftIdleEndAndTheNextJobStartsOneAnew) {
#if defined(__linux__)
  const std::size_t threads_before = threads_of_this_process();
#endif
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<bool> later_job_ran{false};
  WorkerPool pool{WorkerPool::Options{.max_threads = 8, .idle_limit = 50ms}};
  for (int i = 0; i < 8; ++i) {
    pool.submit([&] {
      ++running;
      gate.pass();
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 8; }));
  EXPECT_EQ(pool.threads(), 8u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << pool.threads();
#if defined(__linux__)
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= threads_before; }))
      << threads_of_this_process() << " threads, " << threads_before << " before the pool";
#endif
  pool.submit([&] { later_job_ran = true; });
  EXPECT_TRUE(eventually([&] { return later_job_ran.load(); }));
}

#if defined(__linux__)
// Leaves this process room for small allocations but none for another thread's stack:
// the address space may grow by half a default stack.
bool refuse_new_thread_stacks() {
  pthread_attr_t defaults;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&defaults) != 0) return false;
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_destroy(&defaults);
  std::size_t pages = 0;
  if (!(std::ifstream("/proc/self/statm") >> pages)) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + stack / 2;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Exit codes of the cases below, run in a child process of their own.
enum Outcome : int { kAsExpected = 0, kWrongThread = 1, kNoLimit = 2, kThreadStarted = 3, kJobLost = 4 };

// With no thread to be had and none in the pool, the caller runs the job itself.
int submit_when_no_thread_can_start() {
  if (!refuse_new_thread_stacks()) return kNoLimit;
  {
    std::thread probe;
    try {
      probe = std::thread([] {});
      probe.join();
      return kNoLimit;  // the limit does not stop threads here
    } catch (const std::system_error&) {
    }
  }
  WorkerPool pool;
  std::thread::id ran_on;
  pool.submit([&] { ran_on = std::this_thread::get_id(); });
  if (pool.threads() != 0) return kThreadStarted;
  return ran_on == std::this_thread::get_id() ? kAsExpected : kWrongThread;
}

// With one thread in the pool and no other to be had, that thread runs every job.
int submit_when_only_one_thread_exists() {
  Gate gate;
  Gate started;
  std::thread::id worker;
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  std::size_t threads = 0;
  {
    WorkerPool pool;
    pool.submit([&] {
      auto warm = std::make_unique<char[]>(4096);  // this thread's allocator is set up before the limit
      worker = std::this_thread::get_id();
      started.open();
      gate.pass();
      ++ran;
    });
    started.pass();
    if (!refuse_new_thread_stacks()) return kNoLimit;
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        if (std::this_thread::get_id() != worker) ++elsewhere;
        ++ran;
      });
    }
    threads = pool.threads();
    gate.open();
  }
  if (threads != 1) return kThreadStarted;
  if (ran.load() != 21) return kJobLost;
  return elsewhere.load() == 0 ? kAsExpected : kWrongThread;
}

// A real limit of the system, set in a child process: the address space is capped just
// above what the process already uses.
TEST(WorkerPoolDeathTest, WithoutAThreadToBeHadTheCallerRunsTheJob) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(submit_when_no_thread_can_start()), ::testing::ExitedWithCode(kAsExpected), "");
}

TEST(WorkerPoolDeathTest, WithoutAThreadToBeHadTheExistingOnesTakeTheJobs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(submit_when_only_one_thread_exists()), ::testing::ExitedWithCode(kAsExpected), "");
}
#endif

}  // namespace
}  // namespace vardel::shell
