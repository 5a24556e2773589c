/*
 * Converts between UTF-8 bytes and code points, and trims white space by whole code points rather
 * than bytes. The decoder is strict: one malformed sequence rejects the entire input. Trimming
 * isolates one sequence at an end, decodes it alone and tests it against the white-space table, so
 * the returned view still points into the caller's bytes.
 */
#include "support/text.hpp"

namespace velmor::support::text {

std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  // Each code point takes at least one byte, so the output never outgrows this capacity.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t extra;
    char32_t code;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at `i + extra`; that index must be inside the input before
    // the loop reads it.
    if (i + extra >= bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) return std::nullopt;
      // Each continuation byte adds six low bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 =
      // 0xE9.
      code = code << 6 | (cc & 0x3f);
    }
    // The lead masks alone admit forbidden values: C0 80 would give 0 in two bytes. So each length
    // has a minimum value, and surrogates and values past U+10FFFF are refused.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) ||
        (extra == 3 && code < 0x10000) || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return std::nullopt;
    }
    out.push_back(code);
    i += extra + 1;
  }
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t c : code_points) {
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
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  return 4;
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Forward: drop leading white space.
  while (!text.empty()) {
    const auto length = sequence_length(static_cast<unsigned char>(text.front()));
    auto decoded = decode_utf8(text.substr(0, length));
    if (!decoded || decoded->size() != 1 || !is_white_space((*decoded)[0])) break;
    text.remove_prefix(length);
  }
  // Backward: find the start of the last sequence and drop it while it is white space.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    // The scan stopped at the lead byte: for a final U+3000 (E3 80 80) it steps back twice, and
    // all three bytes go together.
    auto decoded = decode_utf8(text.substr(start));
    if (!decoded || decoded->size() != 1 || !is_white_space((*decoded)[0])) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace velmor::support::text
