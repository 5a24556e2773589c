#pragma once

// Blocking HTTPS GET of marketplace content (manifests into memory, plugin archives into a file),
// for callers on the source pool.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "capabilities/source_staging.hpp"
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

// As fetch_https, the body written to `file` as it arrives (emptied first, and again for each
// redirect's answer) instead of held: the download's memory does not follow the body's size.
support::Status fetch_https_to_file(const std::string& url, std::size_t limit,
                                    std::string_view too_large, capabilities::StagingFile& file,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmor::marketplaces
