// An org's DNS names as the policy writes keep them: the name row written
// inside the caller's transaction (writeName), and the publication of a
// name's records through the DNS publisher after the commit (publishName).
// Publication never runs inside a shared transaction: its records must not
// go out for a change that may still roll back. Functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/name_state.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Org;
}

namespace korvel::core {

struct Core;

// The instance's zone domain: the DNS settings' suffix, or the product's own
// (protocol::kOrgZoneDomain) when there are no DNS settings or their suffix
// is empty.
std::string_view ZoneDomain(const Core& c);

// The org's DNS zone: its handle, ".", and the zone domain.
std::string orgDNSZone(const Core& c, const store::db::Org& org);

// A name row's fields as writeName stores them.
struct NameWrite {
  std::string_view label;
  std::string_view target;
  NameState state{};
  int64_t published_gen = 0;
  std::string_view publish_state;
};

// Inserts the name, or updates state, generation and publish state of the
// label when it has the same target; a label with another target fails
// wrapping kErrNameTaken.
Status writeName(const Context& ctx, store::Tx& tx, const OrgID& org, const NameWrite& n);

// Sets the label's AAAA record set (then, when gated, withdraw_a or A values
// are given, its A record set) through the DNS publisher; empty lists
// withdraw them. gated says whether the name points at the splash now;
// withdraw_a sends the (empty) A set of a name that was gated.
// The outcome ("published", "withdrawn" or "failed") and the values are
// written on the name row in an org transaction of their own; the
// publisher's error is returned. Without a publisher: "none", nothing done.
// Inside a shared transaction: refused before anything is sent.
Result<std::string> publishName(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view zone, std::string_view label,
                                const std::vector<std::string>& aaaa,
                                const std::vector<std::string>& a, int64_t generation, bool gated,
                                bool withdraw_a = false);

}  // namespace korvel::core
