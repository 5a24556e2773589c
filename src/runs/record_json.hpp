#pragma once

// Reading helpers for the daemon's own JSON files (terminal records, artifact manifests):
// text parsing that refuses repeated keys, and the shared wording of record errors.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs::record_json {

// Parses one JSON value by the strict reader's rules (white space around it allowed, nothing
// else after it). A key repeated within one object fails with "duplicate field `<key>`".
support::Result<nlohmann::json> parse(std::string_view text);

// How a found value is named in "invalid type" errors: `string "x"`, `integer `3``, `map`, ...
std::string describe(const nlohmann::json& value);

support::Error invalid_type(const nlohmann::json& value, std::string_view expected);
support::Error missing_field(std::string_view name);

// A UUID in one of its text forms; anything else: invalid type / value expecting
// "a formatted UUID string".
support::Result<support::Uuid> read_uuid(const nlohmann::json& value);

// An unsigned 64-bit integer; anything else: invalid type expecting "u64".
support::Result<std::uint64_t> read_u64(const nlohmann::json& value);

// A string; anything else: invalid type expecting "a string".
support::Result<std::string> read_string(const nlohmann::json& value);

}  // namespace velmor::runs::record_json
