#pragma once

// How much of what a client sent an answer or an error may quote.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::support {

// The most bytes of one client text (a name, a path segment, a value) that are quoted.
inline constexpr std::size_t kQuoteLimit = 1024;

// `text` as is when it has at most `limit` bytes; otherwise its longest prefix of whole UTF-8
// characters within `limit` bytes followed by "…". Invalid UTF-8 is cut at `limit` at the latest.
std::string excerpt(std::string_view text, std::size_t limit = kQuoteLimit);

}  // namespace velmor::support
