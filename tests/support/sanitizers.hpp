#pragma once
// Which sanitizer the test program was built with, for the few tests whose
// fixture is too large for one of them (such a test skips itself there and
// still runs in the release and the other sanitizer builds, which reach the
// same code) and for the limits that stretch under them. g++ defines
// __SANITIZE_*__; clang 16 (the sanitizer builds) answers only __has_feature.
#if defined(__SANITIZE_THREAD__)
#define ZARVO_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARVO_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZARVO_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARVO_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace zarvo::test {

#if defined(ZARVO_TEST_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#if defined(ZARVO_TEST_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace zarvo::test
