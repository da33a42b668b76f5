// The server's heap over a long run. Every view pipeline brings streaming threads that come and
// go; glibc gives each new thread an arena of its own (up to eight per core) and keeps the
// freed memory of every arena for reuse, so after a day of connections the idle server would
// hold hundreds of megabytes it no longer uses.
#pragma once

namespace kx::process {

// Caps the number of malloc arenas, unless MALLOC_ARENA_MAX says otherwise. Call first thing in
// main(), before any thread starts: a thread keeps the arena it first allocated from.
void bound_heap_arenas();

// Hands the heap's free pages back to the system. Call after a pipeline has stopped.
void return_free_memory();

}  // namespace kx::process
