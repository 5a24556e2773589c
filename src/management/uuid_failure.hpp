#pragma once

// Why a text is not a UUID, found in one pass over its bytes, so that the body judge names the
// fault of a long text without holding it whole, as a reader of the whole text names it.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::management::detail {

// A text read once from front to back: `size()`, its first bytes `head()` (at least nine, or all
// when shorter), its last byte `back()` (size() > 0), and `each(f)` calling f(byte) in order
// until f returns false.
template <typename Text>
std::string uuid_failure_of(const Text& text) {
  const std::size_t size = text.size();
  const std::string_view head = text.head();
  std::size_t skip_front = 0;
  std::size_t skip_back = 0;
  if (head.starts_with("urn:uuid:")) {
    skip_front = 9;
  } else if (size >= 2 && head.front() == '{' && text.back() == '}') {
    skip_front = 1;
    skip_back = 1;
  }
  const std::size_t length = size - skip_front - skip_back;  // of the text inside any frame

  auto utf8_length = [](unsigned char lead) -> std::size_t {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xe) return 3;
    if ((lead >> 3) == 0x1e) return 4;
    return 1;
  };
  auto is_hex = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };

  // Every character before the first bad one is a single byte, so bytes and characters count
  // alike up to it.
  std::size_t index = 0;              // bytes of the framed text seen
  std::size_t position = skip_front;  // characters counted, as the parser reports them
  std::string bad;           // the first character that is neither a hex digit nor '-'
  std::size_t bad_wanted = 0;
  std::size_t bad_position = 0;
  std::size_t dashes = 0;
  std::array<std::size_t, 5> groups{};
  std::size_t group = 0;
  std::size_t group_length = 0;
  std::size_t at = 0;
  text.each([&](char c) {
    const std::size_t here = at++;
    if (here < skip_front) return true;
    if (here >= size - skip_back) return false;
    const auto byte = static_cast<unsigned char>(c);
    ++index;
    if (bad_wanted > 0) {
      bad.push_back(c);
      return --bad_wanted > 0;
    }
    if (c == '-') {
      if (group < groups.size()) groups[group] = group_length;
      ++group;
      group_length = 0;
      ++dashes;
    } else {
      ++group_length;
    }
    const std::size_t width = std::min(utf8_length(byte), length - (index - 1));
    ++position;
    if (width != 1 || (!is_hex(byte) && c != '-')) {
      bad.push_back(c);
      bad_position = position;
      bad_wanted = width - 1;
      return bad_wanted > 0;
    }
    return true;
  });
  if (!bad.empty()) return fmt::format("invalid character: found `{}` at {}", bad, bad_position);
  if (dashes == 0) return fmt::format("invalid length: found {}", length);
  if (group < groups.size()) groups[group] = group_length;
  if (group + 1 != 5) return fmt::format("invalid group count: expected 5, found {}", group + 1);
  constexpr std::array<std::size_t, 5> kLengths = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 5; ++g) {
    if (groups[g] != kLengths[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g],
                         groups[g]);
    }
  }
  return fmt::format("invalid length: found {}", size);
}

// A text held whole.
struct WholeText {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  std::string_view head() const { return text.substr(0, 9); }
  char back() const { return text.back(); }
  template <typename F>
  void each(F&& f) const {
    for (const char c : text) {
      if (!f(c)) return;
    }
  }
};

}  // namespace velmor::management::detail
