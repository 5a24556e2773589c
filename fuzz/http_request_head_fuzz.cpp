// Feeds arbitrary bytes to the loopback servers' request head reader, in pieces of the size the
// first byte picks (1 to 255 bytes, or whole for 0). Besides the sanitizers' checks: how the reads
// split the bytes never changes the head taken or its refusal, and a head taken holds at most 256
// fields.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmor::support::http::read_request_head;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = data[0] == 0 ? bytes.size() : data[0];
  const auto pieces = read_request_head(bytes, piece);
  const auto whole = read_request_head(bytes, bytes.size());
  if (pieces.has_value() != whole.has_value()) std::abort();
  if (!pieces) return 0;
  if (pieces->headers.size() > 256) std::abort();
  if (pieces->method != whole->method || pieces->path != whole->path ||
      pieces->query != whole->query || pieces->headers.size() != whole->headers.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < pieces->headers.size(); ++i) {
    if (pieces->headers[i].name != whole->headers[i].name ||
        pieces->headers[i].value != whole->headers[i].value) {
      std::abort();
    }
  }
  return 0;
}
