#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace velmor::startup {

// The main body: chooses the mode from the arguments and runs it. The value is the exit status
// when the body ended without an error of its own (0; or the parsers' 0 for help and 2 for a
// rejected command line, their text already printed); an error ends the process with status 1
// and the error report, written by the caller after the runtime has shut down. Either mode fails
// with the verdict of the OpenSSL check begun at entry when that finds a library missing.
boost::asio::awaitable<support::Result<int>> main_body(std::vector<std::string> arguments);

}  // namespace velmor::startup
