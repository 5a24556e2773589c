#pragma once

#include <boost/asio/awaitable.hpp>

#include "startup/options.hpp"
#include "support/error.hpp"

namespace velmor::startup {

// The pairing mode: pairs this machine with the platform for one user, keeps the host profile
// and prints the host identity as one JSON line on standard output.
boost::asio::awaitable<support::Status> run_registration(RegistrationArgs args);

}  // namespace velmor::startup
