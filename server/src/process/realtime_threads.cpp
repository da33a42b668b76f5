#include "process/realtime_threads.h"

#include <sched.h>
#include <time.h>

#include "process/thread_priority.h"

namespace kx {
namespace {

// The kernel's clock id for one thread's CPU time (what pthread_getcpuclockid builds), made
// from a thread id so that another thread of this process can read it.
clockid_t thread_cpu_clock(pid_t tid) {
    constexpr clockid_t kSched = 2, kPerThread = 4;
    return static_cast<clockid_t>((~static_cast<unsigned>(tid)) << 3) | kSched | kPerThread;
}

bool is_realtime(int policy) {
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

}  // namespace

RealtimeThreads::System RealtimeThreads::linux_system() {
    System s;
    s.raise_this_thread = raise_to_lowest_realtime_priority;
    s.this_thread_id = this_thread_id;
    s.cpu_ns = [](pid_t tid) -> std::optional<std::int64_t> {
        timespec ts{};
        if (::clock_gettime(thread_cpu_clock(tid), &ts) != 0) return std::nullopt;
        return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    };
    s.lower = [](pid_t tid) {
        // The id may have passed to a thread that never was real-time (an idle-priority one
        // among them): only a real-time one is changed.
        if (!is_realtime(::sched_getscheduler(tid))) return;
        sched_param param{};
        ::sched_setscheduler(tid, SCHED_OTHER, &param);
    };
    return s;
}

RealtimeThreads::RealtimeThreads(System system, double max_share)
    : system_(std::move(system)), max_share_(max_share) {}

bool RealtimeThreads::enroll_this_thread() {
    const pid_t tid = system_.this_thread_id();
    std::lock_guard lock(mutex_);
    if (refused_) return false;
    if (cpu_at_last_check_.count(tid)) return true;
    if (!system_.raise_this_thread()) {
        refused_ = true;
        return false;
    }
    cpu_at_last_check_[tid] = system_.cpu_ns(tid).value_or(0);
    return true;
}

bool RealtimeThreads::enroll_this_thread_once() {
    const pid_t tid = system_.this_thread_id();
    {
        std::lock_guard lock(mutex_);
        if (!enrolled_once_.insert(tid).second) return !refused_ && cpu_at_last_check_.count(tid);
    }
    return enroll_this_thread();
}

void RealtimeThreads::leave_this_thread() {
    const pid_t tid = system_.this_thread_id();
    std::lock_guard lock(mutex_);
    if (cpu_at_last_check_.erase(tid)) system_.lower(tid);
}

std::vector<RealtimeThreads::Lowered> RealtimeThreads::check(std::chrono::nanoseconds elapsed) {
    std::vector<Lowered> lowered;
    if (elapsed.count() <= 0) return lowered;
    std::lock_guard lock(mutex_);
    // A thread id is used again once its thread has ended.
    std::erase_if(enrolled_once_, [this](pid_t tid) { return !system_.cpu_ns(tid); });
    for (auto it = cpu_at_last_check_.begin(); it != cpu_at_last_check_.end();) {
        const std::optional<std::int64_t> now = system_.cpu_ns(it->first);
        if (!now) {
            it = cpu_at_last_check_.erase(it);
            continue;
        }
        const double share = static_cast<double>(*now - it->second) / elapsed.count();
        if (share > max_share_) {
            system_.lower(it->first);
            lowered.push_back({it->first, share});
            it = cpu_at_last_check_.erase(it);
            continue;
        }
        it->second = *now;
        ++it;
    }
    return lowered;
}

std::size_t RealtimeThreads::watched() const {
    std::lock_guard lock(mutex_);
    return cpu_at_last_check_.size();
}

bool RealtimeThreads::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace kx
