#pragma once

// Blocking HTTPS GET of marketplace content (manifests, plugin archives), for callers on the
// blocking pool.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::marketplaces {

// GET of `url` with its own client: the system trust store plus SSL_CERT_FILE / SSL_CERT_DIR;
// at most 5 redirects, each to an https address; the whole exchange bounded by `timeout`.
// A status from 400 to 599 fails with the client's status error. A body declared or received
// above `limit` bytes fails with `too_large` (exactly `limit` is accepted). Once the daemon's
// stop is asked it ends at once, failing with support::daemon_stopping_error().
support::Result<std::string> fetch_https(const std::string& url, std::size_t limit,
                                         std::string_view too_large,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmor::marketplaces
