#pragma once

// Work that runs beside the daemon's main work and must neither hold its end up nor lose a
// failure of its own.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "support/error.hpp"

namespace velmor::startup {

// `main` with `side` beside it: ends with `main`'s result (or its exception) once `side` has ended
// too, dropping `side` where it stands if it is still running. `side` ending first changes
// nothing, unless it ended by an exception: that is logged when it happens (as an error under
// `side_work`), and ends the pair as its error when `main` ends without one.
boost::asio::awaitable<support::Status> beside(boost::asio::awaitable<support::Status> main,
                                               boost::asio::awaitable<void> side,
                                               std::string side_work);

}  // namespace velmor::startup
