// Whether this test program is built with AddressSanitizer, whose runtime
// reserves far more address space than a plain build and checks memory at
// exit through a pipe of its own: tests of limits must know.
#pragma once

namespace vul {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

}  // namespace vul
