// Feeds arbitrary bytes to the loopback servers' request head reader, in pieces of the size the
// first byte picks (1 to 255 bytes, or whole for 0), with and without the Host rules. Besides the
// sanitizers' checks: how the reads split the bytes never changes the head taken or the server's
// own answer to it, a head taken holds at most 256 fields, and one that gets no answer of the
// server's own has a body framed one way only (never a Transfer-Encoding beside a
// Content-Length) and, under the Host rules, at most one Host.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/http_server.hpp"

namespace {

using velmor::support::http::read_request_head;
using velmor::support::http::RequestHead;

bool same(const RequestHead& a, const RequestHead& b) {
  if (a.refusal.has_value() != b.refusal.has_value()) return false;
  if (a.refusal && (a.refusal->status != b.refusal->status || a.refusal->text != b.refusal->text)) {
    return false;
  }
  const auto& x = a.request;
  const auto& y = b.request;
  if (x.method != y.method || x.path != y.path || x.query != y.query ||
      x.headers.size() != y.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.headers.size(); ++i) {
    if (x.headers[i].name != y.headers[i].name || x.headers[i].value != y.headers[i].value) {
      return false;
    }
  }
  return true;
}

void check(std::string_view bytes, std::size_t piece, bool checks_host) {
  const auto pieces = read_request_head(bytes, piece, checks_host);
  const auto whole = read_request_head(bytes, bytes.size(), checks_host);
  if (pieces.has_value() != whole.has_value()) std::abort();
  if (!pieces) return;
  if (pieces->request.headers.size() > 256 || !same(*pieces, *whole)) std::abort();
  if (pieces->refusal) return;
  const auto& request = pieces->request;
  if (request.header_count("transfer-encoding") > 0 && request.header_count("content-length") > 0) {
    std::abort();
  }
  if (checks_host && request.header_count("host") > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = data[0] == 0 ? bytes.size() : data[0];
  check(bytes, piece, false);
  check(bytes, piece, true);
  return 0;
}
