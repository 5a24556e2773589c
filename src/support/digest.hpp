#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::support {

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Finishes the digest; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);
// True when `text` is exactly 64 lower-case hexadecimal characters.
bool is_sha256_hex(std::string_view text);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict inverse of base64_encode: padding required, no whitespace, unused trailing bits zero.
// Fails with "invalid Base64 ..." naming the fault.
Result<std::string> base64_decode(std::string_view text);

// Equality of two secrets without a timing side channel on their content.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace velmor::support
