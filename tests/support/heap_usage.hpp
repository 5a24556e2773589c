#pragma once

// How much heap this process holds in live allocations, and the most it held while something
// ran. Under AddressSanitizer or ThreadSanitizer the sanitizer's own allocator is asked (glibc's
// holds nothing then, and freed blocks in ASan's quarantine do not count), otherwise glibc's. No
// gtest here.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "support/sanitizer_build.hpp"

#if defined(VELMOR_TEST_ASAN) || defined(VELMOR_TEST_TSAN)
#define VELMOR_HEAP_FROM_SANITIZER 1
#endif
#if defined(VELMOR_HEAP_FROM_SANITIZER)
// The sanitizer runtime's own count; gcc ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmor::test {

inline std::size_t live_heap_bytes() {
#if defined(VELMOR_HEAP_FROM_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Samples the live heap every few milliseconds from its construction until it is destroyed.
class HeapPeak {
 public:
  HeapPeak() : baseline_(live_heap_bytes()), peak_(baseline_) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), live_heap_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~HeapPeak() {
    stop_ = true;
    sampler_.join();
  }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The most the live heap grew over what it was at construction, so far.
  std::size_t growth() const {
    const std::size_t peak = peak_.load();
    return peak > baseline_ ? peak - baseline_ : 0;
  }

 private:
  const std::size_t baseline_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace velmor::test
