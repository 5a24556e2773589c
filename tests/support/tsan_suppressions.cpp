// Built into every test program. ThreadSanitizer does not model a stand-alone fence: Asio drops
// its last reference to a shared object with a release decrement followed by an acquire fence,
// which orders the object's destruction after every other holder's use, but the sanitizer
// reports that destruction as a race with the other holders' decrements. Only that pattern is
// silenced.

#include "support/sanitizer_build.hpp"

#if defined(VELMOR_TEST_TSAN)
// Read by the sanitizer's runtime at start-up, besides any file TSAN_OPTIONS names.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n";
}
#endif
