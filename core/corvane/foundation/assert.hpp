#pragma once
// Checks of the core's own memory invariants: a condition that only a bug in the core (or in the code
// that calls it) can break, and whose breach would otherwise read or write memory it must not, such as
// popping from an empty queue. A failed check writes "<file>:<line>: check failed: <condition>" to
// standard error and aborts the process.
//
// Never for input: bytes, texts and lengths that come from outside are refused with the exceptions of
// the component that reads them, and a failure there must never end the process.
//
// CRVN_CHECK is always on. CRVN_ASSERT is on in debug builds (NDEBUG not defined) and in the sanitizer
// and fuzzing builds (CRVN_ENABLE_ASSERTS); elsewhere it expands to nothing, like assert. CRVN_DEBUG_CHECKS
// is 1 exactly when CRVN_ASSERT is on, so that bookkeeping kept only for an assertion (a count of live
// objects, say) is compiled in under the same condition.

namespace corvane::detail {

// Writes the failure line to standard error and aborts; never returns.
[[noreturn]] void check_failed(const char* file, int line, const char* condition) noexcept;

}  // namespace corvane::detail

#define CRVN_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::corvane::detail::check_failed(__FILE__, __LINE__, #condition))

#if !defined(NDEBUG) || defined(CRVN_ENABLE_ASSERTS)
#define CRVN_DEBUG_CHECKS 1
#define CRVN_ASSERT(condition) CRVN_CHECK(condition)
#else
#define CRVN_DEBUG_CHECKS 0
#define CRVN_ASSERT(condition) static_cast<void>(0)
#endif
