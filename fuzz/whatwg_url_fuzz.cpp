// Feeds arbitrary bytes to the WHATWG URL parser, its host parser and "domain to ASCII".
// Besides the sanitizers' checks: the serialisation of a parsed URL parses again, to the same
// serialisation.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/whatwg_url.hpp"

namespace url = velmor::support::whatwg_url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = url::parse(input)) {
    const std::string text = url::serialize(*parsed);
    const auto again = url::parse(text);
    if (!again || url::serialize(*again) != text) std::abort();
    (void)url::serialize(*parsed, true);
  }
  for (const bool opaque : {false, true}) {
    if (const auto host = url::parse_host(input, opaque)) (void)url::serialize_host(*host);
  }
  (void)url::domain_to_ascii(input);
  return 0;
}
