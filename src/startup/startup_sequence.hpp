#pragma once

#include <boost/asio/awaitable.hpp>

#include "startup/options.hpp"
#include "support/error.hpp"

namespace velmor::startup {

// The daemon mode: the start-up sequence, then the run slots until they end.
boost::asio::awaitable<support::Status> run_daemon(Args args);

}  // namespace velmor::startup
