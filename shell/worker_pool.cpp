#include "shell/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace vardel::shell {

namespace {

void run(WorkerPool::Job& job) {
  try {
    job();
  } catch (...) {
    // The job's own business: the worker carries on with the next one.
  }
}

WorkerPool::Options at_least_one_thread(WorkerPool::Options options) {
  options.max_threads = std::max<std::size_t>(options.max_threads, 1);
  return options;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(at_least_one_thread(options)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // From here on no thread leaves the list by itself: each one ends once the queue is
  // empty, and is joined here.
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(Job job) {
  std::unique_lock hold(lock_);
  // One thread per job that no idle thread will take, up to the bound.
  if (!stopping_ && queue_.size() >= idle_ && threads_.size() < options_.max_threads) {
    start_thread();  // when refused, the threads that exist take the job in turn
  }
  if (threads_.empty()) {
    hold.unlock();
    run(job);
    return;
  }
  queue_.push_back(std::move(job));
  hold.unlock();
  wake_.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard hold(lock_);
  return threads_.size();
}

bool WorkerPool::start_thread() {
  try {
    auto slot = threads_.emplace(threads_.end());
    try {
      // The thread first takes the lock, which the caller holds until the slot is filled.
      *slot = std::thread([this, slot] { work(slot); });
      return true;
    } catch (...) {
      threads_.erase(slot);
      throw;
    }
  } catch (const std::exception&) {
    return false;
  }
}

void WorkerPool::work(Threads::iterator self) {
  std::unique_lock hold(lock_);
  for (;;) {
    ++idle_;
    wake_.wait_for(hold, options_.idle_limit, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!queue_.empty()) {
      {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        run(job);
      }  // what the job holds goes with it, outside the lock
      hold.lock();
      continue;
    }
    if (stopping_) return;  // joined by the destructor
    // Idle for the whole limit: end now, and let the system take the stack back at
    // once rather than at some later join.
    self->detach();
    threads_.erase(self);
    return;
  }
}

}  // namespace vardel::shell
