#pragma once

// Where the daemon keeps its state: the per-installation data name and the Runtime Host state
// directory derived from it. Shared by start-up, the run loop and the capability store.

#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace velmor::support {

// The per-installation data name from VELMOR_DATA_NAME (default "VELMOR").
Result<std::string> data_name();

// The Runtime Host state directory: VELMOR_RUNTIME_STATE_DIR when set (must be absolute),
// else <user data directory>/<data name>/runtime-host. Nothing is created.
Result<std::filesystem::path> runtime_state_directory();

}  // namespace velmor::support
