// Org creation, and what every operation that gives an org an address range
// shares: the org /48 space and the random /48 draw, the instance-wide
// IPv4-range lock, the IPv4 ranges other orgs hold and the overlap check,
// the rule for a migrated org's range, and the seeding of base firewall
// rules and zones. Functions keep no state; the /48 draw is one replaceable
// function value that tests set before any task starts.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ip.h"
#include "core/org/orgs.h"
#include "store/locks.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

struct CreateOrgReq {
  std::string handle;
  std::string display_name;           // empty: the handle
  std::optional<IPPrefix> v6_prefix;  // absent: a random /48
  std::optional<IPPrefix> v4_prefix;  // a kept IPv4 range
  std::string migrated_from;          // empty or "v0"
  bool discoverable = false;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"v6_prefix", "v4_prefix",
                                                                  "migrated_from", "discoverable"};

  // Not serialised.
  std::string Actor;
  bool OwnerLess = false;
  bool Pending = false;  // the org waits for its first Owner
  // Run first inside the handle claim; its error is answered as it is.
  std::function<Status(const Context&, store::Tx&)> Gate;
  std::string FromTombstone;  // a deleted org whose handle this create takes over
  std::string OperatorRequest;
};
BOOST_DESCRIBE_STRUCT(CreateOrgReq, (),
                      (handle, display_name, v6_prefix, v4_prefix, migrated_from, discoverable))

// fd14:4fb8::/30, the infra /48 fd14:4fb8::/48 and the NAT region.
const IPPrefix& OrgSpace();
const IPPrefix& InfraPrefix();
const IPPrefix& NATRegion();
// The overlay supernet of the predecessor-compatible profile, read once.
const IPPrefix& V4Pool();

// One random /48 of the org space, never the infra /48 nor in the NAT
// region (up to 4096 candidates).
Result<IPPrefix> RandomLocalPrefix();
// What creation draws with; tests replace it before any task starts.
extern std::function<Result<IPPrefix>()> drawLocalPrefix;

Result<OrgInfo> CreateOrg(Core& c, const Context& ctx, const CreateOrgReq& req);

// A migrated org's range: a masked IPv4 /22, /23 or /24 inside the pool.
Status MigratedV4(IPPrefix prefix);

// How long lockOrgV4 waits for another holder.
inline constexpr Duration kV4LockWait = std::chrono::minutes(2);

// Takes the IPv4-range lock, polling every 25 ms; past the wait the
// conflict "another org create holding an IPv4 range didn't finish within
// 2m0s: try again". Release (or destroy) the lock once; its unlock ignores
// the context's cancellation.
Result<store::SessionLock> lockOrgV4(Core& c, const Context& ctx, Duration wait = kV4LockWait);
// The lock, then the overlap check against every org; a refusal releases it.
Result<store::SessionLock> claimOrgV4(Core& c, const Context& ctx, IPPrefix prefix);

// One IPv4 range another org holds.
struct v4Hold {
  std::string handle;
  std::string what;  // "range" or "staged range"
  IPPrefix prefix;
  bool operator==(const v4Hold&) const = default;
};

// The holds of every org but `except` (may be empty).
Result<std::vector<v4Hold>> v4Holds(Core& c, const Context& ctx, std::string_view except);
// Refuses a range that overlaps a hold of any org but `except`.
Status v4FreeExcept(Core& c, const Context& ctx, IPPrefix prefix, std::string_view except);
// True unless the org's IPv4 range was used (a certificate with an IPv4
// network other than a hosted lighthouse's, or any grant).
Result<bool> v4NeverUsed(Core& c, const Context& ctx, const OrgID& org);

// Runs insert; a held random /48 is drawn again into *prefix, up to 8
// inserts in all; a held given one is a conflict.
Status withFreePrefix(IPPrefix* prefix, bool random, const std::function<Status()>& insert);

// The three base firewall rules, then the zones and default-zone settings.
Status seedZones(const Context& ctx, store::Tx& tx, const OrgID& org, bool v0_names);

// Deletes the org's directory row (in an instance transaction).
Status releaseHandle(Core& c, const Context& ctx, const OrgID& org);
// The same for a row written under a text that need not be of an org id's
// form: an imported bundle's own id, which the directory takes as it is.
Status releaseHandleAsStored(Core& c, const Context& ctx, std::string_view stored_id);

}  // namespace korvel::core
