#include "support/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/digest.hpp"

namespace velmor::support {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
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
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::nullopt;
  }
  return to_hex(bytes);
}

}  // namespace velmor::support
