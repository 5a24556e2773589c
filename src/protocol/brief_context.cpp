/*
 * Turns a brief into JSON or text by handing the whole variant to `wire`.
 */
#include "protocol/brief_context.hpp"

namespace velmor::protocol {

nlohmann::json write_brief_value(const RunBriefContext& brief) { return wire::write_value(brief); }

std::string write_brief_text(const RunBriefContext& brief) { return wire::write_text(brief); }

}  // namespace velmor::protocol
