// The checks that keep the org's grants and zones consistent, seen from the
// org that gives the grant. A tag offer serves only endpoints and mobiles
// in a shareable zone that isn't techs-only; a device offered by id needs a
// zone of the org that admits more than the org's techs. The offer checks
// run inside the grant engine's transaction; UnsharedTagMembers finds, after
// zones or tags changed, the carriers of a served tag that a grant no longer
// serves, for the doctor's findings. Functions keep no state.
#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "core/service/finding.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// One grant the org gives with the carriers of its tags it doesn't serve.
struct GrantUnshared {
  std::string grant;
  std::string partner;
  std::vector<std::string> members;  // one description per device, in device order

  std::string UnsharedText() const;
};
BOOST_DESCRIBE_STRUCT(GrantUnshared, (), (grant, partner, members))

// Accepts when every device (the org's devices carrying a tag the offer
// names) is served by a tag offer; else one refusal naming them all.
Status ZonesShareWithPartners(const Context& ctx, store::Tx& tx,
                              const std::vector<store::db::Device>& devices);

// For one device an offer names by id: its zone must be the org's and not
// techs-only. Edge kinds pass without a read.
Status ZoneAdmitsPartners(const Context& ctx, store::Tx& tx, const store::db::Device& device);

// For each live grant the org gives that serves tags, the carriers it
// doesn't serve; sorted by grant id, grants serving every carrier left out.
Result<std::vector<GrantUnshared>> UnsharedTagMembers(const Context& ctx, store::Tx& tx, Time now);

// One "grant_members_unshared" warning per entry of UnsharedTagMembers.
Result<std::vector<Finding>> unsharedFindings(const Context& ctx, store::Tx& tx, const OrgID& org,
                                              Time now);

}  // namespace korvel::core
