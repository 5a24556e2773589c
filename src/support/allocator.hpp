#pragma once

// How the process's allocator gives memory back to the system.

namespace velmor::support {

// Makes memory that a burst of work took go back to the system once it is freed, for a daemon
// that idles for weeks after a burst: a fixed mmap threshold (glibc otherwise raises it after
// large blocks are freed, up to 32 MiB, and keeps later ones of that size on its heaps), a fixed
// trim threshold, and two arenas in place of eight per core (each thread's arena keeps what was
// freed in it). Set in the process itself: an environment variable would reach every child too.
// Call at process entry, while the process has one thread.
void return_freed_memory_promptly();

}  // namespace velmor::support
