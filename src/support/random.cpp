#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/digest.hpp"

namespace velmor::support {

namespace {

// The kernel's generator directly: OpenSSL's would start its whole provider machinery (about
// 2 MiB of pages the daemon then keeps for good) only to seed itself from this same source.
// getrandom blocks only until the kernel's pool is first seeded.
bool fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (!fill_from_kernel(out)) {
    std::fputs("fatal: the OS randomness source is unavailable\n", stderr);
    std::abort();
  }
}

std::string random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  random_bytes(bytes);
  return to_hex(bytes);
}

std::optional<std::string> try_random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (!fill_from_kernel(bytes)) return std::nullopt;
  return to_hex(bytes);
}

}  // namespace velmor::support
