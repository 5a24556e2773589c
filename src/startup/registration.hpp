#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "startup/options.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::startup {

// What the pairing mode prints. `bearer` is the host credential: it goes to standard output in
// the final line and nowhere else.
struct RegistrationOutput {
  support::Uuid host_id;
  std::string bearer;
  std::filesystem::path storage_directory;
  std::optional<std::string> name;
};

// Bounds of the two server exchanges; tests shorten them.
struct RegistrationBounds {
  std::chrono::milliseconds request_timeout{60'000};
  std::size_t max_response_bytes = 64 * 1024;
};

// The printed line: compact JSON with host_id, bearer, storage_directory and name (left out
// when absent), in that order, followed by a line feed. The storage directory must be valid
// UTF-8 (register_host checks it).
std::string format_registration_output(const RegistrationOutput& output);

// The pairing flow without the printing: loads or creates the host profile under its lock
// (held until the flow returns), and when there is no stored credential or `reauthorize` is
// set, exchanges the user session for a pairing code and redeems it with the profile's host
// identity. Every path is checked before the first request. Waiting for the lock blocks the
// calling thread.
boost::asio::awaitable<support::Result<RegistrationOutput>> register_host(
    RegistrationArgs args, RegistrationBounds bounds = {});

// The pairing mode: pairs this machine with the platform for one user, keeps the host profile
// and prints the host identity as one JSON line on standard output.
boost::asio::awaitable<support::Status> run_registration(RegistrationArgs args);

}  // namespace velmor::startup
