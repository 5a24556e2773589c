/*
 * Decodes UTF-8 that may be malformed, one sequence at a time, and builds validation, repair,
 * counting and trimming on that single step. `next` moves the position forward on success and on
 * failure alike, which lets the callers choose between stopping at an error and carrying on after
 * it.
 */
#include "support/utf8.hpp"

#include <cstdint>

namespace velmor::support::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t code;
  // Bounds of the second byte: they exclude overlong forms, surrogates and values past U+10FFFF
  // up front, so an invalid sequence is cut where the standard's "maximal subpart" ends.
  std::uint8_t low = 0x80;
  // Only the second byte needs narrowed bounds. After E0, 80..9F would be overlong; after ED,
  // A0..BF would be surrogates; after F0, 80..8F would be overlong; after F4, 90..BF would pass
  // U+10FFFF.
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // A stray continuation byte, C0, C1 or F5..FF cannot start a sequence, so it is an invalid
    // part of one byte.
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return std::nullopt;
    }
    const std::uint8_t c = byte(i);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xbf;
    if (c < lo || c > hi) {
      // The offending byte is not consumed, since it may start the next sequence: F0 9F 41 fails
      // with `pos` on 41, which then decodes as "A".
      pos = i;
      return std::nullopt;
    }
    // E2 82 AC runs 0x2, then 0x82, then 0x20AC.
    code = code << 6 | (c & 0x3f);
  }
  pos = i;
  return code;
}

std::optional<std::size_t> first_invalid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!next(text, pos)) return start;
  }
  return std::nullopt;
}

std::string lossy(std::string_view text) {
  if (!first_invalid(text)) return std::string(text);
  std::string out;
  // The replacement takes three bytes and may stand for a single one, so the result can be longer
  // than the input; the slack covers a few of these.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (next(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      // U+FFFD in UTF-8. E2 82 at the end of the text yields one of these, while E0 80 yields two,
      // because 80 is refused after E0 and then fails alone.
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The result is ignored on purpose: `pos` has moved past one code point or one invalid part
    // either way.
    next(text, pos);
    ++count;
  }
  return count;
}

bool is_valid(std::string_view text) { return !first_invalid(text); }

std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto code = next(text, pos);
    if (!code) return std::nullopt;
    out.push_back(*code);
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string encode(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t c : code_points) append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    auto code = next(text, pos);
    // The position check protects stray bytes: in 20 80 the scan lands on the space, which decodes
    // but ends before the text does. Without the check, the invalid 80 would be removed along with
    // it.
    if (!code || pos != text.size() || !is_white_space(*code)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::size_t pos = 0;
    auto code = next(text, pos);
    if (!code || !is_white_space(*code)) break;
    text.remove_prefix(pos);
  }
  return trim_end(text);
}

}  // namespace velmor::support::utf8
