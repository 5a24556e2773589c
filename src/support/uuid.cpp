/*
 * Reads, generates and prints UUIDs held as 16 bytes in the order they are written. Parsing picks
 * the text form by length alone, strips any wrapper and hands the digits to one shared reader.
 * Both generators fill all the bytes with randomness first, then overwrite the fixed fields.
 */
#include "support/uuid.hpp"

#include <chrono>

#include "support/random.hpp"

namespace velmor::support {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no length checks of its own: `text` must hold 36 characters when `hyphenated`, otherwise
// 32. Hyphens are expected before bytes 4, 6, 8 and 10, which are text offsets 8, 13, 18 and 23.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    // -1 marks a non-digit and must be caught before the shift, or it would corrupt the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, urn.size()) != urn) return std::nullopt;
      return parse_digits(text.substr(urn.size()), true);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  // The high nibble of byte 6 is the version and the top two bits of byte 8 are the variant: AB
  // becomes 4B, and FF becomes BF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::v7() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Most significant byte first, so comparing UUIDs byte by byte orders them by millisecond.
  // Within one millisecond the order is random.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x70);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 0x0f];
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace velmor::support
