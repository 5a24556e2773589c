#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::support {

// A 128-bit UUID. Always written hyphenated lower-case.
class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Reads the four standard text forms: hyphenated, 32 plain hex digits, braced hyphenated,
  // and "urn:uuid:" + hyphenated. Hex digits of either case. Anything else is absent.
  static std::optional<Uuid> parse(std::string_view text);

  // Version 4: 122 random bits from the OS. Aborts only if the OS cannot give randomness.
  static Uuid v4();
  // Version 7 (RFC 9562): 48-bit Unix milliseconds, then random bits from the OS.
  static Uuid v7();

  std::string to_string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velmor::support

template <>
struct std::hash<velmor::support::Uuid> {
  std::size_t operator()(const velmor::support::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
