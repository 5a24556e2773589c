/*
 * Writes the candidate as a JSON value and reads the receipt from response text.
 */
#include "protocol/terminal_records.hpp"

namespace velmor::protocol {

nlohmann::json write_terminal_candidate(const TerminalCandidate& candidate) {
  return wire::write_value(candidate);
}

support::Result<TerminalReceipt> read_terminal_receipt(std::string_view body) {
  return wire::read_text<TerminalReceipt>(body);
}

}  // namespace velmor::protocol
