#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::support::text {

// The Unicode scalar values of valid UTF-8 text; absent for invalid UTF-8.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes);
std::string encode_utf8(const std::vector<char32_t>& code_points);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` without Unicode white space at either end. Precondition: valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace velmor::support::text
