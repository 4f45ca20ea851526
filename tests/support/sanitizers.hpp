#pragma once
// Which sanitizer the test program was built with, for the few tests whose
// fixture is too large for one of them: such a test skips itself there and
// still runs in the release and the other sanitizer builds, which reach the
// same code.
namespace zarvo::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace zarvo::test
