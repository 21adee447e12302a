// Feeds outside bytes to the edge node's NAT64 document reader: what it
// accepts, control's writer must write again, and that text must read back
// to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.h"
#include "render/nft/nat64.h"

KORVEL_FUZZ_TARGET(nat64) {
  using namespace korvel::render::nft;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  korvel::Result<NAT64> n = ParseNAT64Doc(in);
  if (!n) return 0;
  korvel::fuzz::Reached("nat64 round trip");
  korvel::Result<std::string> doc = BuildNAT64Doc(n->Prefix, n->Pool, n->MTU, n->Tun, n->Fronts);
  if (!doc) __builtin_trap();
  korvel::Result<NAT64> back = ParseNAT64Doc(*doc);
  if (!back || !(*back == *n)) __builtin_trap();
  return 0;
}
