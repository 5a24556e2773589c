/*
 * Writes a JSON value as one fixed byte sequence and hashes it. A recursive walk appends each part
 * to a single string; strings and keys go through the wire escaper, and floats through a layout
 * routine of their own. The digest covers exactly those bytes, so a change to spacing, escaping or
 * number layout changes the digest of content that is itself unchanged.
 */
#include "capabilities/canonical_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "protocol/wire.hpp"
#include "support/digest.hpp"

namespace velmor::capabilities {
namespace {

// The shortest digits that read back to `value`, laid out with a decimal point or an exponent:
// 1.0, 0.25, 1e21, 1.5e-7.
void append_float(std::string& out, double value) {
  // JSON has no infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // 64 bytes are ample: the shortest scientific form of a double takes at most 24 characters.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // `point` is where the decimal point falls among the digits. 1500.0 gives digits 15 and point 4,
  // so two zeros and `.0` follow; 0.00025 gives 25 and -3, so `0.000` comes first; 1e16 gives 1
  // and 17, past the limit, and takes an exponent.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

}  // namespace

void canonical_json_bytes(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      // nlohmann::json keeps object members ordered by std::less<std::string>, which compares
      // as unsigned bytes.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        protocol::wire::append_escaped(out, key);
        out += ':';
        canonical_json_bytes(member, out);
      }
      out += '}';
      break;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        canonical_json_bytes(element, out);
      }
      out += ']';
      break;
    }
    case Type::string:
      protocol::wire::append_escaped(out, value.get_ref<const std::string&>());
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    // Signed and unsigned are read apart because each holds values the other cannot: -1, or
    // 18446744073709551615.
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float:
      append_float(out, value.get<double>());
      break;
    // Binary and discarded values have no JSON text of their own, so they come out as null.
    case Type::binary:
    case Type::discarded:
    case Type::null:
      out += "null";
      break;
  }
}

std::string connector_content_digest(const nlohmann::json& value) {
  std::string bytes;
  canonical_json_bytes(value, bytes);
  return support::sha256_hex(bytes);
}

}  // namespace velmor::capabilities
