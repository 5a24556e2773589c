/*
 * Turns a run input into JSON through the variants' wire descriptions.
 */
#include "protocol/run_input.hpp"

namespace velmor::protocol {

nlohmann::json write_run_input_value(const RunInput& input) { return wire::write_value(input); }

}  // namespace velmor::protocol
