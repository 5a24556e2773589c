#pragma once

#include "support/error.hpp"

namespace velmor::support {

// Whether libcrypto and libssl load and hold every function the daemon calls into them, tried in
// a forked child so that this process still maps neither before it first needs one. The check
// runs beside the start: begin it while the process has a single thread (the child uses the
// loader after fork) and take its verdict before the first digest, TLS connection or pairing.
void begin_openssl_check();

// The verdict of the check begun above, waited for on the first call and kept. Fails with
// "cannot load <library>: <reason>" (or the missing function) naming the library; succeeds when
// no check was begun or the check itself could not run (no pipe or process to spare).
Status openssl_check_verdict();

}  // namespace velmor::support
