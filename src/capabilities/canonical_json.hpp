#pragma once

// The canonical JSON form of capability content: object members in ascending byte order of their
// keys, no whitespace, integers as plain digits and other numbers in their shortest round-trip
// form. Two equal values always give the same bytes, so the form can be digested and stored
// under its digest.

#include <string>

#include <nlohmann/json.hpp>

namespace velmor::capabilities {

// Appends the canonical form of `value` to `out`.
void canonical_json_bytes(const nlohmann::json& value, std::string& out);

// Lower-case hexadecimal SHA-256 of the canonical form (64 characters).
std::string connector_content_digest(const nlohmann::json& value);

}  // namespace velmor::capabilities
