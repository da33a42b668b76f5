// CPU priority of the calling thread alone (on Linux, nice and the scheduling policy are per
// thread). The server runs as a normal user, so it cannot raise the encoders or the game loop:
// it lowers the rest instead. Only the light threads that carry packets are raised, where the
// system permits it (core/realtime_threads.h).
#pragma once

namespace kx {

// How a thread runs: its scheduling policy and nice value.
struct ThreadPriority {
    int policy = 0;
    int nice = 0;
};

ThreadPriority this_thread_priority();
// Raises the calling thread's nice value to `nice` (never lowers it).
void lower_this_thread(int nice);
// Lowers the calling thread as far as the system allows; true when SCHED_IDLE was taken, false
// when only nice 19 (or nothing) was.
bool lower_to_idle_priority();

}  // namespace kx
