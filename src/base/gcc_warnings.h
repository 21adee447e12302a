// Silences g++'s warnings over a few lines where they are false positives:
// those of g++ 12's optimiser that it raises inside the standard library's
// inline code from a sound call. Each use says why beside it; clang, which
// raises none of them, sees nothing.
//   KORVEL_GCC_IGNORE("-Wmaybe-uninitialized")  // why it is a false positive
//   ...the statement...
//   KORVEL_GCC_IGNORE_END
// KORVEL_GCC_IGNORE_STRING_BOUNDS() stands for the one false positive met most:
// g++ 12 takes an append to a std::string for a write past its short-string
// buffer, and reports it under whichever of its three bound checks is on.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define KORVEL_GCC_PRAGMA(x) _Pragma(#x)
#define KORVEL_GCC_IGNORE(flag) \
  _Pragma("GCC diagnostic push") KORVEL_GCC_PRAGMA(GCC diagnostic ignored flag)
#define KORVEL_GCC_IGNORE_STRING_BOUNDS()                                             \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")                       \
          _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")
#define KORVEL_GCC_IGNORE_END _Pragma("GCC diagnostic pop")
#else
#define KORVEL_GCC_IGNORE(flag)
#define KORVEL_GCC_IGNORE_STRING_BOUNDS()
#define KORVEL_GCC_IGNORE_END
#endif
