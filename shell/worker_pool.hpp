#pragma once
// The program's one pool of worker threads for blocking work: every command call of
// every transport (the window, --stdio, the page server, the tray) runs as one job on it,
// handed in by the command service (command_service.hpp).
//
// - Jobs start in the order they were handed in (one first-in-first-out queue).
// - At most `max_threads` run at once; a job waits only while that many others run.
// - Threads start when jobs need them, not before. A thread left idle for
//   `idle_limit` ends and frees its stack at once: after a burst the process shrinks
//   back instead of keeping every thread the burst made.
// - When no thread can be made (the system's limit), the threads that exist take the
//   job in turn; with none at all, the caller runs it itself. No job is ever dropped.
// - Destruction runs every job still queued, then joins the threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vardel::shell {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle_limit = std::chrono::seconds(5);
  };

  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues the job; starts a thread for it when every running one is busy and the
  // bound allows. A job should not throw: what it throws is dropped with it.
  void submit(Job job);

  // How many worker threads there are now, busy or idle.
  std::size_t threads() const;
  std::size_t max_threads() const { return options_.max_threads; }

 private:
  using Threads = std::list<std::thread>;

  // Starts one more thread; false when the system refuses one. The lock is held.
  bool start_thread();
  void work(Threads::iterator self);

  const Options options_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  Threads threads_;       // a thread that ends on idle removes itself
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace vardel::shell
