#include "support/allocator.hpp"

#include <malloc.h>

namespace velmor::support {

namespace {

// Blocks from here on are mapped on their own and unmapped when freed: request bodies and
// answers, a parsed document, a file's bytes.
constexpr int kMmapThreshold = 128 * 1024;
// Free memory at the top of a heap beyond this goes back at once.
constexpr int kTrimThreshold = 128 * 1024;
// The io threads and the blocking pools share these instead of one arena each.
constexpr int kArenas = 2;

}  // namespace

void return_freed_memory_promptly() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace velmor::support
