#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmor::support {

// Fills `out` from the OS randomness source (the kernel's generator). Aborts the process if none is
// available: every caller needs unpredictable bytes (credentials, identities) and has no fallback.
void random_bytes(std::span<std::uint8_t> out);

// `count` random bytes as lower-case hex (2*count characters).
std::string random_hex(std::size_t count);

// The same, or none when the OS randomness source fails (for callers that report it).
std::optional<std::string> try_random_hex(std::size_t count);

}  // namespace velmor::support
