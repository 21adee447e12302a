/*
 * Proposes a random free NAT /64 from a folded state, and cuts from a log the run of entries that
 * starts with one org's first. Prefix arithmetic is done on the upper 64 bits of an address, as a
 * /64 has no others.
 */
#include "registry/proof.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/random.h"
#include "registry/entry.h"

namespace korvel::registry {

namespace {

constexpr int kDraws = 4096;

uint64_t upper64(const IPAddr& a) {
  auto b = a.As16();
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

IPPrefix slash64(uint64_t upper) {
  std::array<uint8_t, 16> b{};
  for (int i = 7; i >= 0; --i, upper >>= 8) b[i] = static_cast<uint8_t>(upper & 0xff);
  return IPPrefix(IPAddr::V6(b), 64);
}

uint64_t draw() {
  Bytes r = RandomBytes(8);
  uint64_t v = 0;
  for (uint8_t c : r) v = (v << 8) | c;
  return v;
}

}  // namespace

Result<IPPrefix> ProposeNATAllocation(const State& s) {
  if (s.nat_regions.empty()) return Fail("registry: no NAT region is reserved");
  for (const IPPrefix& region : s.nat_regions) {
    if (!region.Addr().Is6() || region.Bits() < 1 || region.Bits() > 64) continue;
    uint64_t base = upper64(region.Masked().Addr());
    int host_bits = 64 - region.Bits();
    // A /44 leaves 20 random bits and the mask 0xfffff. A /64 leaves none, so each draw gives the
    // region itself.
    uint64_t span_mask = host_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << host_bits) - 1;
    // Draws are blind, so a nearly full region can be given up although a /64 in it is still free.
    for (int i = 0; i < kDraws; ++i) {
      IPPrefix candidate = slash64(base | (draw() & span_mask));
      if (!s.nat_allocated.contains(candidate.String())) return candidate;
    }
  }
  return Fail("registry: no free /64 in any NAT region");
}

Result<CAProof> BuildCAProof(std::string_view org, std::string_view ca_sha, const Input& in) {
  CAProof p{.org = std::string(org), .ca_sha = std::string(ca_sha)};
  for (const std::string& d : in.Delegations) p.delegations.push_back({d});
  for (const std::string& r : in.Rollovers) p.rollovers.push_back({r});
  // The size stands for "not found" until the search succeeds.
  size_t first = in.Entries.size();
  for (size_t i = 0; i < in.Entries.size(); ++i) {
    ParsedEntry pe = KORVEL_TRY(ParseEntry(in.Entries[i]));
    if (pe.E.org == org) {
      first = i;
      break;
    }
  }
  if (first == in.Entries.size()) return Fail(fmt::format("registry: {} has no entries", org));
  for (size_t i = first; i < in.Entries.size(); ++i) {
    ParsedEntry pe = KORVEL_TRY(ParseEntry(in.Entries[i]));
    p.entries.push_back({in.Entries[i]});
    // Other orgs' entries stay in the proof to keep the run unbroken, but their statements are
    // left out.
    if (pe.E.org != org) continue;
    auto it = in.Statements.find(pe.E.statement);
    if (it == in.Statements.end())
      return Fail(fmt::format("registry: statement {} is missing", pe.E.statement));
    p.statements.push_back({it->second});
  }
  return p;
}

}  // namespace korvel::registry
