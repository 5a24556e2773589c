#pragma once

// A second reader of the management API's bodies, written apart from the one the daemon runs:
// the whole text is parsed into a document by the JSON library's lexer, then the record rules
// are walked over it. The fuzz target and the tests hold the daemon's reader to its answers. It
// keeps the whole text and every value, so it is for tests only.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "management/request_body.hpp"

namespace velmor::management::oracle {

// The answer to `body` for `record`, with the contract of management::read_body.
std::expected<nlohmann::json, Rejection> read_body(const RecordSpec& record, std::string_view body);

}  // namespace velmor::management::oracle
