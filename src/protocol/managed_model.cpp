/*
 * Checks a managed model's id and limits, and writes model records as JSON.
 * ManagedModelDescriptor::is_valid walks the id with next_code_point and then calls
 * ManagedModelExecution::is_valid, so a valid descriptor implies valid limits. The write functions
 * run none of these checks; a caller that needs valid data must call is_valid itself.
 */
#include "protocol/managed_model.hpp"

#include <algorithm>
#include <optional>

namespace velmor::protocol {

namespace {

// Decodes the UTF-8 code point at `text[i]` and advances `i`; none on a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text stops here, before the loop could read past it.
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Smallest code point allowed for each sequence length, indexed by that length. C0 80 decodes to
  // 0, which is below 0x80, so this overlong form is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool ManagedModelExecution::is_valid() const {
  if (api != "anthropic-messages") return false;
  if (context_window == 0) return false;
  if (max_output_tokens < 1 || max_output_tokens > context_window) return false;
  if (!supports_tool_calls) return false;
  if (input_modalities.empty() || input_modalities.size() > 2) return false;
  for (const auto& m : input_modalities)
    if (m != "text" && m != "image") return false;
  if (std::ranges::find(input_modalities, "text") == input_modalities.end()) return false;
  // By now both entries are "text" or "image" and at least one is "text", so equal entries mean
  // "text" twice.
  if (input_modalities.size() == 2 && input_modalities[0] == input_modalities[1]) return false;
  return true;
}

bool ManagedModelDescriptor::is_valid() const {
  if (id.empty() || id.size() > 256) return false;
  std::optional<char32_t> first;
  char32_t last = 0;
  for (std::size_t i = 0; i < id.size();) {
    const auto cp = next_code_point(id, i);
    if (!cp) return false;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    if (!first) first = *cp;
    last = *cp;
  }
  // `first` is set here: the id is not empty, and each pass of the loop either returns or records
  // a code point.
  if (is_white_space(*first) || is_white_space(last)) return false;
  return execution.is_valid();
}

nlohmann::json write_model_execution_value(const ManagedModelExecution& execution) {
  return wire::write_value(execution);
}

nlohmann::json write_structured_results_value(const std::vector<EnabledStructuredResult>& list) {
  return wire::write_value(list);
}

std::string write_structured_results_text(const std::vector<EnabledStructuredResult>& list) {
  return wire::write_text(list);
}

}  // namespace velmor::protocol
