#pragma once

// Which sanitizer this test program is built with, for the few checks that mean nothing under
// one: VELMOR_TEST_ASAN for AddressSanitizer, VELMOR_TEST_TSAN for ThreadSanitizer. g++ says so
// through __SANITIZE_*__, clang through __has_feature. No gtest here.

#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VELMOR_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VELMOR_TEST_ASAN)
#define VELMOR_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VELMOR_TEST_TSAN)
#define VELMOR_TEST_TSAN 1
#endif
#endif
