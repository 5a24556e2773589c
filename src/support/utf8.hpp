#pragma once

// UTF-8 decoding for text that may come from outside (file names, file contents).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::support::utf8 {

// Decodes the code point at `pos` and advances `pos` past it. An invalid or truncated sequence
// yields nothing and advances `pos` past the maximal invalid subpart (at least one byte), so a
// loop over a text always ends. `pos` must be below `text.size()`.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Offset of the first byte that is not part of a valid UTF-8 sequence; none when all is valid.
std::optional<std::size_t> first_invalid(std::string_view text);

// The text with each maximal invalid subpart replaced by U+FFFD (valid input is returned as is).
std::string lossy(std::string_view text);

// Number of code points; each invalid subpart counts as one.
std::size_t count_code_points(std::string_view text);

// True when the whole text is valid UTF-8.
bool is_valid(std::string_view text);

// The code points of valid UTF-8 text; none for invalid text.
std::optional<std::vector<char32_t>> decode(std::string_view text);
std::string encode(const std::vector<char32_t>& code_points);
// Appends the UTF-8 bytes of one code point.
void append(std::string& out, char32_t code_point);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end. Invalid sequences are never trimmed.
std::string_view trim(std::string_view text);
// `text` without Unicode white space at its end.
std::string_view trim_end(std::string_view text);

}  // namespace velmor::support::utf8
