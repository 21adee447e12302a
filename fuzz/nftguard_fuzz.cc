// Feeds outside bytes to the gateway ruleset guard. Whatever it accepts
// opens no block but the table's at the top level and ends with the table
// defined: the same text after a foreign top-level line, or followed by the
// table's delete statement, is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.h"
#include "render/nft/guard.h"

KORVEL_FUZZ_TARGET(nftguard) {
  using namespace korvel::render::nft;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!OwnTableOnly(in)) return 0;
  korvel::fuzz::Reached("nft guard accepted");
  if (OwnTableOnly("flush ruleset\n" + std::string(in))) __builtin_trap();
  if (OwnTableOnly(std::string(in) + "\ndelete table inet dadaze_nat\n")) __builtin_trap();
  return 0;
}
