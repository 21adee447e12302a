// An org's DNS names: labels in the org's zone (its handle, ".", and the
// DNS suffix) pointing at a device, an IPv6 NAT resource or an address of
// the org's /48, each internal (never published), gated (published with
// the splash server's addresses) or public (published with the target's
// address). The name verbs store the row, its audit line and the
// generation bump in one transaction; publication through the DNS
// publisher always runs after it, never inside a transaction: inside a
// shared transaction it is queued after the commit, once per label. The
// row itself is written by writeName and the records by publishName
// (core/netpolicy/publish.h), shared with the NAT verbs; EnsureZone is in
// core/registry/zone.h. Functions keep no state; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/name_state.h"
#include "core/service/errors.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Org;
}

namespace korvel::core {

struct Core;

// The zone of the org with this handle: the handle, ".", and ZoneDomain
// (core/netpolicy/publish.h).
std::string ZoneOf(const Core& c, std::string_view handle);

// One name as the name verbs answer it. publish_state is a stored one, or
// "queued" (publication waits for the commit) or "none" (nothing was
// published).
struct NameInfo {
  std::string label;
  std::string target;
  NameState state{};
  std::string zone;
  std::string publish_state;
  int64_t published_gen = 0;
  bool operator==(const NameInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(NameInfo, (), (label, target, state, zone, publish_state, published_gen))

// Inside the caller's transaction: the IPv6 address a target names
// ("device:<id>", "nat:<id>" of an IPv6 resource, "aaaa:<address in the
// org's /48>"), or the refusal (kErrRefused; a missing device or resource
// wraps kErrNotFound).
Result<IPAddr> resolveTarget(const Context& ctx, store::Tx& tx, std::string_view target,
                             const store::db::Org& org);

// A name as an admin sets it, each field as given.
struct NameSet {
  std::string_view label;
  std::string_view target;
  std::string_view state;
};

// Sets the label (lower-cased) to point at target in state ("internal",
// "gated", "public"), with its audit line "name.set" by actor and a
// generation bump, then publishes it. The answer says the publish state:
// "queued" inside a shared transaction (reconciled after the commit),
// otherwise publishName's, "failed" beside the publisher's error (the name
// stays stored). A refusal comes alone, with nothing written. A name that
// was gated and is made public has its A set withdrawn with the new AAAA
// set, so no splash address stays published for it.
Result<Answered<NameInfo>> SetName(Core& c, const Context& ctx, const OrgID& org_id,
                                   const NameSet& set, std::string_view actor);

// Deletes the label with its audit line "name.remove" and a generation
// bump; a published record set is then withdrawn (queued inside a shared
// transaction) and the publisher's error returned. A missing name fails
// wrapping kErrNotFound.
Status RemoveName(Core& c, const Context& ctx, const OrgID& org_id, std::string_view label,
                  std::string_view actor);

// The org's names by label, with the org's zone and their stored publish
// state and generation.
Result<std::vector<NameInfo>> ListNames(Core& c, const Context& ctx, const OrgID& org_id);

// Publishes what the label's committed row says: a public row its target's
// AAAA set (the A set withdrawn when it was gated), a gated row the splash
// addresses, and otherwise (internal, or no row) a withdrawal when it was
// published. Runs in transactions of its own.
Status reconcileName(Core& c, const Context& ctx, const OrgID& org_id, std::string_view zone,
                     std::string_view label, bool was_published, bool was_gated);

// Queues reconcileName for after the commit under "name:<org>/<label>"
// (within one shared transaction the first queued change of a label
// wins; outside one it runs at once).
Status queueNameReconcile(Core& c, const Context& ctx, const OrgID& org_id, std::string_view zone,
                          std::string_view label, bool was_published, bool was_gated);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::NameInfo);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::NameInfo>);
