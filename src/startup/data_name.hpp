#pragma once

// The data name and state directory live in the support layer, so that the run loop and the
// capability store can use them without depending on start-up.

#include "support/state_dir.hpp"

namespace velmor::startup {

using support::data_name;
using support::runtime_state_directory;

}  // namespace velmor::startup
