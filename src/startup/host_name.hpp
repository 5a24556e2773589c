#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::startup {

// A display name given by the user: trimmed of Unicode white space, 1 to 255 characters, no
// control characters. Fails with "Host name must contain 1–255 characters without control
// characters".
support::Result<std::string> parse_host_name(std::string_view text);

// `name` cut to the length its operating-system label leaves, followed by that label
// ("windows", "macos", "linux"; any other OS name: the first 255 characters, no label).
std::string machine_name(std::string_view name, std::string_view os_name);

// The display name: the explicit name when it is valid (absent when it is not), else the system
// host name with this platform's label, absent when that is unavailable or invalid.
std::optional<std::string> host_name(const std::optional<std::string>& explicit_name);

}  // namespace velmor::startup
