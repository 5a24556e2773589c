#pragma once

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace velmor::startup {

// The per-installation data name from VELMOR_DATA_NAME (default "VELMOR").
support::Result<std::string> data_name();

// The Runtime Host state directory: VELMOR_RUNTIME_STATE_DIR when set (must be absolute),
// else <user data directory>/<data name>/runtime-host. Nothing is created.
support::Result<std::filesystem::path> runtime_state_directory();

}  // namespace velmor::startup
