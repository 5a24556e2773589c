// Feeds arbitrary bytes to the loopback servers' request reader, with and without the Host
// rules, the head alone and the whole request, whole and in pieces of the sizes the first two
// bytes pick (the first piece, then every other; 1 to 255 bytes each, whole for 0). Besides the
// sanitizers' checks: how the reads cut the bytes never changes how the reading ends, the head
// taken or the server's own answer to it, nor the body; a head taken holds at most 256 fields,
// and one that gets no answer of the server's own has a body framed one way only (never a
// Transfer-Encoding beside a Content-Length) and, under the Host rules, at most one Host.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/http_request_reader.hpp"

namespace {

using velmor::support::http::read_request_bytes;
using velmor::support::http::ReadEnd;
using velmor::support::http::RequestHead;
using velmor::support::http::RequestReading;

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

bool same(const RequestReading& a, const RequestReading& b) {
  if (a.end != b.end || a.head.has_value() != b.head.has_value() || a.body != b.body) return false;
  return !a.head || same(*a.head, *b.head);
}

void check(std::string_view bytes, const std::array<std::size_t, 2>& pieces, bool checks_host,
           std::optional<std::size_t> max_body) {
  const auto cut = read_request_bytes(bytes, pieces, checks_host, max_body);
  const auto whole = read_request_bytes(bytes, {}, checks_host, max_body);
  if (!same(cut, whole)) std::abort();
  if (!cut.head) return;
  if (cut.head->request.headers.size() > 256) std::abort();
  if (cut.head->refusal) return;
  const auto& request = cut.head->request;
  if (request.header_count("transfer-encoding") > 0 && request.header_count("content-length") > 0) {
    std::abort();
  }
  if (checks_host && request.header_count("host") > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto piece = [&](std::uint8_t pick) -> std::size_t {
    return pick == 0 ? bytes.size() : pick;
  };
  const std::array pieces{piece(data[0]), piece(data[1])};
  for (const bool checks_host : {false, true}) {
    check(bytes, pieces, checks_host, std::nullopt);
    check(bytes, pieces, checks_host, 4096);
  }
  return 0;
}
