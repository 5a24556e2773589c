// Built into every test program: what ThreadSanitizer is told at start-up, besides anything
// TSAN_OPTIONS says.

#include "support/sanitizer_build.hpp"

#if defined(VELMOR_TEST_TSAN)
// The sanitizer does not model a stand-alone fence: Asio drops its last reference to a shared
// object with a release decrement followed by an acquire fence, which orders the object's
// destruction after every other holder's use, but the sanitizer reports that destruction as a
// race with the other holders' decrements. Only that pattern is silenced.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n";
}

// A few tests fork the test program to leave behind what a killed daemon leaves, and the child
// runs a runtime of its own. By then the process has threads (the spawner's, for one), and the
// sanitizer would end such a child at its first thread. It takes its own locks around the fork,
// and the daemon's code finds its way in a forked child already (the spawner starts anew there),
// so the child is let run.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
