#pragma once

#include "support/error.hpp"

namespace velmor::support {

// Whether libcrypto and libssl load and hold every function the daemon calls into them. The
// libraries are tried in a forked child, so this process still maps neither before it first
// needs one. Fails with "cannot load <library>: <reason>" (or the missing function) naming the
// library; succeeds when the check itself cannot run (no process to spare). Call while the
// process has a single thread: the child uses the loader after fork.
Status check_openssl_libraries();

}  // namespace velmor::support
