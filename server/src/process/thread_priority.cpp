#include "process/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kx {

// setpriority's "process" on Linux is a thread id: it applies to that thread alone.
pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

ThreadPriority this_thread_priority() {
    ThreadPriority p;
    p.policy = ::sched_getscheduler(0);
    errno = 0;
    p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()));
    return p;
}

void lower_this_thread(int nice) {
    if (this_thread_priority().nice < nice)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()), nice);
}

bool lower_to_idle_priority() {
    // Nice 19 first, so that the thread is as low as nice goes should SCHED_IDLE be refused
    // (a seccomp policy, a kernel without it).
    lower_this_thread(19);
#ifdef SCHED_IDLE
    sched_param param{};
    param.sched_priority = 0;
    return ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0;
#else
    return false;
#endif
}

bool raise_to_lowest_realtime_priority() {
    sched_param param{};
    param.sched_priority = 1;
    // So that threads this one starts (a clock's, a pool's) never run at real-time unwatched.
    return ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace kx
