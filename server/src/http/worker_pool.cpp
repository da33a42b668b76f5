/*
 * All threads share one locked queue: post adds a job and wakes one thread, which takes the
 * oldest.
 */
#include "http/worker_pool.h"

#include "process/thread_priority.h"

namespace kx {

WorkerPool::WorkerPool(std::size_t threads, int nice) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        threads_.emplace_back([this, nice] { run(nice); });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::run(int nice) {
    lower_this_thread(nice);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue after the wait means stopping_ is set; testing the queue, not the
            // flag, lets remaining jobs run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so other workers and post can go on.
        job();
    }
}

}  // namespace kx
