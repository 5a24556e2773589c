/*
 * Turns JSON values into typed ones, or into errors that share one wording. Each reader checks the
 * value's kind before extracting it, so a mismatch becomes a returned error rather than a library
 * exception. The wrong kind gives "invalid type", while the right kind with unusable content gives
 * "invalid value"; both name the found value through describe.
 */
#include "runs/record_json.hpp"

#include "protocol/wire.hpp"

namespace velmor::runs::record_json {

using nlohmann::json;
using support::Error;

support::Result<json> parse(std::string_view text) {
  return protocol::wire::parse_value(text, protocol::wire::RepeatedKeys::refuse);
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // For a string, dump already adds the double quotes and escapes, so no backticks are put
      // around it.
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const json& value, std::string_view expected) {
  return Error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name) {
  return Error("missing field `" + std::string(name) + "`");
}

support::Result<support::Uuid> read_uuid(const json& value) {
  if (!value.is_string()) return support::fail(invalid_type(value, "a formatted UUID string"));
  const auto& text = value.get_ref<const std::string&>();
  auto id = support::Uuid::parse(text);
  if (!id) {
    return support::fail(
        Error("invalid value: " + describe(value) + ", expected a formatted UUID string"));
  }
  return *id;
}

support::Result<std::uint64_t> read_u64(const json& value) {
  // Unsigned values are taken first because those above the signed 64-bit maximum would not
  // survive the signed read below. The signed branch accepts values such as 5 stored as a signed
  // integer.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // Only negative integers get here: -1 gives "invalid value: integer `-1`, expected u64", whereas
  // 1.5 falls through to "invalid type".
  if (value.is_number_integer()) {
    return support::fail(Error("invalid value: " + describe(value) + ", expected u64"));
  }
  return support::fail(invalid_type(value, "u64"));
}

support::Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return support::fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace velmor::runs::record_json
