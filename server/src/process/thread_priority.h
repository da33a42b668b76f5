// CPU priority of the calling thread alone (on Linux, nice and the scheduling policy are per
// thread). The server runs as a normal user, so it cannot raise the encoders or the game loop:
// it lowers the rest instead. Only the light threads that carry packets are raised, where the
// system permits it (process/realtime_threads.h).
#pragma once

#include <sys/types.h>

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
// Raises the calling thread to the lowest real-time priority (SCHED_RR 1); threads it starts
// begin at normal priority. False when the system refuses (no permission).
bool raise_to_lowest_realtime_priority();
// The calling thread's kernel id, by which other threads of the process can name it.
pid_t this_thread_id();

}  // namespace kx
