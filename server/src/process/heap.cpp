#include "process/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace kx::process {

void bound_heap_arenas() {
#ifdef __GLIBC__
    // Two arenas: the streaming threads' allocations are few and large (frames, encoder state),
    // so contention stays low while the memory they leave behind has few places to hide.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace kx::process
