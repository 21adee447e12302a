// Feeds outside bytes to the checks of the operator's self-serve levers: the
// range check and the note check, which the operator tools also run on
// what they send. What either accepts must pass the check again unchanged:
// a range as its own text (and with leave for wide ranges, when it passed
// without), a note as itself, within its length and free of addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/stepup/selfserve_limits.h"
#include "harness.h"

KORVEL_FUZZ_TARGET(selfserve) {
  using namespace korvel;
  using namespace korvel::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool wide : {false, true}) {
    Result<IPPrefix> p = selfServePrefix(in, wide);
    if (!p) continue;
    fuzz::Reached("selfserve prefix accepted");
    if (p->Masked() != *p || p->Addr().Is4In6()) __builtin_trap();
    int bits = p->Bits();
    if (p->Addr().Is4() ? (bits < 8 || bits > 32) : (bits < 16 || bits > 64)) __builtin_trap();
    Result<IPPrefix> again = selfServePrefix(p->String(), wide);
    if (!again || *again != *p) __builtin_trap();
    if (!wide && !selfServePrefix(in, true)) __builtin_trap();
  }
  if (Result<std::string> n = selfServeNote(in); n) {
    fuzz::Reached("selfserve note accepted");
    if (n->empty() || n->size() > 4 * kSelfServeNoteMax) __builtin_trap();
    Result<std::string> again = selfServeNote(*n);
    if (!again || *again != *n) __builtin_trap();
  }
  return 0;
}
