// Guards on changing what a device belongs to (its tags, its zone) and the
// notice such a change sends. A tag that a grant or an egress scope uses
// decides what a partner org reaches or what leaves the org, so a Tech may
// not put devices into or out of it, nor move a device a partner reaches
// into another zone; an Admin may, and the org's Admins are told.
//
// Callers of a membership change: lockTags on the tags involved, then
// readTagUses, then mayChangeMembership, then the writes, and after their
// transaction returned NotifyMembership with the lines collected.
//
// Everything but NotifyMembership runs in the caller's org transaction and
// writes no audit line. The batch-notice memory of NotifyMembership is the
// one state kept between requests; it is safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}
namespace korvel::store::db {
struct Grant;
}

namespace korvel::core {

struct Core;

// The JSON of a grant's resources column.
struct grantResources {
  std::vector<std::string> devices;
  std::vector<std::string> groups;
  std::vector<std::string> nat;
};
BOOST_DESCRIBE_STRUCT(grantResources, (), (devices, groups, nat))

// A grant's resources; an empty column decodes to nothing. A failure reads
// "core: grant <id> resources: <decode error>".
Result<grantResources> decodeGrantResources(const store::db::Grant& g);

// What uses the org's tags and which zones a tag grant may serve.
struct tagUses {
  using Map = std::map<std::string, std::string, std::less<>>;
  Map shared;  // tag -> "the grant <id>" / "the received grant <id>" / "the egress scope of <row>"
  std::map<std::string, bool, std::less<>> served;  // tag -> a grant the org gives serves it
  Map servedDevs;  // device id -> the given grant that offers it by id
  Map rules;       // tag -> the first rule (by id) naming it
  std::map<std::string, bool, std::less<>> shareable;  // zone -> shareable and not techs-only

  // The one line telling that a move between zones of different
  // shareability changes what a given grant serves, or none.
  std::vector<std::string> servedMoveAlerts(std::string_view prefix,
                                            const std::vector<std::string>& tags,
                                            bool was_shareable, bool now_shareable) const;
};

// Reads the org's live grants, egress rows, firewall rules and zones through
// tx and builds the index. `now` is the time the uses are read as of.
Result<tagUses> readTagUses(const Context& ctx, store::Tx& tx, Time now);

// The tags of next missing from current (added) and of current missing from
// next (removed), each sorted without repeats.
std::pair<std::vector<std::string>, std::vector<std::string>> tagDiff(
    const std::vector<std::string>& current, const std::vector<std::string>& next);

// The guard on one device's change to next_tags and next_zone: a refusal
// for a Tech where a grant or egress scope is touched, else the alert lines
// (possibly none). `device` is the row before the change. Writes nothing.
Result<std::vector<std::string>> mayChangeMembership(const tagUses& uses, std::string_view actor,
                                                     bool tech,
                                                     const std::vector<std::string>& next_tags,
                                                     std::string_view next_zone,
                                                     const store::db::Device& device);

// Lines for a zone whose shareability changes, one per endpoint or mobile
// member a given grant starts or stops serving. Reads nothing when the
// shareability stays or there are no members.
Result<std::vector<std::string>> zoneServeAlerts(const Context& ctx, store::Tx& tx, Time now,
                                                 std::string_view prefix, bool was_shareable,
                                                 const std::vector<store::db::Device>& members,
                                                 bool now_shareable);

// Every device of the org (any kind and status) in the zone, by name then id.
Result<std::vector<store::db::Device>> zoneMembers(const Context& ctx, store::Tx& tx,
                                                   std::string_view zone);

// The guard at enrolment: the new device takes the code's tags. A code with
// no recorded creator role counts as a Tech's.
Result<std::vector<std::string>> MembershipAtEnrol(const Context& ctx, store::Tx& tx, Time now,
                                                   const DeviceID& device,
                                                   const store::db::JoinCode& code);

// The guard at minting a code that carries tags: a Tech is refused a tag a
// grant or egress scope uses.
Status mayMintMembership(const Context& ctx, store::Tx& tx, Time now, bool tech,
                         const std::vector<std::string>& tags);

// Sends one "tag-membership-change" notice with the lines, after the
// context's shared transaction commits, once per batch ticket, never on a
// dry run. Never fails.
void NotifyMembership(Core& c, const Context& ctx, const OrgID& org,
                      std::vector<std::string> lines);

// Takes "Techs may apply" off the listed tags among the given ones that have
// it, then re-syncs tech_mintable. The tags switched off, sorted.
Result<std::vector<std::string>> SwitchOffTechs(const Context& ctx, store::Tx& tx,
                                                const std::vector<std::string>& tags);

// Share-locks the org's tag rows of these names until the transaction ends.
Status lockTags(const Context& ctx, store::Tx& tx, const std::vector<std::string>& tags);

}  // namespace korvel::core

// Compiled in this folder's json_codecs.cc: the grant renderers read it too.
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::grantResources);
