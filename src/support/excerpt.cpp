#include "support/excerpt.hpp"

namespace velmor::support {

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back off over continuation bytes to the lead byte of the character that crosses the limit;
  // a run longer than a character can be is no character, and is cut where it is.
  std::size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace velmor::support
