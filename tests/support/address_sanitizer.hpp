#pragma once
// CRVN_TEST_ADDRESS_SANITIZER is 1 in a build with the address sanitizer, whichever compiler made it:
// gcc says so with a macro of its own, clang only through __has_feature. Tests that would run for too
// long or hold too much memory under the sanitizer scale themselves by it.

#if defined(__SANITIZE_ADDRESS__)
#define CRVN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRVN_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef CRVN_TEST_ADDRESS_SANITIZER
#define CRVN_TEST_ADDRESS_SANITIZER 0
#endif
