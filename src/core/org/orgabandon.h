// Abandon: an org that was never used is removed in one step, with no
// deletion window: its rows are purged, it becomes a tombstone and its
// handle goes back at once (or after a 90-day hold). The instance operator
// asks for it; the pending-org sweep uses it for an org whose first Owner
// never came. Functions keep no state; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/abandon_state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/org/handles.h"
#include "core/org/orgdelete_records.h"
#include "core/service/errors.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// A new org's first Owner may be bound this long after its creation.
inline constexpr std::chrono::seconds kFirstOwnerWindow{1200};

struct AbandonOrgReq {
  OrgID Org;
  std::string Confirm;  // must equal the org's handle
  std::string Reason;
  std::string Ticket;
  std::string Actor;
  std::string OperatorRequest;  // may be empty
  bool Hold = false;            // keep the handle for 90 days
};

struct OrgAbandon {
  std::string org;
  std::string handle;
  std::string was;
  AbandonState state{};
  std::string deletion;
  std::optional<OrgDeletionPlan> plan;
  std::string keys;
  bool handle_released = false;
  std::optional<Time> handle_release_after;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"deletion", "plan", "keys",
                                                                  "handle_release_after"};
};
BOOST_DESCRIBE_STRUCT(OrgAbandon, (),
                      (org, handle, was, state, deletion, plan, keys, handle_released,
                       handle_release_after))

// Abandons the org. The answer comes with most errors; after the commit a
// failure of the people step or of an instance audit line leaves the org
// abandoned and is answered beside "abandoned".
Answered<OrgAbandon> AbandonOrg(Core& c, const Context& ctx, const AbandonOrgReq& req);

// The guards of an abandon, inside its transaction: locks the org's row and
// answers it.
Result<store::db::Org> abandonable(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                   std::string_view confirm);

// The texts of what made the org used, in their fixed order; empty for an
// org never used.
Result<std::vector<std::string>> orgUses(Core& c, const Context& ctx, store::Tx& tx,
                                         const store::db::Org& org);

// The first-Owner window of the org: its end and whether it is still open,
// by the database's clock.
struct OwnerWindow {
  Time ends{};
  bool open = false;
};
Result<OwnerWindow> firstOwnerWindow(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgAbandon);
