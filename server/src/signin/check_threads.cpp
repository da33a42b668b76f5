#include "signin/check_threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace kx {
namespace {

// setpriority's "process" on Linux is a thread id: it applies to that thread alone.
id_t this_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

bool lower_to_idle_priority() {
    // Nice 19 first, so that the thread is as low as nice goes should SCHED_IDLE be refused
    // (a seccomp policy, a kernel without it).
    ::setpriority(PRIO_PROCESS, this_thread_id(), 19);
#ifdef SCHED_IDLE
    sched_param param{};
    param.sched_priority = 0;
    return ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0;
#else
    return false;
#endif
}

ThreadPriority this_thread_priority() {
    ThreadPriority p;
    p.policy = ::sched_getscheduler(0);
    errno = 0;
    p.nice = ::getpriority(PRIO_PROCESS, this_thread_id());
    return p;
}

struct CheckThreads::Job {
    const std::function<bool()>& check;
    bool answer = false;
    std::exception_ptr failure;  // handed back to the caller, as if it had run the check itself
    bool done = false;
    std::condition_variable finished;
};

CheckThreads::CheckThreads(std::size_t count) {
    if (count == 0) count = 1;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
}

CheckThreads::~CheckThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

bool CheckThreads::run(const std::function<bool()>& check) {
    Job job{check};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    work_.notify_one();
    job.finished.wait(lock, [&] { return job.done; });
    if (job.failure) std::rethrow_exception(job.failure);
    return job.answer;
}

void CheckThreads::serve() {
    lower_to_idle_priority();
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to answer
        Job* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        bool answer = false;
        std::exception_ptr failure;
        try {
            answer = job->check();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        job->answer = answer;
        job->failure = failure;
        job->done = true;
        job->finished.notify_one();
    }
}

}  // namespace kx
