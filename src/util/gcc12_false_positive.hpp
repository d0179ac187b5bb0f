// GCC 12's false positives on inlined std::string and std::vector copies, silenced where they arise.
//
// Once an optimised build inlines enough of a caller into std::string's operator+, insert or
// replace, or into a std::vector that grows, GCC 12 reports the inner memcpy as a read or write past
// its bounds (-Warray-bounds, -Wstringop-overflow, -Wstringop-overread, -Wrestrict), with a bound that no object of this
// program can reach (9223372036854775810 bytes and more) or the bounds the object had before it
// grew: a known fault of that release's flow analysis, fixed in GCC 13. The warning is reported at
// the line of the caller it was inlined into, and GCC honours a diagnostic pragma there, so the two
// macros bracket exactly the one function where it arises, with the reason on the opening line;
// every other line keeps the checks, and so does every other compiler. (A header the precompiled
// header holds keeps no such pragma for the functions inlined from it: src/json/record.hpp builds
// those texts by append instead.)
//
//   QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
//   std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }
//   QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN               \
  _Pragma("GCC diagnostic push")                              \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")        \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")   \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")   \
  _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN
#define QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
#endif
